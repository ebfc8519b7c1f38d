#pragma once

#include <memory>

#include "platform/ui.h"

namespace plovex {

class App;

// Receives what the page posts to the "plovex" handler: "ensureServer" asks for a running
// server, "openDatabaseDialog" opens the window's Open dialog. Both are taken only from a page
// of the server's own origin, since any page shown in the view can post.
class ScriptBridge : public ScriptMessageHandler {
 public:
  explicit ScriptBridge(std::weak_ptr<App> app) : app(std::move(app)) {}
  ScriptBridge() = delete;

  void didReceiveScriptMessage(const ScriptValue& body) override;

  const std::weak_ptr<App> app;
};

// The web view of the main window: the engine's view with "Copy Page URL" at the end of
// every context menu.
class PlovexWebView {
 public:
  static std::shared_ptr<WebView> create(ApplicationHost& host,
                                         const WebViewConfiguration& configuration);
  static void willOpenMenu(ContextMenu& menu);
};

}  // namespace plovex
