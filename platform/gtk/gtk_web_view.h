#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/ui.h"

namespace plovex {

class ResponderChain;
class CaretBlinkLimit;

// A WebKitWebView. When it has the keyboard focus it is the first responder and answers the
// standard editing actions through WebKit's editing commands.
class GtkHostWebView : public WebView,
                       public Responder,
                       public std::enable_shared_from_this<GtkHostWebView> {
 public:
  GtkHostWebView(const WebViewConfiguration& configuration, const ResponderChain& chain);
  ~GtkHostWebView() override;
  GtkHostWebView(const GtkHostWebView&) = delete;
  GtkHostWebView& operator=(const GtkHostWebView&) = delete;

  // WebView
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override;
  void setAllowsBackForwardNavigationGestures(bool allowed) override;
  void setInspectable(bool inspectable) override;
  void setContextMenuHandler(std::function<void(ContextMenu&)> handler) override;
  void loadRequest(const WebRequest& request) override;
  void loadHTMLString(const std::string& html) override;
  std::optional<Url> url() const override;
  std::optional<std::string> title() const override;
  std::unique_ptr<Observation> observeTitle(std::function<void()> onChange) override;
  void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override;
  void goBack() override;
  void goForward() override;
  void reload() override;

  // Responder
  bool respondsToAction(std::string_view action) const override;
  void performAction(std::string_view action) override;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  static GtkHostWebView* fromWidget(GtkWidget* widget);

 private:
  using TitleObservers = std::map<int, std::function<void()>>;
  class TitleObservation;
  struct MessageChannel;

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* failingUri,
                               GError* error, gpointer self);
  static void onTitleChanged(GObject* view, GParamSpec* spec, gpointer self);
  static gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                WebKitHitTestResult* hit, gpointer self);
  static void onScriptMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                              gpointer channel);

  // A new navigation replaces the one whose time-out is pending.
  void beginNavigation();
  // Carries out the waiting editing actions in order, up to one that asks the page first.
  void runEditing();
  // Request loads one at a time (see loadRequest).
  void startRequest(const WebRequest& request);
  void requestSettled();
  void dropWaitingRequest();

  const ResponderChain& chain_;
  GObjectPtr<WebKitUserContentManager> contentManager_;
  GObjectPtr<WebKitWebView> view_;
  std::vector<std::shared_ptr<ScriptMessageHandler>> handlers_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::function<void(ContextMenu&)> contextMenuHandler_;
  std::vector<GObjectPtr<GSimpleAction>> contextActions_;
  std::shared_ptr<TitleObservers> titleObservers_ = std::make_shared<TitleObservers>();
  int nextObserverId_ = 0;

  // Load state. WebKitGTK reports load-failed and then load-changed FINISHED for the same
  // load, so a failed load must not also count as finished.
  bool committed_ = false;
  bool failed_ = false;
  bool timedOut_ = false;
  unsigned navigationId_ = 0;
  std::shared_ptr<DelayedWork> timeout_;
  std::unique_ptr<CaretBlinkLimit> caretBlinkLimit_;

  // Editing actions chosen and not yet carried out; askingPage_ while the page is asked
  // whether it takes the first one.
  std::deque<std::string> editing_;
  bool askingPage_ = false;

  // A request load has started and neither committed nor failed; nextRequest_ is the latest
  // one asked for meanwhile.
  bool requestInFlight_ = false;
  std::optional<WebRequest> nextRequest_;
};

// Converts a script value (a posted message body, a script's result).
ScriptValue scriptValueFrom(JSCValue* value);

}  // namespace plovex
