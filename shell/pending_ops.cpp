// Operations not built yet; each moves to its own file as it is built.
#include "shell/app.h"

namespace plovex {

// Takes no guard and starts no work, so a call leaves isRecovering() as it was.
void App::ensureServerRunning(bool, std::optional<std::string>) {}
void App::applicationDidFinishLaunching() {}
// Null here, as from makeWindow below: the result must be tested before it is used.
std::shared_ptr<WebView> App::makeWebView(const WebViewConfiguration&) { return nullptr; }
std::shared_ptr<Window> App::makeWindow(std::shared_ptr<WebView>) { return nullptr; }
Menu App::buildMenu() const { return {}; }
void App::applicationWillTerminate() {}
void App::openUrl(const Url&, const std::string&) {}
void App::openDatabaseFile(const std::string&) {}
// Answers true without reading the path, so the result does not tell whether a file was opened.
bool App::applicationOpenFile(const std::string&) { return true; }
void App::applicationOpenUrls(const std::vector<Url>&) {}
void App::openDatabaseDialog() {}
void App::installCli() {}
void App::showError(const std::string&) {}
// Returns at once, without waiting for a server or reporting a failure.
void App::join(bool, const std::string&, const std::string&) {}
void App::goBack() {}
void App::goForward() {}
void App::newConsoleTab() {}
void App::closeTabOrWindow() {}
void App::refreshData() {}
void App::reloadPage() {}
void App::copyPageUrl() {}
void App::showAbout() {}
void App::webViewDidFinishNavigation(WebView&) {}
void App::webViewDidFailProvisionalNavigation(WebView&, const NavigationError&) {}
void App::webViewDidFailNavigation(WebView&, const NavigationError&) {}
// False for every name, in step with performAction below, which does nothing: no action is claimed
// and then dropped.
bool App::respondsToAction(std::string_view) const { return false; }
void App::performAction(std::string_view) {}

}  // namespace plovex
