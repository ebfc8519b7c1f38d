#include "platform/gtk/gtk_web_view.h"

#include <libsoup/soup.h>

#include <array>
#include <utility>

#include "platform/gtk/downloads.h"
#include "platform/gtk/load_error.h"
#include "platform/gtk/web_engine.h"
#include "platform/responder_chain.h"

namespace plovex {
namespace {

constexpr const char* kWebViewKey = "plovex-web-view";

// pageEvent: the action is offered to the page first, as a cancelable event of that name; a
// page that does the action its own way (the grid's undo, redo and select all) cancels it.
struct EditingAction {
  const char* action;
  const char* command;
  const char* pageEvent;
};
constexpr std::array<EditingAction, 6> kEditingActions{{
    {"undo:", WEBKIT_EDITING_COMMAND_UNDO, "plovex:undo"},
    {"redo:", WEBKIT_EDITING_COMMAND_REDO, "plovex:redo"},
    {"cut:", WEBKIT_EDITING_COMMAND_CUT, nullptr},
    {"copy:", WEBKIT_EDITING_COMMAND_COPY, nullptr},
    {"paste:", WEBKIT_EDITING_COMMAND_PASTE, nullptr},
    {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL, "plovex:select-all"},
}};

const EditingAction* editingActionFor(std::string_view action) {
  for (const EditingAction& entry : kEditingActions) {
    if (action == entry.action) return &entry;
  }
  return nullptr;
}

Error errorFrom(const GError& error) {
  return Error{g_quark_to_string(error.domain),
               error.code,
               error.message != nullptr ? error.message : "",
               {}};
}

// The engine's context menu, extended in place. Items are backed by GActions whose
// activation sends the action string through the responder chain.
class GtkContextMenu : public ContextMenu {
 public:
  GtkContextMenu(WebKitContextMenu* menu, const ResponderChain& chain,
                 std::vector<GObjectPtr<GSimpleAction>>& actions)
      : menu_(menu), chain_(chain), actions_(actions) {}

  void appendSeparator() override {
    webkit_context_menu_append(menu_, webkit_context_menu_item_new_separator());
  }

  void appendItem(const std::string& title, const std::string& action) override {
    // Selector names ("copyPageUrl:") are not valid GAction names; the name is only a key.
    std::string name = "plovex-item-" + std::to_string(actions_.size());
    GObjectPtr<GSimpleAction> item = adoptGObject(g_simple_action_new(name.c_str(), nullptr));
    g_simple_action_set_enabled(item.get(), chain_.isEnabled(action));
    struct Target {
      const ResponderChain* chain;
      std::string action;
    };
    g_signal_connect_data(
        item.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          auto* target = static_cast<Target*>(data);
          target->chain->perform(target->action);
        }),
        new Target{&chain_, action},
        [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    webkit_context_menu_append(menu_, webkit_context_menu_item_new_from_gaction(
                                          G_ACTION(item.get()), title.c_str(), nullptr));
    actions_.push_back(std::move(item));
  }

 private:
  WebKitContextMenu* menu_;
  const ResponderChain& chain_;
  std::vector<GObjectPtr<GSimpleAction>>& actions_;
};

}  // namespace

ScriptValue scriptValueFrom(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
    return std::monostate{};
  }
  if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) return jsc_value_to_double(value);
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    return std::string(text ? text.get() : "");
  }
  if (jsc_value_is_object(value)) return ScriptObject{};
  return std::monostate{};
}

class GtkHostWebView::TitleObservation : public Observation {
 public:
  TitleObservation(std::weak_ptr<TitleObservers> observers, int id)
      : observers_(std::move(observers)), id_(id) {}
  ~TitleObservation() override {
    if (auto observers = observers_.lock()) observers->erase(id_);
  }

 private:
  std::weak_ptr<TitleObservers> observers_;
  int id_;
};

struct GtkHostWebView::MessageChannel {
  std::shared_ptr<ScriptMessageHandler> handler;
};

GtkHostWebView::GtkHostWebView(const WebViewConfiguration& configuration,
                               const ResponderChain& chain)
    : chain_(chain), contentManager_(adoptGObject(webkit_user_content_manager_new())) {
  for (const auto& [name, handler] : configuration.messageHandlers) {
    if (!webkit_user_content_manager_register_script_message_handler(contentManager_.get(),
                                                                     name.c_str())) {
      continue;
    }
    handlers_.push_back(handler);
    std::string signal = "script-message-received::" + name;
    g_signal_connect_data(
        contentManager_.get(), signal.c_str(), G_CALLBACK(onScriptMessage),
        new MessageChannel{handler},
        [](gpointer data, GClosure*) { delete static_cast<MessageChannel*>(data); },
        GConnectFlags(0));
  }

  configureWebEngineOnce();
  view_ = retainGObject(
      WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(contentManager_.get())));
  g_object_set_data(G_OBJECT(view_.get()), kWebViewKey, this);
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  configureWebViewSettings(settings);
  caretBlinkLimit_ = std::make_unique<CaretBlinkLimit>(GTK_WIDGET(view_.get()));
  webkit_settings_set_enable_tabs_to_links(settings, configuration.tabFocusesLinks);

  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_.get(), "notify::title", G_CALLBACK(onTitleChanged), this);
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(onContextMenu), this);
  handleDownloads(view_.get());
}

