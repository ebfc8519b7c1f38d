/*
 * Brings the app up: menu, web view, window and a starting page are set up first, then a
 * background task publishes the shell environment and asks for the server. The web view reports
 * page loads back to App, and its title changes are passed on to the window.
 */
#include "app/shell_environment.h"
#include "pages/status_page.h"
#include "platform/dispatch.h"
#include "shell/app.h"
#include "shell/script_bridge.h"

namespace plovex {

void App::applicationDidFinishLaunching() {
  host().setMainMenu(buildMenu());

  WebViewConfiguration configuration;
  configuration.tabFocusesLinks = true;
  // The bridge gets a weak pointer, so it does not keep App alive.
  configuration.messageHandlers.emplace_back(
      "plovex", std::make_shared<ScriptBridge>(weak_from_this()));

  web = makeWebView(configuration);
  // The window must exist before the title is observed, because the observer's queued work uses
  // it.
  window = makeWindow(web);

  // The title may change on any thread the engine likes; the window is touched only on the
  // main queue.
  titleObs = web->observeTitle([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto title = self->web->title();
    // A page without a title leaves the window's present title in place.
    if (!title || title->empty()) return;
    mainQueue().async([self, title = *title] { self->window->setTitle(title); });
  });

  web->loadHTMLString(statusPage(kStartingMessage));
  host().activateIgnoringOtherApps();

  backgroundQueue().async([self = shared_from_this()] {
    // The order matters: the environment is stored before the attempt begins, so whatever that
    // attempt starts can read it through env().
    self->setEnv(shellEnvironment());
    // Forces the load, since the starting page is in view and has to be replaced even if the
    // origin were unchanged.
    self->ensureServerRunning(true, "/");
  });
}

std::shared_ptr<WebView> App::makeWebView(const WebViewConfiguration& configuration) {
  auto view = PlovexWebView::create(host(), configuration);
  view->setNavigationDelegate(std::static_pointer_cast<NavigationDelegate>(shared_from_this()));
  view->setAllowsBackForwardNavigationGestures(true);
  view->setInspectable(true);
  return view;
}

std::shared_ptr<Window> App::makeWindow(std::shared_ptr<WebView> view) {
  using namespace window_style;
  auto w = host().makeWindow(Rect{0, 0, 1320, 860},
                             kTitled | kClosable | kMiniaturizable | kResizable, std::move(view));
  w->setTitle("Plovex");
  // The window field still points to the window after it closes, so closing must not release it.
  w->setReleasedWhenClosed(false);
  w->center();
  // After centring, so that a frame saved in an earlier run wins.
  w->setFrameAutosaveName("Plovex");
  w->makeKeyAndOrderFront();
  return w;
}

}  // namespace plovex
