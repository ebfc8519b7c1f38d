#include "shell/script_bridge.h"

#include "pages/address.h"
#include "platform/dispatch.h"
#include "server/discovery.h"
#include "shell/app.h"

namespace plovex {

void ScriptBridge::didReceiveScriptMessage(const ScriptValue& body) {
  const auto* text = std::get_if<std::string>(&body);
  if (!text || (*text != "ensureServer" && *text != "openDatabaseDialog")) return;
  auto strong = app.lock();
  if (!strong) return;
  // The sender must be the server's own page: a page of another origin must not be able
  // to make the app restart, reopen anything or put up a dialog.
  auto shown = strong->web ? strong->web->url() : std::nullopt;
  if (!shown || (shown->scheme() != "http" && shown->scheme() != "https") ||
      originOf(*shown) != strong->origin) {
    return;
  }
  if (*text == "openDatabaseDialog") {
    // The start page's Browse… button: File › Open Database File…, once this message has
    // returned (the dialog is modal and runs the main loop itself).
    mainQueue().async([weak = app] {
      if (auto self = weak.lock()) self->openDatabaseDialog();
    });
    return;
  }
  // The page that asks is the one to reopen: taken now, since by the time the attempt runs a
  // failed load of it may have put the restarting page up, and that attempt's own request is
  // dropped while this one is in flight.
  strong->ensureServerRunning(false, pathAndQuery(shown));
}

std::shared_ptr<WebView> PlovexWebView::create(ApplicationHost& host,
                                               const WebViewConfiguration& configuration) {
  auto view = host.makeWebView(configuration);
  view->setContextMenuHandler(&PlovexWebView::willOpenMenu);
  return view;
}

void PlovexWebView::willOpenMenu(ContextMenu& menu) {
  menu.appendSeparator();
  menu.appendItem("Copy Page URL", "copyPageUrl:");
}

}  // namespace plovex
