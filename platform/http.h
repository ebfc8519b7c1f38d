#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace plovex {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeoutSeconds = 60.0;  // total time for the request
  bool followRedirects = true;
};

struct HttpResponse {
  std::optional<long> status;  // absent without an HTTP response
  std::string body;
  // The transport failure, in the URL error domain (-1001 timed out, -1004 cannot connect,
  // -1005 connection lost, -1003 unknown host, ...), with the platform's wording.
  std::optional<Error> error;
};

// Sends the request with libcurl on a thread of the HTTP client's own and calls completion
// there, exactly once. A proxy is never used for loopback hosts, whatever http_proxy says.
void httpSend(HttpRequest request, std::function<void(HttpResponse)> completion);

// The same, blocking the caller.
HttpResponse httpSendSync(const HttpRequest& request);

}  // namespace plovex
