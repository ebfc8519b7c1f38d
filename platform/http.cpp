/*
 * Carries out HTTP requests with libcurl, one easy handle per request, and reports either a status
 * with a body or a transport error. httpSend queues the work on the HTTP pool and passes the
 * response to the completion there, while httpSendSync runs the same perform() on the calling
 * thread. The one-time libcurl initialisation is the only state that requests share here. A status
 * such as 404 counts as a response, not as an error.
 */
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

// Concurrent first callers wait in call_once until the initialisation has finished. perform()
// calls this too, because httpSendSync does not pass through httpSend.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's failures in the URL error domain, with the platform's wording.
struct UrlErrorKind {
  CURLcode curl;
  long code;
  const char* message;
};

// Several libcurl codes share one platform code: an empty reply, a broken send or receive, and a
// body cut short all count as a lost connection.
constexpr UrlErrorKind kUrlErrors[] = {
    {CURLE_OPERATION_TIMEDOUT, url_error::kTimedOut, "The request timed out."},
    {CURLE_COULDNT_CONNECT, url_error::kCannotConnectToHost, "Could not connect to the server."},
    {CURLE_COULDNT_RESOLVE_HOST, url_error::kCannotFindHost,
     "A server with the specified hostname could not be found."},
    {CURLE_GOT_NOTHING, url_error::kNetworkConnectionLost, "The network connection was lost."},
    {CURLE_RECV_ERROR, url_error::kNetworkConnectionLost, "The network connection was lost."},
    {CURLE_SEND_ERROR, url_error::kNetworkConnectionLost, "The network connection was lost."},
    {CURLE_PARTIAL_FILE, url_error::kNetworkConnectionLost, "The network connection was lost."},
    {CURLE_URL_MALFORMAT, url_error::kBadUrl, "bad URL"},
    {CURLE_UNSUPPORTED_PROTOCOL, url_error::kUnsupportedUrl, "unsupported URL"},
    {CURLE_WEIRD_SERVER_REPLY, url_error::kBadServerResponse,
     "The server returned a bad response."},
    {CURLE_TOO_MANY_REDIRECTS, -1007, "too many HTTP redirects"},
};

// Codes missing from the table, such as CURLE_FAILED_INIT, keep kUnknown and the general message.
// The callers pass the URL first requested, even when the failure came after a redirect.
Error urlError(CURLcode code, const std::string& url) {
  long errorCode = url_error::kUnknown;
  const char* message = "An unknown error occurred.";
  for (const auto& kind : kUrlErrors) {
    if (kind.curl == code) {
      errorCode = kind.code;
      message = kind.message;
      break;
    }
  }
  return Error{kUrlErrorDomain, errorCode, message, {{"NSErrorFailingURLStringKey", url}}};
}

// libcurl calls this once per piece of the body, with user pointing at response.body. Returning
// fewer bytes than it was given would make libcurl abort the transfer.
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
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The first list governs the requested URL, the second the targets of redirects. Another scheme,
  // such as ftp, ends as "unsupported URL".
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Loopback is always reached directly, whatever the proxy variables say.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // libcurl takes 0 to mean no time limit, so the value is rounded up and kept at 1 or more: 1.5 s
  // gives 1500 ms, 0.0004 s gives 1 ms, and so do zero and negative values.
  const double ms = std::ceil(request.timeoutSeconds * 1000.0);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms >= 1 ? static_cast<long>(ms) : 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // NOBODY also tells libcurl not to wait for a body; changing only the method name would leave
    // it expecting one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST sets its fields even when the body is empty, or libcurl would try to read the data
    // from its read callback. Other methods send a body only if there is one.
    if (request.method == "POST" || !request.body.empty()) {
      // libcurl keeps this pointer without copying, so request must stay unchanged until the
      // transfer ends. The explicit size lets the body contain NUL bytes.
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
  // The list is not copied by libcurl either, so it has to outlive curl_easy_perform.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    response.error = urlError(rc, request.url);
    // Part of the body may have arrived before the failure, for instance before a timeout.
    response.body.clear();
    return response;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A transfer can succeed without yielding a status code; treating that as a bad reply means a
  // response without an error has a positive status.
  if (status <= 0) {
    response.error = urlError(CURLE_WEIRD_SERVER_REPLY, request.url);
    response.body.clear();
    return response;
  }
  response.status = status;
  return response;
}

}  // namespace

void httpSend(HttpRequest request, std::function<void(HttpResponse)> completion) {
  // libcurl (and OpenSSL under it) is initialised here, not lazily on the pool thread, where
  // it could still be running when a short-lived process exits and OpenSSL cleans up.
  initCurlOnce();
  // The item owns the request and the completion, so a caller that stopped waiting leaves
  // nothing behind that the completion would need.
  httpPool().async([request = std::move(request), completion = std::move(completion)] {
    HttpResponse response = perform(request);
    // Calling an empty std::function would throw, so a caller may pass no completion.
    if (completion) completion(std::move(response));
  });
}

HttpResponse httpSendSync(const HttpRequest& request) {
  return perform(request);
}

}  // namespace plovex
