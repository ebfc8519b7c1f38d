// The WebKitGTK web view of the desktop backend against real loads: how each way a load can
// fail reaches the navigation callbacks, script messages and script results.
#include "platform/gtk/gtk_web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "platform/dispatch.h"
#include "platform/responder_chain.h"

namespace plovex {
namespace {

using testing::LoopbackServer;
using namespace std::chrono_literals;

// One recorded navigation callback, in plain values that a test can compare. A finished load is
// the default value: kind Finished, empty domain and message, code 0 and no failing address.
struct Outcome {
  enum Kind { Finished, FailedProvisional, FailedCommitted } kind = Finished;
  std::string domain;
  long code = 0;
  std::string message;
  std::optional<std::string> failingUrl;
};

// Keeps outcomes in the order the callbacks arrive. The committed and provisional failures carry
// the same error type, so the kind stored here is the only trace of which callback ran.
class RecordingDelegate : public NavigationDelegate {
 public:
  void webViewDidFinishNavigation(WebView&) override { outcomes.push_back(Outcome{}); }
  void webViewDidFailProvisionalNavigation(WebView&, const NavigationError& e) override {
    record(Outcome::FailedProvisional, e);
  }
  void webViewDidFailNavigation(WebView&, const NavigationError& e) override {
    record(Outcome::FailedCommitted, e);
  }
  std::vector<Outcome> outcomes;

 private:
  void record(Outcome::Kind kind, const NavigationError& e) {
    // The strings are copied out, so an outcome can be read after the callback's error is gone. A
    // missing failing address stays nullopt instead of becoming an empty string.
    outcomes.push_back(
        {kind, e.error.domain, e.error.code, e.error.message,
         e.failingUrl ? std::optional(e.failingUrl->absoluteString()) : std::nullopt});
  }
};

class RecordingHandler : public ScriptMessageHandler {
 public:
  void didReceiveScriptMessage(const ScriptValue& body) override { bodies.push_back(body); }
  std::vector<ScriptValue> bodies;
};

class WebViewTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The main queue is bound to the test thread, the same
  // one that initialises GTK and later waits in runUntil. gtk_init_check reports a missing display
  // as false, where gtk_init would end the process.
  static void SetUpTestSuite() {
    mainQueue().bindToCurrentThread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  }

