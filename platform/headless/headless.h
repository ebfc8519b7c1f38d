#pragma once

// An in-memory backend of ui.h for tests. It records what the app did (loads, alerts,
// pasteboard writes, window closes, the menu) and lets a test deliver what the platform
// would: navigation outcomes, script results and messages, open events, menu actions.
// Optionally a web view performs its request loads for real over HTTP, so that a test server
// sees the requests and the page title arrives as a browser would deliver it.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui.h"

namespace plovex::headless {

struct HtmlLoad {
  std::string html;
};
using Load = std::variant<WebRequest, HtmlLoad>;

struct ScriptCall {
  std::string script;
  ScriptCompletion completion;  // empty when the caller passed none
};

class HeadlessWebView : public WebView, public std::enable_shared_from_this<HeadlessWebView> {
 public:
  explicit HeadlessWebView(WebViewConfiguration configuration);

  // ---- WebView
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override;
  void setAllowsBackForwardNavigationGestures(bool allowed) override { gestures = allowed; }
  void setInspectable(bool on) override { inspectable = on; }
  void setContextMenuHandler(std::function<void(ContextMenu&)> handler) override;
  void loadRequest(const WebRequest& request) override;
  void loadHTMLString(const std::string& html) override;
  std::optional<Url> url() const override { return url_; }
  std::optional<std::string> title() const override { return title_; }
  std::unique_ptr<Observation> observeTitle(std::function<void()> onChange) override;
  void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override;
  void goBack() override { ++backCount; }
  void goForward() override { ++forwardCount; }
  void reload() override;

  // ---- For tests
  // Request loads go out over HTTP and their outcome is delivered (off by default).
  void setPerformsNetworkLoads(bool on) { networkLoads_ = on; }
  // Whether a request load is still out over HTTP.
  bool hasNetworkLoadsInFlight() const { return *inFlight_ > 0; }
  // Delivers the outcome of the current load, as the engine would.
  void finishLoad(std::optional<std::string> title = std::nullopt);
  void failProvisional(const std::string& domain, long code,
                       std::optional<Url> failingUrl = std::nullopt);
  void failCommitted(const std::string& domain, long code,
                     std::optional<Url> failingUrl = std::nullopt);
  void setTitle(std::optional<std::string> title);
  // Posts a message to the handler registered under the name; false when there is none.
  bool postMessage(const std::string& handler, const ScriptValue& body);
  // Opens a context menu with the engine's own items; returns the items after the handler.
  std::vector<std::pair<std::string, std::string>> openContextMenu(
      std::vector<std::pair<std::string, std::string>> engineItems);

  const WebViewConfiguration configuration;
  std::vector<Load> loads;
  std::vector<ScriptCall> scripts;
  bool gestures = false;
  bool inspectable = false;
  int backCount = 0, forwardCount = 0, reloadCount = 0;
  std::weak_ptr<NavigationDelegate> delegate;

  // The latest load of a request, if the latest load was one.
  std::optional<WebRequest> lastRequest() const;
  // The latest load of HTML, if the latest load was one.
  std::optional<std::string> lastHtml() const;

 private:
  void notifyTitle();
  void startNetworkLoad(const WebRequest& request);

  std::optional<Url> url_;
  std::optional<std::string> title_;
  std::function<void(ContextMenu&)> contextMenuHandler_;
  std::shared_ptr<std::map<int, std::function<void()>>> titleObservers_ =
      std::make_shared<std::map<int, std::function<void()>>>();
  int nextObserver_ = 0;
  bool networkLoads_ = false;
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  unsigned loadGeneration_ = 0;
};

class HeadlessHost;

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessHost& host, Rect contentRect, unsigned styleMask,
                 std::shared_ptr<WebView> contentView)
      : contentRect(contentRect), styleMask(styleMask), contentView(std::move(contentView)),
        host_(host) {}

  void setTitle(const std::string& title) override { title_ = title; }
  std::string title() const override { return title_; }
  void setReleasedWhenClosed(bool released) override { releasedWhenClosed = released; }
  void center() override { centred = true; }
  void setFrameAutosaveName(const std::string& name) override { autosaveName = name; }
  void makeKeyAndOrderFront() override { ++orderedFrontCount; visible = true; }
  void performClose() override;
  void performMiniaturize() override { miniaturized = true; }

  const Rect contentRect;
  const unsigned styleMask;
  const std::shared_ptr<WebView> contentView;
  bool releasedWhenClosed = true;
  bool centred = false;
  std::string autosaveName;
  int orderedFrontCount = 0;
  bool visible = false;
  bool closed = false;
  bool miniaturized = false;

 private:
  HeadlessHost& host_;
  std::string title_;
};

class HeadlessHost : public ApplicationHost {
 public:
  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override { delegate_ = delegate; }
  void setMainMenu(const Menu& menu) override { mainMenu = menu; }
  void activateIgnoringOtherApps() override { ++activations; }
  void hide() override { hidden = true; }
  void terminate() override;

  std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) override;
  std::shared_ptr<Window> makeWindow(const Rect& contentRect, unsigned styleMask,
                                     std::shared_ptr<WebView> contentView) override;

  void runModalAlert(const Alert& alert) override { alerts.push_back(alert); }
  OpenPanelResult runOpenPanel(const OpenPanelOptions& options) override;
  void setPasteboardString(const std::string& text) override {
    pasteboard = text;
    ++pasteboardWrites;
  }
  void orderFrontStandardAboutPanel(const AboutOptions& options) override {
    aboutPanels.push_back(options);
  }

  // ---- For tests
  // Sends the action as a menu item would: the window's and the application's own actions
  // first, then the delegate. Returns whether someone answered.
  bool sendAction(const std::string& action);

  std::optional<Menu> mainMenu;
  int activations = 0;
  bool hidden = false;
  bool terminated = false;
  std::vector<Alert> alerts;
  std::vector<OpenPanelOptions> openPanels;
  std::deque<OpenPanelResult> openPanelAnswers;  // next answers; Cancel when empty
  std::optional<std::string> pasteboard;
  int pasteboardWrites = 0;
  std::vector<AboutOptions> aboutPanels;
  std::vector<std::shared_ptr<HeadlessWebView>> webViews;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;

  std::shared_ptr<HeadlessWebView> webView() const {
    return webViews.empty() ? nullptr : webViews.back();
  }
  std::shared_ptr<HeadlessWindow> window() const {
    return windows.empty() ? nullptr : windows.back();
  }

 private:
  friend class HeadlessWindow;
  std::weak_ptr<ApplicationDelegate> delegate_;
};

}  // namespace plovex::headless
