// Navigation outcomes, the script bridge, page commands and launching, on the headless backend.

#include "harness.h"
#include "shell/script_bridge.h"

namespace plovex::testing {
namespace {

// Drives the App on a headless host and web view, where the tests decide how a load ends, then
// checks what was loaded, shown, scripted or started. Typically a test builds an App, puts a page
// at a chosen address in the view, and feeds in a failure, a bridge message or a menu action. Many
// reactions arrive through the main queue, so tests drain it or poll with waitFor before checking.
// Where a server is really started, it runs as its own process and its log is the evidence.
Url url(const char* text) { return *Url::parse(text); }

// Reads the NUL-separated environment the kernel keeps for a process, so it needs /proc and a
// process that still exists. It shows what was passed at exec, not later changes made inside the
// process. A file that cannot be read gives an empty map.
Environment environmentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  Environment env;
  for (std::string entry; std::getline(in, entry, '\0');) {
    // Splits at the first '=' only, since a value may hold more of them: "A=b=c" gives A the value
    // "b=c". An entry with no '=' is skipped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

class ShellTest : public AppTest {
 protected:
  // Shows a server page at the given address, as if a server had been joined there.
  void showServerPage(const char* address) {
    view()->setPerformsNetworkLoads(false);  // nothing answers there: outcomes come from the test
    // Set by hand because no server was joined. It makes this page count as the server's own,
    // which the bridge tests rely on: a page at another port is refused.
    app->origin = originOf(url(address));
    app->web->loadRequest(WebRequest{url(address)});
    view()->finishLoad("Server page");
  }
  // Counts page requests and HTML strings alike, so a status or error page adds one just as a
  // server page does.
  size_t loadCount() { return view()->loads.size(); }
};

TEST_F(ShellTest, NavigationFailuresAreIgnoredRestartedOrShown) {
  enum Outcome { Ignored, Restart, FailedToLoad };
  struct Case {
    const char* domain;
    long code;
    Outcome outcome;
  } cases[] = {
      {kUrlErrorDomain, -999, Ignored},
      {"WebKitNetworkError", -999, FailedToLoad},  // the same code in another domain counts
      {kUrlErrorDomain, -1004, Restart},
      {kUrlErrorDomain, -1005, Restart},
      {kUrlErrorDomain, -1001, Restart},
      {kUrlErrorDomain, -1003, FailedToLoad},
      {"g-io-error-quark", 39, FailedToLoad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    // Each case gets a fresh fixture. The framework runs SetUp before the body and TearDown after
    // it, so ending the old one first keeps the calls paired.
    TearDown();
    SetUp();
    serverEnv["CONTRACT_HANG"] = "1";  // a restart stays in flight while we look
    // Bounds the hanging attempt, so a restart case does not hold up the test for long.
    settings.startWait = 1.0;
    createApp();
    showServerPage("http://127.0.0.1:4810/c/abc?tab=2");
    size_t before = loadCount();
    view()->failProvisional(c.domain, c.code, url("http://127.0.0.1:4810/c/abc?tab=2#frag"));
    drainMainQueue();
    switch (c.outcome) {
      case Ignored:
        // Both a restart and an error page would add a load, so an unchanged count rules out the
        // two together.
        EXPECT_EQ(loadCount(), before);
        EXPECT_FALSE(app->isRecovering());
        break;
      case Restart:
        ASSERT_EQ(loadCount(), before + 1);
        EXPECT_EQ(*view()->lastHtml(), statusPage(kRestartingMessage));
        EXPECT_TRUE(app->isRecovering());
        break;
      case FailedToLoad:
        ASSERT_TRUE(errorText());
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // description after the code is left open.
        EXPECT_EQ(errorText()->rfind("Failed to load Plovex UI:\nError " + std::to_string(c.code), 0), 0u)
            << *errorText();
        EXPECT_FALSE(app->isRecovering());
        break;
    }
  }
}

TEST_F(ShellTest, ARestartAfterAFailedLoadReopensTheFailedPathOnTheNewServer) {
  createApp();
  // Port 1 marks the old address. The waits below look for ":1/", which a new port such as 5551
  // does not contain, because there the colon is followed by 5.
  showServerPage("http://127.0.0.1:1/c/abc?tab=2");
  view()->setPerformsNetworkLoads(true);  // the reopened page is fetched from the new server
  view()->failProvisional(kUrlErrorDomain, -1004, url("http://127.0.0.1:1/c/abc?tab=2"));
  ASSERT_TRUE(waitFor([&] { return loadedUrl() && loadedUrl()->find(":1/") == std::string::npos; }));
  EXPECT_EQ(pathAndQuery(Url::parse(*loadedUrl())), "/c/abc?tab=2");
  // The server logs the request some time after the view records the load, so the log is polled.
  ASSERT_TRUE(waitFor([&] { return countPrefix(logLines(), "request GET /c/abc?tab=2") == 1; }));
}

TEST_F(ShellTest, AFailedLoadWithoutAnAddressRestartsAtTheStartPage) {
  createApp();
  showServerPage("http://127.0.0.1:1/c/abc");
  // With no failed address there is no path to reopen, and "/" is used even though /c/abc was on
  // show. Network loads stay off here: only the address asked for is checked.
  view()->failProvisional(kUrlErrorDomain, -1001, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return loadedUrl() && loadedUrl()->find(":1/") == std::string::npos; }));
  EXPECT_EQ(pathAndQuery(Url::parse(*loadedUrl())), "/");
}

TEST_F(ShellTest, ACommittedFailureIsShownAndRestartsNothing) {
  createApp();
  showServerPage("http://127.0.0.1:4810/c/abc");
  // The same domain and code restart the server when the load fails before it commits. After the
  // commit they only produce an error page.
  view()->failCommitted(kUrlErrorDomain, -1005, url("http://127.0.0.1:4810/c/abc"));
  ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }, 2s));
  EXPECT_EQ(errorText()->rfind("Navigation error:\nError -1005", 0), 0u);
  EXPECT_FALSE(app->isRecovering());
  // Taken once the error page is up, so the count below measures the second failure alone.
  size_t before = loadCount();
  view()->failCommitted(kUrlErrorDomain, -999);
  drainMainQueue();
  EXPECT_EQ(loadCount(), before);
}