  void SetUp() override {
    WebViewConfiguration configuration;
    // The name is the one page scripts use, as in window.webkit.messageHandlers.plovex, so
    // changing it here means changing the scripts in the tests too.
    configuration.messageHandlers.emplace_back("plovex", handler_);
    view_ = std::make_shared<GtkHostWebView>(configuration, chain_);
    view_->setNavigationDelegate(delegate_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
  }

  void TearDown() override {
    // The fixture gives up its view while the window holding the view's widget still exists; only
    // then is the window destroyed.
    view_.reset();
    gtk_widget_destroy(window_);
  }

  // Waits for the first outcome after the call.
  const Outcome& awaitOutcome(std::chrono::duration<double> bound = 20s) {
    // Outcomes recorded before the call don't count: with one already stored, before is 1 and the
    // wait is for a second, returned as outcomes[1].
    const size_t before = delegate_->outcomes.size();
    EXPECT_TRUE(runUntil([&] { return delegate_->outcomes.size() > before; }, bound));
    if (delegate_->outcomes.size() <= before) delegate_->outcomes.push_back(Outcome{});
    return delegate_->outcomes[before];
  }

  // The address must parse, since the result is dereferenced unchecked. The default limit of 60 s
  // is longer than the 20 s awaitOutcome waits, so a load's own time-out doesn't pass for the
  // failure under test.
  void load(const std::string& url, double timeoutSeconds = 60) {
    view_->loadRequest(
        WebRequest{*Url::parse(url), CachePolicy::UseProtocolCachePolicy, timeoutSeconds});
  }

  // A chain without responders. It is declared before view_, which is built with it, so it is also
  // destroyed after it.
  ResponderChain chain_{[] { return std::vector<Responder*>{}; }};
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<GtkHostWebView> view_;
  GtkWidget* window_ = nullptr;
};

TEST_F(WebViewTest, RefusedConnectionIsAProvisionalCannotConnectWithTheFailingAddress) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(LoopbackServer::closedPort()) + "/c/abc?x=1";
  load(url);
  const Outcome& outcome = awaitOutcome();
  EXPECT_EQ(outcome.kind, Outcome::FailedProvisional);
  EXPECT_EQ(outcome.domain, kUrlErrorDomain) << outcome.message;
  EXPECT_EQ(outcome.code, url_error::kCannotConnectToHost) << outcome.message;
  EXPECT_EQ(outcome.failingUrl, url);
  // No finish is reported for the failed load, and WebKit shows no error page of its own.
  EXPECT_FALSE(runUntil([&] { return delegate_->outcomes.size() > 1; }, 500ms));
}

// The server accepts and reads the request before closing, so connecting succeeds and the error
// must be a lost connection, not a refused one.
TEST_F(WebViewTest, ConnectionClosedBeforeAReplyIsAProvisionalConnectionLost) {
  LoopbackServer server(LoopbackServer::Mode::CloseAfterRequest);
  load(server.url("/t"));
  const Outcome& outcome = awaitOutcome();
  EXPECT_EQ(outcome.kind, Outcome::FailedProvisional);
  EXPECT_EQ(outcome.domain, kUrlErrorDomain) << outcome.message;
  EXPECT_EQ(outcome.code, url_error::kNetworkConnectionLost) << outcome.message;
}

// The reply promises 100000 bytes and sends 2036. The headers and first part of the page commit
// the load, which moves the failure to the other callback.
TEST_F(WebViewTest, ReplyCutShortAfterTheHeadersIsACommittedFailure) {
  LoopbackServer server(LoopbackServer::Mode::CutBody);
  load(server.url("/cut"));
  const Outcome& outcome = awaitOutcome();
  EXPECT_EQ(outcome.kind, Outcome::FailedCommitted);
  EXPECT_EQ(outcome.domain, kUrlErrorDomain) << outcome.message;
  EXPECT_EQ(outcome.code, url_error::kNetworkConnectionLost) << outcome.message;
}

TEST_F(WebViewTest, UnknownHostIsCannotFindHost) {
  // The .invalid top-level domain is reserved and never resolves.
  load("http://plovex-no-such-host.invalid/");
  const Outcome& outcome = awaitOutcome();
  EXPECT_EQ(outcome.kind, Outcome::FailedProvisional);
  EXPECT_EQ(outcome.domain, kUrlErrorDomain) << outcome.message;
  EXPECT_EQ(outcome.code, url_error::kCannotFindHost) << outcome.message;
}

TEST_F(WebViewTest, LoadThatDoesNotCommitInTimeIsTimedOutAndNotCancelled) {
  LoopbackServer server(LoopbackServer::Mode::Hang);
  const auto start = std::chrono::steady_clock::now();
  load(server.url("/slow"), 1.0);
  const Outcome& outcome = awaitOutcome();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(outcome.kind, Outcome::FailedProvisional);
  EXPECT_EQ(outcome.domain, kUrlErrorDomain);
  EXPECT_EQ(outcome.code, url_error::kTimedOut);
  EXPECT_EQ(outcome.message, "The request timed out.");
  EXPECT_EQ(outcome.failingUrl, server.url("/slow"));
  // The limit is 1 s: the lower bound shows that the load wasn't failed early, the upper one that
  // the limit was applied and not the default 60 s.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
  // The stop's own cancellation is not reported besides.
  EXPECT_FALSE(runUntil([&] { return delegate_->outcomes.size() > 1; }, 500ms));
}

TEST_F(WebViewTest, LoadReplacedByAStatusPageEndsSilentlyAndItsTimeOutNoLongerFires) {
  LoopbackServer server(LoopbackServer::Mode::Hang);
  load(server.url("/slow"), 1.0);
  WebKitWebView* engine = WEBKIT_WEB_VIEW(view_->widget());
  // The first load must be under way before it is replaced, or the test would not exercise a
  // replacement.
  ASSERT_TRUE(runUntil([&] { return webkit_web_view_is_loading(engine); }, 5s));
  view_->loadHTMLString("<p>status</p>");
  // WebKitGTK drops a provisional load that a new load replaces without a load-failed.
  const Outcome& outcome = awaitOutcome();
  EXPECT_EQ(outcome.kind, Outcome::Finished);
  // The wait of 1.5 s outlasts the replaced load's 1 s limit, so a time-out still armed would show
  // up as a second outcome.
  EXPECT_FALSE(runUntil([&] { return delegate_->outcomes.size() > 1; }, 1500ms));
  // A status page has no http address.
  ASSERT_TRUE(view_->url());
  EXPECT_EQ(view_->url()->absoluteString(), "about:blank");
}

TEST_F(WebViewTest, TitleIsObservedAndUrlIsAbsentBeforeAnyLoad) {
  EXPECT_FALSE(view_->url());
  int changes = 0;
  auto observation = view_->observeTitle([&] { ++changes; });
  view_->loadHTMLString("<title>First</title><p>x</p>");
  ASSERT_TRUE(runUntil([&] { return view_->title() == std::optional<std::string>("First"); }, 10s));
  // At least one, because the number of notifications per title change isn't fixed.
  EXPECT_GE(changes, 1);
  observation.reset();
  const int seen = changes;
  view_->loadHTMLString("<title>Second</title>");
  ASSERT_TRUE(
      runUntil([&] { return view_->title() == std::optional<std::string>("Second"); }, 10s));
  EXPECT_EQ(changes, seen);  // an ended observation hears nothing
}

TEST_F(WebViewTest, PostedMessagesArriveAsTypedValues) {
  view_->loadHTMLString(
      "<script>const h = window.webkit.messageHandlers.plovex;"
      "for (const v of ['ensureServer', 42, true, null, {a: 1}, [1, 2], ' ensureServer'])"
      "  h.postMessage(v);</script>");
  ASSERT_TRUE(runUntil([&] { return handler_->bodies.size() == 7; }, 10s));
  // Numbers arrive as doubles and null as monostate. An object and an array both arrive as an
  // empty ScriptObject, without their contents. The leading space of the last string must survive,
  // so it stays distinct from the first.
  const std::vector<ScriptValue> expected{
      std::string("ensureServer"), 42.0, true, std::monostate{}, ScriptObject{}, ScriptObject{},
      std::string(" ensureServer")};
  EXPECT_EQ(handler_->bodies, expected);
}

TEST_F(WebViewTest, ScriptResultsConvertAndFailuresComeBackAsErrors) {
  view_->loadHTMLString("<p>x</p>");
  // Scripts are evaluated only once the page has finished loading.
  ASSERT_TRUE(runUntil([&] { return !delegate_->outcomes.empty(); }, 10s));
  struct Case {
    const char* script;
    std::optional<ScriptValue> result;
    bool failed;
  };
  // Nothing on the page cancels the event, so dispatchEvent returns true and the negation gives
  // false. An undefined result is a present value holding monostate, while a thrown error gives no
  // result at all.
  const Case cases[] = {
      {"!window.dispatchEvent(new CustomEvent('plovex:close-tab', { cancelable: true }))",
       ScriptValue(false), false},
      {"1 + 1 === 2", ScriptValue(true), false},
      {"'text'", ScriptValue(std::string("text")), false},
      {"undefined", ScriptValue(std::monostate{}), false},
      {"throw new Error('no')", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A separate flag is needed because an empty result is also what a failed script delivers.
    bool done = false;
    std::optional<ScriptValue> result;
    std::optional<Error> error;
    view_->evaluateJavaScript(c.script, [&](const auto& r, const auto& e) {
      result = r;
      error = e;
      done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }, 10s)) << c.script;
    EXPECT_EQ(result, c.result) << c.script;
    EXPECT_EQ(error.has_value(), c.failed) << c.script;
  }
}

}  // namespace
}  // namespace plovex
