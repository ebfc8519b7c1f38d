/*
 * Carries out the menu commands that act on the page in view. Commands for the page's own script
 * are sent as window events, and those that need a server page first check its address. On another
 * page, such as a status page, they do nothing, close the window or ask for a server.
 */
#include "platform/dispatch.h"
#include "shell/app.h"

namespace plovex {

namespace {

bool isServerPage(const std::optional<Url>& url) {
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace

void App::goBack() { web->goBack(); }

void App::goForward() { web->goForward(); }

void App::newConsoleTab() {
  if (!isServerPage(web->url())) return;
  web->evaluateJavaScript("window.dispatchEvent(new CustomEvent('plovex:new-tab'))", nullptr);
}

// If no listener cancels the event, dispatchEvent gives true, the script gives false and the
// window closes.
void App::closeTabOrWindow() {
  if (!isServerPage(web->url())) {
    window->performClose();
    return;
  }
  // The script is true exactly when a listener cancelled the event: the page closed a tab.
  web->evaluateJavaScript(
      "!window.dispatchEvent(new CustomEvent('plovex:close-tab', { cancelable: true }))",
      [weak = weak_from_this()](const std::optional<ScriptValue>& result,
                                const std::optional<Error>&) {
        // A missing result or one that is not a bool counts as not handled, so a failed script
        // cannot keep the window open.
        const bool* handled = result ? std::get_if<bool>(&*result) : nullptr;
        if (handled && *handled) return;
        // The window belongs to the main thread, and App may be gone by the time this work runs.
        mainQueue().async([weak] {
          if (auto self = weak.lock()) self->window->performClose();
        });
      });
}

void App::refreshData() {
  // There is no server page whose path could be kept, so the attempt opens the root.
  if (!isServerPage(web->url())) return ensureServerRunning(true, "/");
  web->evaluateJavaScript("window.dispatchEvent(new CustomEvent('plovex:refresh'))", nullptr);
}

void App::reloadPage() {
  if (!isServerPage(web->url())) return ensureServerRunning(true, "/");
  web->reload();
}

void App::copyPageUrl() {
  auto url = web->url();
  if (!isServerPage(url)) return;
  host().setPasteboardString(url->absoluteString());
}

}  // namespace plovex
