#include "shell/script_bridge.h"

#include "pages/address.h"
#include "server/discovery.h"
#include "shell/app.h"

namespace plovex {

void ScriptBridge::didReceiveScriptMessage(const ScriptValue& body) {
  const auto* text = std::get_if<std::string>(&body);
  if (!text || *text != "ensureServer") return;
  auto strong = app.lock();
  if (!strong) return;
  // The sender must be the server's own page: a page of another origin must not be able
  // to make the app restart or reopen anything.
  auto shown = strong->web ? strong->web->url() : std::nullopt;
  if (!shown || (shown->scheme() != "http" && shown->scheme() != "https") ||
      originOf(*shown) != strong->origin) {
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
