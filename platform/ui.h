#pragma once

// The windowing and web view interfaces the app relies on. Two backends implement them:
// platform/gtk (GTK 3 + WebKitGTK) and platform/headless (in memory, for tests). Every call
// is made, and every callback delivered, on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/url.h"

namespace plovex {

// ---- Actions and the responder chain -----------------------------------------------------

// Actions are selector names that take one sender: "copy:", "refreshData:", "terminate:".
// An object in the responder chain answers the actions it knows.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual bool respondsToAction(std::string_view action) const = 0;
  virtual void performAction(std::string_view action) = 0;
};

// ---- Menu model ---------------------------------------------------------------------------

// One item: a title, an optional action and a key equivalent of zero or one character
// (lower case: Ctrl + key; upper case: Ctrl + Shift + key). A title of "-" is a separator.
struct MenuEntry {
  std::string title;
  std::optional<std::string> action;
  std::string keyEquivalent;
  bool isSeparator() const { return title == "-"; }
  bool operator==(const MenuEntry&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
  bool operator==(const Submenu&) const = default;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// ---- Web view -----------------------------------------------------------------------------

enum class CachePolicy { UseProtocolCachePolicy, ReloadIgnoringLocalCacheData };

struct WebRequest {
  Url url;
  CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
  double timeoutSeconds = 60.0;
};

// A value a script returned or a page posted. Objects and arrays are kept as "object".
struct ScriptObject {
  bool operator==(const ScriptObject&) const = default;
};
using ScriptValue = std::variant<std::monostate, bool, double, std::string, ScriptObject>;

// A failed navigation: the error in its domain (NSURLErrorDomain codes for network failures)
// and the address that failed, when known.
struct NavigationError {
  Error error;
  std::optional<Url> failingUrl;
};

class WebView;

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  virtual void webViewDidFinishNavigation(WebView& webView) = 0;
  // The load failed before the new page committed (refused, unreachable, timed out, ...).
  virtual void webViewDidFailProvisionalNavigation(WebView& webView,
                                                   const NavigationError& error) = 0;
  // The load failed after the new page committed.
  virtual void webViewDidFailNavigation(WebView& webView, const NavigationError& error) = 0;
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptValue& body) = 0;
};

struct WebViewConfiguration {
  bool tabFocusesLinks = false;
  // Handlers the page reaches as window.webkit.messageHandlers.<name>.postMessage(...).
  std::vector<std::pair<std::string, std::shared_ptr<ScriptMessageHandler>>> messageHandlers;
};

// A context menu about to open, already filled by the engine.
class ContextMenu {
 public:
  virtual ~ContextMenu() = default;
  virtual void appendSeparator() = 0;
  // An item without a target: its action travels the responder chain.
  virtual void appendItem(const std::string& title, const std::string& action) = 0;
};

// Keeps an observation in force while it lives.
class Observation {
 public:
  virtual ~Observation() = default;
};

using ScriptCompletion =
    std::function<void(const std::optional<ScriptValue>& result, const std::optional<Error>& error)>;

class WebView {
 public:
  virtual ~WebView() = default;

  virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
  virtual void setAllowsBackForwardNavigationGestures(bool allowed) = 0;
  virtual void setInspectable(bool inspectable) = 0;
  // Called after the engine has filled a context menu, before it opens.
  virtual void setContextMenuHandler(std::function<void(ContextMenu&)> handler) = 0;

  virtual void loadRequest(const WebRequest& request) = 0;
  // Replaces the page with the HTML text, with no base address (the page reports about:blank).
  virtual void loadHTMLString(const std::string& html) = 0;

  // The current address, absent before any load.
  virtual std::optional<Url> url() const = 0;
  // The page title; absent or empty when the page has none.
  virtual std::optional<std::string> title() const = 0;
  // Calls onChange for every new title (not for the current one).
  virtual std::unique_ptr<Observation> observeTitle(std::function<void()> onChange) = 0;

  // Runs the script in the page; completion (may be empty) gets the result or an error.
  virtual void evaluateJavaScript(const std::string& script, ScriptCompletion completion) = 0;

  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual void reload() = 0;
};

// ---- Window -------------------------------------------------------------------------------

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

namespace window_style {
inline constexpr unsigned kTitled = 1, kClosable = 2, kMiniaturizable = 4, kResizable = 8;
}

class Window {
 public:
  virtual ~Window() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void setReleasedWhenClosed(bool released) = 0;
  virtual void center() = 0;
  // Saves the frame under the name from now on and restores a frame saved earlier.
  virtual void setFrameAutosaveName(const std::string& name) = 0;
  virtual void makeKeyAndOrderFront() = 0;
  // As the window's close button: closing the last window ends the application.
  virtual void performClose() = 0;
  virtual void performMiniaturize() = 0;
};

// ---- Alerts, panels, pasteboard, About --------------------------------------------------------

enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

struct Alert {
  std::string messageText;
  std::string informativeText;
  AlertStyle style = AlertStyle::Warning;
};

struct OpenPanelOptions {
  std::string title;
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
};

inline constexpr long kModalResponseOK = 1;
inline constexpr long kModalResponseCancel = 0;

struct OpenPanelResult {
  long response = kModalResponseCancel;
  std::optional<Url> url;
};

// A run of the About panel's credits text.
struct TextRun {
  std::string text;
  double fontSize = 11;
  std::optional<std::string> link;
};

struct AboutOptions {
  // Absent: no credits. Present: the runs, centred.
  std::optional<std::vector<TextRun>> credits;
};

// ---- The application ------------------------------------------------------------------------

// The application's one delegate; also the last responder of the chain.
class ApplicationDelegate : public Responder {
 public:
  virtual void applicationDidFinishLaunching() = 0;
  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
  virtual void applicationWillTerminate() = 0;
  virtual bool applicationOpenFile(const std::string& path) = 0;
  virtual void applicationOpenUrls(const std::vector<Url>& urls) = 0;
};

// The application object.
class ApplicationHost {
 public:
  virtual ~ApplicationHost() = default;

  virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
  virtual void setMainMenu(const Menu& menu) = 0;
  virtual void activateIgnoringOtherApps() = 0;
  virtual void hide() = 0;
  // Ends the application: applicationWillTerminate, then the event loop returns.
  virtual void terminate() = 0;

  virtual std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) = 0;
  // A window with the view as its content, not yet on screen.
  virtual std::shared_ptr<Window> makeWindow(const Rect& contentRect, unsigned styleMask,
                                             std::shared_ptr<WebView> contentView) = 0;

  // Modal: returns when the user has dismissed it.
  virtual void runModalAlert(const Alert& alert) = 0;
  virtual OpenPanelResult runOpenPanel(const OpenPanelOptions& options) = 0;

  // Clears the pasteboard, then puts the text on it as plain text.
  virtual void setPasteboardString(const std::string& text) = 0;

  virtual void orderFrontStandardAboutPanel(const AboutOptions& options) = 0;
};

}  // namespace plovex
