/*
 * Maps engine failures and the app's own time-out to one NavigationError form. urlErrorCode picks
 * a URL error code where one fits, and translateLoadError falls back to the original domain and
 * code where none does. Both entry points attach the failing address through addFailingUrl.
 */
#include "platform/gtk/load_error.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace plovex {
namespace {

bool inDomain(const GError& error, const char* domainName) {
  return std::strcmp(g_quark_to_string(error.domain), domainName) == 0;
}

// The URL error code for an engine error, or 0 when the error keeps its own domain. The
// network process hands errors over by domain name, so compare names, not quarks.
long urlErrorCode(const GError& error) {
  if (error.domain == WEBKIT_NETWORK_ERROR && error.code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return url_error::kCancelled;
  }
  if (inDomain(error, "g-io-error-quark")) {
    switch (error.code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return url_error::kCannotConnectToHost;
      // A reply cut short and a closed connection both count as a lost connection.
      case G_IO_ERROR_PARTIAL_INPUT:
      case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
        return url_error::kNetworkConnectionLost;
      default:
        return 0;
    }
  }
  if (inDomain(error, "g-resolver-error-quark")) {
    // Other resolver failures, such as a temporary one, keep their own domain.
    return error.code == G_RESOLVER_ERROR_NOT_FOUND ? url_error::kCannotFindHost : 0;
  }
  return 0;
}

// Stores the address twice, as the given text and parsed; a null address leaves both unset.
void addFailingUrl(NavigationError& result, const char* failingUri) {
  if (failingUri == nullptr) return;
  result.error.details["NSErrorFailingURLStringKey"] = failingUri;
  result.failingUrl = Url::parse(failingUri);
}

}  // namespace

NavigationError translateLoadError(const GError& error, const char* failingUri) {
  NavigationError result;
  result.error.message = error.message != nullptr ? error.message : "";
  // Zero can mean "no mapping" because the URL error codes are negative. A refused connection
  // becomes kUrlErrorDomain with -1004, while a GIO permission error keeps g-io-error-quark and
  // its GIO code.
  if (long code = urlErrorCode(error); code != 0) {
    result.error.domain = kUrlErrorDomain;
    result.error.code = code;
  } else {
    result.error.domain = g_quark_to_string(error.domain);
    result.error.code = error.code;
  }
  addFailingUrl(result, failingUri);
  return result;
}

NavigationError timedOutLoadError(const char* failingUri) {
  NavigationError result;
  result.error = Error{kUrlErrorDomain, url_error::kTimedOut, "The request timed out.", {}};
  addFailingUrl(result, failingUri);
  return result;
}

}  // namespace plovex