TEST_F(ShellTest, AFinishedLoadSetsTheWindowTitleOnlyWhenThePageHasOne) {
  createApp();
  auto window = host.window();
  EXPECT_EQ(window->title(), "Plovex");
  app->web->loadRequest(WebRequest{url("http://127.0.0.1:4810/")});
  view()->finishLoad(std::nullopt);
  EXPECT_EQ(window->title(), "Plovex");
  view()->finishLoad("");
  EXPECT_EQ(window->title(), "Plovex");
  view()->finishLoad("users \xE2\x80\x94 shop.db");
  EXPECT_EQ(window->title(), "users \xE2\x80\x94 shop.db");
  // A status page finishing without a title leaves the last server page's title on the window.
  app->web->loadHTMLString(statusPage("x"));
  view()->finishLoad(std::nullopt);
  EXPECT_EQ(window->title(), "users \xE2\x80\x94 shop.db");
}

TEST_F(ShellTest, ErrorPagesShowTheTrimmedServerOutputAsText) {
  createApp();
  app->serveOutput->append(std::string_view("  \nline1\n<script>alert(1)</script>\n\n"));
  app->showError("Plovex server exited with status 1.");
  ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }, 2s));
  // Blank space around the output is gone while its inner line break stays. Of the markup only "<"
  // is escaped, which keeps the script element from opening; ">" is left as it is.
  EXPECT_EQ(*errorText(),
            "Plovex server exited with status 1.\n\nplovex serve:\nline1\n&lt;script>alert(1)&lt;/script>");

  app->serveOutput->clear();
  // Nothing but white space, including the UTF-8 forms of U+0085 and U+2028. Trimming leaves
  // nothing, so the "plovex serve:" part is dropped from the page as well.
  app->serveOutput->append(std::string_view(" \n\t\v\xC2\x85\xE2\x80\xA8\n"));
  app->showError("Navigation error:\nsomething");
  // Compares the whole text, because the first error page already satisfies a mere has_value().
  ASSERT_TRUE(waitFor([&] { return errorText() == "Navigation error:\nsomething"; }, 2s));
}

// ---- The script bridge

class BridgeTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    serverEnv["CONTRACT_HANG"] = "1";  // an attempt stays in flight while we look
    settings.startWait = 1.0;
  }
  // Builds the App by hand because the bridge has to be in the configuration before the web view
  // is made from it. It starts no server, so a start found in the log must come from the test.
  void launch() {
    app = App::create(settings);
    host.setDelegate(app);
    app->setEnv(serverEnv);
    WebViewConfiguration configuration;
    configuration.messageHandlers.emplace_back("plovex", std::make_shared<ScriptBridge>(app));
    app->web = app->makeWebView(configuration);
    app->window = app->makeWindow(app->web);
  }
};

TEST_F(BridgeTest, OnlyTheExactStringFromTheServersOwnPageAsksForAServer) {
  // Near misses in case and spacing, then values that are not strings: the match is exact and
  // nothing is trimmed or converted.
  const ScriptValue ignored[] = {std::string("EnsureServer"), std::string(" ensureServer"),
                                 std::string("ensureServer "), 1.0, true, ScriptObject{},
                                 std::monostate{}};
  launch();
  showServerPage("http://127.0.0.1:4810/c/a");
  for (const auto& body : ignored) {
    // True says only that a handler took the message, not that it acted on it.
    ASSERT_TRUE(view()->postMessage("plovex", body));
    EXPECT_FALSE(app->isRecovering());
  }
  // A page of another origin in the view cannot ask.
  app->web->loadRequest(WebRequest{url("http://127.0.0.1:9999/evil")});
  view()->postMessage("plovex", std::string("ensureServer"));
  EXPECT_FALSE(app->isRecovering());
  // Nor a status page.
  app->web->loadHTMLString(statusPage("x"));
  view()->postMessage("plovex", std::string("ensureServer"));
  EXPECT_FALSE(app->isRecovering());

  showServerPage("http://127.0.0.1:4810/c/a");
  view()->postMessage("plovex", std::string("ensureServer"));
  // The flag is set before postMessage returns. That is why the refusals above can be checked
  // without draining the main queue.
  EXPECT_TRUE(app->isRecovering());
}

TEST_F(BridgeTest, OnlyTheServersOwnPageOpensTheOpenDialog) {
  launch();
  // Drains after each message, so a panel opened by a later work item would be recorded before the
  // check.
  auto post = [&](const char* message) {
    ASSERT_TRUE(view()->postMessage("plovex", std::string(message)));
    drainMainQueue();
  };
  app->web->loadRequest(WebRequest{url("http://127.0.0.1:9999/evil")});
  post("openDatabaseDialog");
  app->web->loadHTMLString(statusPage("x"));
  post("openDatabaseDialog");
  // From here the page is the right one and only the message text is wrong.
  showServerPage("http://127.0.0.1:4810/");
  post("OpenDatabaseDialog");
  post("openDatabaseDialog ");
  EXPECT_TRUE(host.openPanels.empty());

  // The answer is queued before the message, ready for when the panel runs.
  host.openPanelAnswers.push_back({kModalResponseCancel, std::nullopt});
  post("openDatabaseDialog");
  ASSERT_EQ(host.openPanels.size(), 1u);
  EXPECT_EQ(host.openPanels[0].title, "Open SQLite Database");  // File › Open Database File…'s
  EXPECT_FALSE(host.openPanels[0].canChooseDirectories);
  EXPECT_FALSE(app->isRecovering());  // it asks for no server
}

// Built on ShellTest, not BridgeTest, whose servers hang: this attempt has to reach a server that
// answers.
TEST_F(ShellTest, AServerAskedForByThePageReopensThatPageWhateverIsShownMeanwhile) {
  createApp();
  WebViewConfiguration configuration;
  configuration.messageHandlers.emplace_back("plovex", std::make_shared<ScriptBridge>(app));
  app->web = app->makeWebView(configuration);
  showServerPage("http://127.0.0.1:1/c/abc?tab=2");
  view()->setPerformsNetworkLoads(true);
  // The page's assets fail and it asks; before the attempt looks, the failed reload of the same
  // page has put up the restarting page (and its own ask is dropped as a repeat).
  ASSERT_TRUE(view()->postMessage("plovex", std::string("ensureServer")));
  app->web->loadHTMLString(statusPage(kRestartingMessage));
  ASSERT_TRUE(waitFor([&] { return loadedUrl() && loadedUrl()->find(":1/") == std::string::npos; }));
  // By now the view has shown a status page, which has no such path, so the path must have been
  // taken when the page asked.
  EXPECT_EQ(pathAndQuery(Url::parse(*loadedUrl())), "/c/abc?tab=2");
}

