/*
 * Reacts to the outcome of page loads. A finished load titles the window and a cancelled one is
 * ignored. If the server cannot be reached before the page arrives, a restarting page goes up and
 * a server is asked for; other failures are shown as errors.
 */
#include "pages/address.h"
#include "pages/status_page.h"
#include "shell/app.h"

namespace plovex {

namespace {

// A code has meaning only within its domain, so both must match.
bool isUrlError(const Error& error, long code) {
  return error.domain == kUrlErrorDomain && error.code == code;
}

bool isIgnored(const Error& error) { return isUrlError(error, url_error::kCancelled); }

bool isServerGone(const Error& error) {
  return isUrlError(error, url_error::kCannotConnectToHost) ||
         isUrlError(error, url_error::kNetworkConnectionLost) ||
         isUrlError(error, url_error::kTimedOut);
}

}  // namespace

void App::webViewDidFinishNavigation(WebView& webView) {
  auto title = webView.title();
  if (title && !title->empty()) window->setTitle(*title);
}

void App::webViewDidFailProvisionalNavigation(WebView& webView, const NavigationError& failure) {
  if (isIgnored(failure.error)) return;
  if (isServerGone(failure.error)) {
    // Taken from the failed address, because the status page is about to replace what the view
    // shows.
    std::string path = pathAndQuery(failure.failingUrl);
    webView.loadHTMLString(statusPage(kRestartingMessage));
    // Forced, because a server that answers at the unchanged origin would otherwise leave the
    // restarting page up.
    ensureServerRunning(true, path);
    return;
  }
  showError("Failed to load Plovex UI:\n" + failure.error.localizedDescription());
}

// Does not ask for a server, even for an error that isServerGone would match.
void App::webViewDidFailNavigation(WebView&, const NavigationError& failure) {
  if (isIgnored(failure.error)) return;
  showError("Navigation error:\n" + failure.error.localizedDescription());
}

}  // namespace plovex
