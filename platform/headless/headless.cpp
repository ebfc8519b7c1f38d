/*
 * Stands in for the windowing platform in memory: views, windows and the host record what is asked
 * of them, and the caller plays the engine or the user. A load is recorded first and then ends
 * through finishLoad or one of the fail methods, called by hand or, with networkLoads_ on, by a
 * real HTTP fetch. Fetch results hop to the main queue before they touch a view, and a generation
 * number tells a current load from a replaced one. Delegates are held weakly, so their callbacks
 * are skipped once they are gone.
 */
#include "platform/headless/headless.h"

#include "platform/dispatch.h"
#include "platform/http.h"

namespace plovex::headless {

namespace {

// Handle whose destruction removes the observer. It holds the map weakly, so it may outlive the
// view.
class TitleObservation : public Observation {
 public:
  TitleObservation(std::weak_ptr<std::map<int, std::function<void()>>> observers, int id)
      : observers_(std::move(observers)), id_(id) {}
  ~TitleObservation() override {
    if (auto observers = observers_.lock()) observers->erase(id_);
  }

 private:
  std::weak_ptr<std::map<int, std::function<void()>>> observers_;
  int id_;
};

// Starts with the engine's own items and collects what the handler appends; a separator is
// recorded as "-" with an empty action.
class RecordingMenu : public ContextMenu {
 public:
  explicit RecordingMenu(std::vector<std::pair<std::string, std::string>> items)
      : items(std::move(items)) {}
  void appendSeparator() override { items.emplace_back("-", ""); }
  void appendItem(const std::string& title, const std::string& action) override {
    items.emplace_back(title, action);
  }
  std::vector<std::pair<std::string, std::string>> items;
};

std::string decodeEntities(std::string text) {
  // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" ends as "&lt;", not as
  // "<".
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto [entity, plain] : kEntities) {
    // The search resumes after the character just inserted, so "&amp;amp;" becomes "&amp;" and
    // stops there.
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string_view(entity).size(), plain);
    }
  }
  return text;
}

// Finds only a plain lower-case tag without attributes. A missing tag gives nullopt, while an
// empty title gives an empty string.
std::optional<std::string> titleOf(const std::string& html) {
  size_t open = html.find("<title>");
  if (open == std::string::npos) return std::nullopt;
  // Skips the seven characters of "<title>".
  open += 7;
  size_t close = html.find("</title>", open);
  if (close == std::string::npos) return std::nullopt;
  return decodeEntities(html.substr(open, close - open));
}

NavigationError navigationError(const std::string& domain, long code, std::optional<Url> url) {
  return NavigationError{Error{domain, code, "Error " + std::to_string(code), {}}, std::move(url)};
}

}  // namespace

HeadlessWebView::HeadlessWebView(WebViewConfiguration configuration)
    : configuration(std::move(configuration)) {}

void HeadlessWebView::setNavigationDelegate(std::weak_ptr<NavigationDelegate> d) { delegate = d; }

void HeadlessWebView::setContextMenuHandler(std::function<void(ContextMenu&)> handler) {
  contextMenuHandler_ = std::move(handler);
}

void HeadlessWebView::loadRequest(const WebRequest& request) {
  // Makes the response of an earlier fetch stale, so it reports a cancellation instead of
  // finishing this load.
  ++loadGeneration_;
  loads.emplace_back(request);
  url_ = request.url;
  // Without network loads the request stays open until the caller finishes or fails it.
  if (networkLoads_) startNetworkLoad(request);
}

void HeadlessWebView::loadHTMLString(const std::string& html) {
  // Showing HTML also replaces a fetch that is still under way.
  ++loadGeneration_;
  loads.emplace_back(HtmlLoad{html});
  url_ = Url::parse("about:blank");
  // A status page has no title; the engine keeps reporting none.
  if (title_) setTitle(std::nullopt);
}

void HeadlessWebView::reload() {
  ++reloadCount;
  // Works on a copy of the request, since loadRequest appends to the list it came from. After an
  // HTML load only the counter changes.
  if (auto request = lastRequest()) loadRequest(*request);
}

std::unique_ptr<Observation> HeadlessWebView::observeTitle(std::function<void()> onChange) {
  // Ids only go up, so an old handle cannot remove a newer observer.
  int id = nextObserver_++;
  (*titleObservers_)[id] = std::move(onChange);
  return std::make_unique<TitleObservation>(titleObservers_, id);
}

void HeadlessWebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
  // Nothing is run; the completion is kept for the caller to invoke with a result of its choice.
  scripts.push_back(ScriptCall{script, std::move(completion)});
}

void HeadlessWebView::finishLoad(std::optional<std::string> title) {
  // The title is updated before the delegate hears of the finish, so it can read the new one. An
  // unchanged title notifies nobody.
  if (title != title_) setTitle(std::move(title));
  if (auto d = delegate.lock()) d->webViewDidFinishNavigation(*this);
}

void HeadlessWebView::failProvisional(const std::string& domain, long code,
                                      std::optional<Url> failingUrl) {
  if (auto d = delegate.lock()) {
    d->webViewDidFailProvisionalNavigation(*this, navigationError(domain, code, failingUrl));
  }
}

void HeadlessWebView::failCommitted(const std::string& domain, long code,
                                    std::optional<Url> failingUrl) {
  if (auto d = delegate.lock()) {
    d->webViewDidFailNavigation(*this, navigationError(domain, code, failingUrl));
  }
}