TEST_F(BridgeTest, AMessageAfterTheAppIsGoneDoesNothing) {
  launch();
  showServerPage("http://127.0.0.1:4810/c/a");
  // Runs queued work first, as a waiting item could still hold a reference to the App.
  drainMainQueue();
  // The web view and its bridge outlive the App: the bridge holds it weakly.
  const std::weak_ptr<App> weak = app;
  app.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_TRUE(view()->postMessage("plovex", std::string("ensureServer")));
  // Background work comes first, then the main queue, so anything handed from one to the other
  // also runs before the log is read.
  backgroundQueue().waitIdle();
  drainMainQueue();
  EXPECT_EQ(countPrefix(logLines(), "start "), 0);  // nothing asked for a server
}

TEST_F(BridgeTest, EveryContextMenuEndsWithCopyPageUrl) {
  launch();
  auto items = view()->openContextMenu({{"Copy Link", "engine"}, {"Reload", "engine"}});
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(items, (Items{{"Copy Link", "engine"},
                          {"Reload", "engine"},
                          {"-", ""},
                          {"Copy Page URL", "copyPageUrl:"}}));
  // The separator is added even when the engine offers no items of its own.
  EXPECT_EQ(view()->openContextMenu({}), (Items{{"-", ""}, {"Copy Page URL", "copyPageUrl:"}}));
}

// ---- Page commands

TEST_F(ShellTest, OnAStatusPageCommandsFallBackToTheWindowAndTheServer) {
  createApp();
  app->web->loadHTMLString(statusPage(kStartingMessage));
  EXPECT_TRUE(host.sendAction("newConsoleTab:"));
  EXPECT_TRUE(host.sendAction("copyPageUrl:"));
  EXPECT_TRUE(view()->scripts.empty());
  EXPECT_EQ(host.pasteboardWrites, 0);

  // Refresh and Reload ask for a server with a forced load of the start page.
  for (const char* action : {"refreshData:", "reloadPage:"}) {
    SCOPED_TRACE(action);
    // Taken before the status page goes up, so the two extra loads are that page and then the
    // start page.
    size_t before = view()->loads.size();
    app->web->loadHTMLString(statusPage(kStartingMessage));
    EXPECT_TRUE(host.sendAction(action));
    ASSERT_TRUE(waitFor([&] { return view()->loads.size() == before + 2 && loadedUrl(); }));
    EXPECT_EQ(pathAndQuery(Url::parse(*loadedUrl())), "/");
    // The attempt must be over before the next action, because a request made during one is
    // dropped.
    ASSERT_TRUE(waitIdle());
  }
  // Refresh started the server and Reload joined it, so two requests leave one start in the log.
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);

  app->web->loadHTMLString(statusPage(kStartingMessage));
  // With no server page to ask, the window closes at once.
  EXPECT_TRUE(host.sendAction("closeTabOrWindow:"));
  EXPECT_TRUE(host.window()->closed);
  EXPECT_TRUE(host.terminated);
}

TEST_F(ShellTest, OnAServerPageCommandsDispatchPageEvents) {
  createApp();
  showServerPage("http://example.com:8080/c/a?x=1#frag");  // any http page counts
  host.sendAction("newConsoleTab:");
  host.sendAction("refreshData:");
  ASSERT_EQ(view()->scripts.size(), 2u);
  EXPECT_EQ(view()->scripts[0].script, "window.dispatchEvent(new CustomEvent('plovex:new-tab'))");
  // No result is wanted from these events, unlike close-tab, whose answer decides whether the
  // window closes.
  EXPECT_FALSE(view()->scripts[0].completion);
  EXPECT_EQ(view()->scripts[1].script, "window.dispatchEvent(new CustomEvent('plovex:refresh'))");
  EXPECT_FALSE(app->isRecovering());

  host.setPasteboardString("old");
  host.sendAction("copyPageUrl:");
  EXPECT_EQ(host.pasteboard, "http://example.com:8080/c/a?x=1#frag");

  host.sendAction("reloadPage:");
  EXPECT_EQ(view()->reloadCount, 1);
  host.sendAction("goBack:");
  host.sendAction("goForward:");
  EXPECT_EQ(view()->backCount, 1);
  EXPECT_EQ(view()->forwardCount, 1);
}