GtkHostWebView::~GtkHostWebView() {
  if (timeout_) timeout_->cancel();
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_object_set_data(G_OBJECT(view_.get()), kWebViewKey, nullptr);
  for (auto& action : contextActions_) g_simple_action_set_enabled(action.get(), false);
}

GtkHostWebView* GtkHostWebView::fromWidget(GtkWidget* widget) {
  if (widget == nullptr || !WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
  return static_cast<GtkHostWebView*>(g_object_get_data(G_OBJECT(widget), kWebViewKey));
}

void GtkHostWebView::setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
  navigationDelegate_ = std::move(delegate);
}

void GtkHostWebView::setAllowsBackForwardNavigationGestures(bool allowed) {
  webkit_settings_set_enable_back_forward_navigation_gestures(
      webkit_web_view_get_settings(view_.get()), allowed);
}

void GtkHostWebView::setInspectable(bool inspectable) {
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()),
                                              inspectable);
}

void GtkHostWebView::setContextMenuHandler(std::function<void(ContextMenu&)> handler) {
  contextMenuHandler_ = std::move(handler);
}

void GtkHostWebView::beginNavigation() {
  ++navigationId_;
  committed_ = false;
  timedOut_ = false;
  if (timeout_) {
    timeout_->cancel();
    timeout_.reset();
  }
}

// WebKitGTK can leave the view blank for good when a second request load starts while the
// first, away from a page loaded from a string, has not committed yet (two files opened at
// once, each reply opening its page): a request load waits until the one in flight commits or
// fails, and only the latest one waiting is made; the one it replaced is not reported.
void GtkHostWebView::loadRequest(const WebRequest& request) {
  if (requestInFlight_) {
    nextRequest_ = request;
    return;
  }
  startRequest(request);
}

void GtkHostWebView::requestSettled() {
  requestInFlight_ = false;
  if (!nextRequest_) return;
  // Not from inside the engine's signal handler.
  mainQueue().async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->requestInFlight_ || !self->nextRequest_) return;
    WebRequest next = std::move(*self->nextRequest_);
    self->nextRequest_.reset();
    self->startRequest(next);
  });
}

void GtkHostWebView::dropWaitingRequest() {
  requestInFlight_ = false;
  nextRequest_.reset();
}

void GtkHostWebView::startRequest(const WebRequest& request) {
  beginNavigation();
  requestInFlight_ = true;
  GObjectPtr<WebKitURIRequest> uriRequest =
      adoptGObject(webkit_uri_request_new(request.url.absoluteString().c_str()));
  if (request.cachePolicy == CachePolicy::ReloadIgnoringLocalCacheData) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uriRequest.get());
    if (headers != nullptr) {
      soup_message_headers_replace(headers, "Cache-Control", "no-cache");
      soup_message_headers_replace(headers, "Pragma", "no-cache");
    }
  }
  webkit_web_view_load_request(view_.get(), uriRequest.get());

  // WebKitGTK has no request time-out: stop a load that has not committed in time. The stop
  // produces a cancellation, which onLoadFailed reports as the time-out instead.
  if (request.timeoutSeconds > 0) {
    std::weak_ptr<GtkHostWebView> weak = weak_from_this();
    const unsigned id = navigationId_;
    timeout_ = mainQueue().after(std::chrono::duration<double>(request.timeoutSeconds), [weak, id] {
      auto self = weak.lock();
      if (!self || self->navigationId_ != id || self->committed_) {
        return;
      }
      if (!webkit_web_view_is_loading(self->view_.get())) return;
      self->timedOut_ = true;
      webkit_web_view_stop_loading(self->view_.get());
    });
  }
}

void GtkHostWebView::loadHTMLString(const std::string& html) {
  dropWaitingRequest();  // a status page replaces any page on its way
  beginNavigation();
  webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

std::optional<Url> GtkHostWebView::url() const {
  const gchar* uri = webkit_web_view_get_uri(view_.get());
  if (uri == nullptr) return std::nullopt;
  return Url::parse(uri);
}

std::optional<std::string> GtkHostWebView::title() const {
  const gchar* title = webkit_web_view_get_title(view_.get());
  if (title == nullptr) return std::nullopt;
  return std::string(title);
}

std::unique_ptr<Observation> GtkHostWebView::observeTitle(std::function<void()> onChange) {
  const int id = nextObserverId_++;
  (*titleObservers_)[id] = std::move(onChange);
  return std::make_unique<TitleObservation>(titleObservers_, id);
}

void GtkHostWebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
  if (!completion) {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  // The completion owns itself until the engine answers; it needs nothing of this object.
  auto* pending = new ScriptCompletion(std::move(completion));
  webkit_web_view_evaluate_javascript(
      view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCompletion> done(static_cast<ScriptCompletion*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::optional<Error> failure;
          if (error != nullptr) {
            failure = errorFrom(*error);
            g_error_free(error);
          } else {
            failure = Error{"WebKitJavascriptError", 0, "no result", {}};
          }
          (*done)(std::nullopt, failure);
          return;
        }
        ScriptValue converted = scriptValueFrom(value);
        g_object_unref(value);
        (*done)(converted, std::nullopt);
      },
      pending);
}