void HeadlessWebView::setTitle(std::optional<std::string> title) {
  title_ = std::move(title);
  notifyTitle();
}

void HeadlessWebView::notifyTitle() {
  // Observers may remove themselves while being called: walk a copy.
  auto observers = *titleObservers_;
  // An observer removed during this walk is still called in this round, because the copy holds it.
  for (auto& [id, observer] : observers) observer();
}

// The first handler registered under the name gets the message; false means there is none.
bool HeadlessWebView::postMessage(const std::string& handler, const ScriptValue& body) {
  for (auto& [name, receiver] : configuration.messageHandlers) {
    if (name == handler) {
      receiver->didReceiveScriptMessage(body);
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> HeadlessWebView::openContextMenu(
    std::vector<std::pair<std::string, std::string>> engineItems) {
  RecordingMenu menu(std::move(engineItems));
  if (contextMenuHandler_) contextMenuHandler_(menu);
  return menu.items;
}

// Looks at the latest load only: an HTML load after a request gives nullopt. lastHtml is the
// counterpart.
std::optional<WebRequest> HeadlessWebView::lastRequest() const {
  if (loads.empty()) return std::nullopt;
  if (auto* request = std::get_if<WebRequest>(&loads.back())) return *request;
  return std::nullopt;
}

std::optional<std::string> HeadlessWebView::lastHtml() const {
  if (loads.empty()) return std::nullopt;
  if (auto* html = std::get_if<HtmlLoad>(&loads.back())) return html->html;
  return std::nullopt;
}

void HeadlessWebView::startNetworkLoad(const WebRequest& request) {
  HttpRequest get;
  get.url = request.url.absoluteString();
  get.timeoutSeconds = request.timeoutSeconds;
  // The response may arrive after the view is gone, so the callbacks hold it weakly and carry
  // their own copies of the URL and the counter.
  std::weak_ptr<HeadlessWebView> weak = weak_from_this();
  unsigned generation = loadGeneration_;
  Url url = request.url;
  ++*inFlight_;
  httpSend(std::move(get), [weak, generation, url, inFlight = inFlight_](HttpResponse response) {
    // Counted down before the hop to the main queue, so the counter can reach zero while the
    // delegate has yet to be told.
    --*inFlight;
    mainQueue().async([weak, generation, url, response = std::move(response)] {
      auto self = weak.lock();
      if (!self) return;
      // If load A started as generation 1 and B made it 2, the answer to A is reported as
      // cancelled with A's URL, and B goes on undisturbed.
      if (generation != self->loadGeneration_) {
        // A later load replaced this one.
        self->failProvisional(kUrlErrorDomain, url_error::kCancelled, url);
        return;
      }
      // A response without an error finishes the load, with the title taken from its body.
      if (response.error) {
        if (auto d = self->delegate.lock()) {
          d->webViewDidFailProvisionalNavigation(*self, NavigationError{*response.error, url});
        }
        return;
      }
      self->finishLoad(titleOf(response.body));
    });
  });
}

void HeadlessWindow::performClose() {
  if (closed) return;
  // Set before the delegate is asked, so termination callbacks already see a closed window and a
  // repeated close does nothing.
  closed = true;
  visible = false;
  if (auto delegate = host_.delegate_.lock();
      delegate && delegate->applicationShouldTerminateAfterLastWindowClosed()) {
    host_.terminate();
  }
}

void HeadlessHost::terminate() {
  if (terminated) return;
  // Set before the call, so a delegate that terminates again from its callback is not called
  // twice.
  terminated = true;
  if (auto delegate = delegate_.lock()) delegate->applicationWillTerminate();
}

std::shared_ptr<WebView> HeadlessHost::makeWebView(const WebViewConfiguration& configuration) {
  // Must be owned by a shared_ptr: startNetworkLoad relies on weak_from_this, and its responses
  // would be dropped otherwise.
  auto view = std::make_shared<HeadlessWebView>(configuration);
  webViews.push_back(view);
  return view;
}

std::shared_ptr<Window> HeadlessHost::makeWindow(const Rect& contentRect, unsigned styleMask,
                                                 std::shared_ptr<WebView> contentView) {
  auto window = std::make_shared<HeadlessWindow>(*this, contentRect, styleMask, contentView);
  windows.push_back(window);
  return window;
}

OpenPanelResult HeadlessHost::runOpenPanel(const OpenPanelOptions& options) {
  openPanels.push_back(options);
  // Answers are used up in order. With none queued, a default result is returned, and the request
  // has been recorded all the same.
  if (openPanelAnswers.empty()) return {};
  OpenPanelResult answer = openPanelAnswers.front();
  openPanelAnswers.pop_front();
  return answer;
}

// Tries the window, then the host, then the delegate. False means that nobody took the action: no
// window for a window action, or a delegate that is gone or does not respond.
bool HeadlessHost::sendAction(const std::string& action) {
  if (action == "performClose:" || action == "performMiniaturize:") {
    auto w = window();
    if (!w) return false;
    action == "performClose:" ? w->performClose() : w->performMiniaturize();
    return true;
  }
  // The comma runs the call first and then returns true.
  if (action == "hide:") return hide(), true;
  if (action == "terminate:") return terminate(), true;
  auto delegate = delegate_.lock();
  if (!delegate || !delegate->respondsToAction(action)) return false;
  delegate->performAction(action);
  return true;
}

}  // namespace plovex::headless