TEST_F(ShellTest, CloseTabClosesTheWindowUnlessThePageCancelledTheEvent) {
  struct Case {
    std::optional<ScriptValue> result;
    bool windowCloses;
  } cases[] = {
      {ScriptValue(true), false},
      {ScriptValue(false), true},
      {std::nullopt, true},                      // the evaluation failed
      {ScriptValue(std::string("true")), true},  // not a Boolean
      {ScriptValue(1.0), true},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    createApp();
    showServerPage("http://127.0.0.1:4810/c/a");
    host.sendAction("closeTabOrWindow:");
    ASSERT_EQ(view()->scripts.size(), 1u);
    // dispatchEvent returns false when a listener cancels the event, so the negated script gives
    // true when the page dealt with the close itself. Only a Boolean true keeps the window open; a
    // failure or another type closes it.
    EXPECT_EQ(view()->scripts[0].script,
              "!window.dispatchEvent(new CustomEvent('plovex:close-tab', { cancelable: true }))");
    std::optional<Error> error;
    if (!c.result) error = Error{"WKErrorDomain", 4, "A JavaScript exception occurred", {}};
    // Plays the engine's part by handing back the result, or the error when there is none.
    view()->scripts[0].completion(c.result, error);
    // The close happens in a later main-queue work item, not inside the callback.
    EXPECT_FALSE(host.window()->closed);
    drainMainQueue();
    EXPECT_EQ(host.window()->closed, c.windowCloses);
  }
}

// ---- Launching

TEST_F(ShellTest, LaunchingShowsTheWindowWithTheStartingPageThenTheServer) {
  // Skips createApp so that the menu, window and web view checked below come from
  // applicationDidFinishLaunching itself.
  app = App::create(settings);
  host.setDelegate(app);
  app->applicationDidFinishLaunching();

  ASSERT_TRUE(host.mainMenu);
  EXPECT_EQ(host.mainMenu->submenus.size(), 6u);
  auto window = host.window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->contentRect, (Rect{0, 0, 1320, 860}));
  EXPECT_EQ(window->styleMask, 15u);
  EXPECT_EQ(window->title(), "Plovex");
  EXPECT_TRUE(window->centred);
  EXPECT_EQ(window->autosaveName, "Plovex");
  EXPECT_FALSE(window->releasedWhenClosed);
  EXPECT_EQ(window->orderedFrontCount, 1);
  EXPECT_EQ(window->contentView, app->web);
  EXPECT_TRUE(view()->configuration.tabFocusesLinks);
  ASSERT_EQ(view()->configuration.messageHandlers.size(), 1u);
  EXPECT_EQ(view()->configuration.messageHandlers[0].first, "plovex");
  EXPECT_TRUE(view()->gestures);
  EXPECT_TRUE(view()->inspectable);
  EXPECT_EQ(view()->lastHtml(), statusPage(kStartingMessage));
  EXPECT_EQ(host.activations, 1);

  // The title follows the page, through the main queue.
  view()->setTitle("A page");
  EXPECT_EQ(window->title(), "Plovex");
  ASSERT_TRUE(waitFor([&] { return window->title() == "A page"; }, 2s));
  // An empty title must not blank the window: the last real one stays.
  view()->setTitle("");
  drainMainQueue();
  EXPECT_EQ(window->title(), "A page");

  // After the login shell, the server is started (in production mode, the fixture) and its
  // start page requested.
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }, 30s));
  EXPECT_EQ(pathAndQuery(Url::parse(*loadedUrl())), "/");
  // The server was started after the capture: it has exactly the captured environment.
  ASSERT_TRUE(app->serve);
  Environment expected = app->env();
  // Guards the comparison below, which would prove little if the captured environment were empty.
  ASSERT_FALSE(expected.empty());
  expected["PLOVEX_ASSETS_DIR"] = *settings.resourcePath;
  expected["PLOVEX_WINDOW_SESSION"] = app->windowSession;
  EXPECT_EQ(environmentOf(app->serve->pid()), expected);
}

}  // namespace
}  // namespace plovex::testing
