#include "platform/http.h"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "platform/thread_pool.h"

namespace plovex {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's failures in the URL error domain, with the platform's wording.
Error urlError(CURLcode code, const std::string& url) {
  long errorCode = url_error::kUnknown;
  const char* message = "An unknown error occurred.";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      errorCode = url_error::kTimedOut;
      message = "The request timed out.";
      break;
    case CURLE_COULDNT_CONNECT:
      errorCode = url_error::kCannotConnectToHost;
      message = "Could not connect to the server.";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      errorCode = url_error::kCannotFindHost;
      message = "A server with the specified hostname could not be found.";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      errorCode = url_error::kNetworkConnectionLost;
      message = "The network connection was lost.";
      break;
    case CURLE_URL_MALFORMAT:
      errorCode = url_error::kBadUrl;
      message = "bad URL";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      errorCode = url_error::kUnsupportedUrl;
      message = "unsupported URL";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      errorCode = url_error::kBadServerResponse;
      message = "The server returned a bad response.";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      errorCode = -1007;
      message = "too many HTTP redirects";
      break;
    default:
      break;
  }
  return Error{kUrlErrorDomain, errorCode, message, {{"NSErrorFailingURLStringKey", url}}};
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

HttpResponse perform(const HttpRequest& request) {
  initCurlOnce();
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    response.error = urlError(CURLE_FAILED_INIT, request.url);
    return response;
  }
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Loopback is always reached directly, whatever the proxy variables say.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  const double ms = std::ceil(request.timeoutSeconds * 1000.0);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms >= 1 ? static_cast<long>(ms) : 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  curl_slist* raw = nullptr;
  bool hasExpect = false;
  for (const auto& [name, value] : request.headers) {
    if (curl_strnequal(name.c_str(), "Expect", 7)) hasExpect = true;
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before a larger body.
  if (!hasExpect) raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    response.error = urlError(rc, request.url);
    response.body.clear();
    return response;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) {
    response.error = urlError(CURLE_WEIRD_SERVER_REPLY, request.url);
    response.body.clear();
    return response;
  }
  response.status = status;
  return response;
}

ThreadPool& httpPool() {
  static ThreadPool pool;
  return pool;
}

}  // namespace

void httpSend(HttpRequest request, std::function<void(HttpResponse)> completion) {
  // The item owns the request and the completion, so a caller that stopped waiting leaves
  // nothing behind that the completion would need.
  httpPool().async([request = std::move(request), completion = std::move(completion)] {
    HttpResponse response = perform(request);
    if (completion) completion(std::move(response));
  });
}

HttpResponse httpSendSync(const HttpRequest& request) {
  return perform(request);
}

}  // namespace plovex