void GtkHostWebView::goBack() {
  webkit_web_view_go_back(view_.get());
}
void GtkHostWebView::goForward() {
  webkit_web_view_go_forward(view_.get());
}
void GtkHostWebView::reload() {
  webkit_web_view_reload(view_.get());
}

bool GtkHostWebView::respondsToAction(std::string_view action) const {
  return editingActionFor(action) != nullptr;
}

// Edit › Undo, Redo and Select All (Ctrl+Z, Ctrl+Shift+Z, Ctrl+A) go to the page first; the
// menu's accelerators keep those keys from the page itself. Editing actions are carried out in
// the order they were chosen: while the page is asked, later ones (Ctrl+A then Ctrl+C) wait.
void GtkHostWebView::performAction(std::string_view action) {
  if (editingActionFor(action) == nullptr) return;
  editing_.emplace_back(action);
  runEditing();
}

void GtkHostWebView::runEditing() {
  while (!askingPage_ && !editing_.empty()) {
    const EditingAction* entry = editingActionFor(editing_.front());
    editing_.pop_front();
    if (entry->pageEvent == nullptr) {
      webkit_web_view_execute_editing_command(view_.get(), entry->command);
      continue;
    }
    askingPage_ = true;
    evaluateJavaScript(std::string("!window.dispatchEvent(new CustomEvent('") + entry->pageEvent +
                           "', { cancelable: true }))",
                       [weak = weak_from_this(), entry](const std::optional<ScriptValue>& result,
                                                        const std::optional<Error>&) {
                         auto self = weak.lock();
                         if (!self) return;
                         const bool* handled = result ? std::get_if<bool>(&*result) : nullptr;
                         if (!handled || !*handled) {
                           webkit_web_view_execute_editing_command(self->view_.get(),
                                                                   entry->command);
                         }
                         self->askingPage_ = false;
                         self->runEditing();
                       });
  }
}

// The whole load lifecycle is mapped here and in onLoadFailed:
// - a failed load is followed by load-changed FINISHED for the same load: not a finish;
// - the title may arrive after FINISHED (notify::title reports it);
// - a provisional load replaced by a new one (load_html while a request is pending) just
//   ends, without load-failed; a stop fails it with WEBKIT_NETWORK_ERROR_CANCELLED (-999);
// - webkit_web_view_get_uri already gives the pending address during a provisional load.
void GtkHostWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkHostWebView*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->committed_ = false;
      self->failed_ = false;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->committed_ = true;
      if (self->timeout_) self->timeout_->cancel();
      self->requestSettled();
      break;
    case WEBKIT_LOAD_FINISHED: {
      if (self->timeout_) self->timeout_->cancel();
      if (self->failed_) break;
      if (auto delegate = self->navigationDelegate_.lock()) {
        delegate->webViewDidFinishNavigation(*self);
      }
      break;
    }
  }
}

gboolean GtkHostWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* failingUri,
                                      GError* error, gpointer data) {
  auto* self = static_cast<GtkHostWebView*>(data);
  self->failed_ = true;
  if (self->timeout_) self->timeout_->cancel();
  const bool provisional = event < WEBKIT_LOAD_COMMITTED;
  if (provisional && self->nextRequest_) {
    self->requestSettled();  // replaced by a later request: that one is made instead
    return TRUE;
  }
  if (provisional) self->requestInFlight_ = false;
  NavigationError failure;
  if (self->timedOut_ &&
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    self->timedOut_ = false;
    failure = timedOutLoadError(failingUri);
  } else {
    failure = translateLoadError(*error, failingUri);
  }
  if (auto delegate = self->navigationDelegate_.lock()) {
    if (provisional) {
      delegate->webViewDidFailProvisionalNavigation(*self, failure);
    } else {
      delegate->webViewDidFailNavigation(*self, failure);
    }
  }
  return TRUE;  // no error page of WebKit's own
}

void GtkHostWebView::onTitleChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkHostWebView*>(data);
  // Copy first: an observer may end its own observation.
  std::vector<std::function<void()>> observers;
  for (const auto& [id, fn] : *self->titleObservers_) observers.push_back(fn);
  for (const auto& fn : observers) fn();
}

gboolean GtkHostWebView::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                       WebKitHitTestResult*, gpointer data) {
  auto* self = static_cast<GtkHostWebView*>(data);
  if (self->contextMenuHandler_) {
    self->contextActions_.clear();
    GtkContextMenu adaptor(menu, self->chain_, self->contextActions_);
    self->contextMenuHandler_(adaptor);
  }
  return FALSE;  // show the menu
}

void GtkHostWebView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer data) {
  auto* channel = static_cast<MessageChannel*>(data);
  channel->handler->didReceiveScriptMessage(
      scriptValueFrom(webkit_javascript_result_get_js_value(result)));
}

}  // namespace plovex
