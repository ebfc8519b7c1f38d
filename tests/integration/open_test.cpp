// Opening database files: the request to the server, the held file, the desktop's events
// and the Open dialog.

#include "harness.h"

namespace plovex::testing {
namespace {

class OpenTest : public AppTest {
 protected:
  // Starts the App's server and waits for its start page.
  void startServer() {
    createApp();
    app->ensureServerRunning(true, "/");
    ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value() && !app->origin.empty(); }));
    ASSERT_TRUE(waitIdle());
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> found;
    for (auto& line : logLines()) {
      if (line.rfind("body ", 0) == 0) found.push_back(unescapeLog(line.substr(5)));
    }
    return found;
  }
};

TEST_F(OpenTest, AnOpenedFileShowsItsConnectionPage) {
  serverEnv["CONTRACT_OPEN_REPLY"] = "{ id: 'my db?x' }";
  startServer();
  int fronts = host.window()->orderedFrontCount;
  app->openDatabaseFile("/tmp/it's a\\b.db");
  ASSERT_TRUE(waitFor([&] { return loadedUrl() && loadedUrl()->find("/c/") != std::string::npos; }));
  EXPECT_EQ(*loadedUrl(), app->origin + "/c/my%20db%3Fx");
  ASSERT_TRUE(waitFor([&] { return host.window()->orderedFrontCount == fronts + 1; }, 2s));
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_NE(bodies()[0].find("/tmp/it\\'s a\\\\b.db"), std::string::npos) << bodies()[0];
  EXPECT_TRUE(host.alerts.empty());
}

TEST_F(OpenTest, ARefusalIsShownInAnAlertAndLeavesThePage) {
  struct Case {
    const char* status;
    const char* reply;
    const char* reason;
  } cases[] = {
      {"404", "{ error: 'not a SQLite database' }", "not a SQLite database"},
      {"500", "{ id: 'c1' }", "Could not open database file."},  // the status is tested first
      {"200", "{\"id\": \"c1\"}", "Could not open database file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TearDown();
    SetUp();
    serverEnv["CONTRACT_OPEN_STATUS"] = c.status;
    serverEnv["CONTRACT_OPEN_REPLY"] = c.reply;
    startServer();
    size_t loads = view()->loads.size();
    app->openDatabaseFile("/tmp/x.db");
    ASSERT_TRUE(waitFor([&] { return !host.alerts.empty(); }));
    EXPECT_EQ(host.alerts[0].messageText, "Cannot Open Database");
    EXPECT_EQ(host.alerts[0].informativeText, std::string("/tmp/x.db\n\n") + c.reason);
    EXPECT_EQ(host.alerts[0].style, AlertStyle::Warning);
    EXPECT_EQ(view()->loads.size(), loads);
    EXPECT_EQ(countPrefix(logLines(), "start pid"), 1);  // a live server's answer: no restart
  }
}

TEST_F(OpenTest, TheRealServersRefusalReachesTheAlertWholeForANameWithAQuote) {
  // The package's own plovex-server in place of the fixture.
  fs::remove(package / "Contents/MacOS/plovex-server");
  fs::create_symlink(std::string(PLOVEX_PACKAGE_DIR) + "/Contents/MacOS/plovex-server",
                     package / "Contents/MacOS/plovex-server");
  startServer();
  std::ofstream(root / "it's notes.txt") << "not a database";
  // The reason names the file, escaped by the server and read back whole.
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {root / "it's gone.db", "no such file: " + (root / "it's gone.db").string()},
      {root / "it's notes.txt", "not a SQLite database: " + (root / "it's notes.txt").string()},
      {root / "a\\'b\\c.db", "no such file: " + (root / "a\\'b\\c.db").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    host.alerts.clear();
    app->openDatabaseFile(c.path.string());
    ASSERT_TRUE(waitFor([&] { return !host.alerts.empty(); }));
    EXPECT_EQ(host.alerts[0].messageText, "Cannot Open Database");
    EXPECT_EQ(host.alerts[0].informativeText, c.path.string() + "\n\n" + c.reason);
  }
}

TEST_F(OpenTest, AFileOpenedWhileTheServerIsDeadIsSentToTheServerThatReplacesIt) {
  startServer();
  const std::string firstOrigin = app->origin;
  ::kill(app->serve->pid(), SIGKILL);
  app->serve->waitUntilExit(5.0);
  app->openDatabaseFile("/tmp/x.db");
  ASSERT_TRUE(waitFor([&] { return loadedUrl() && loadedUrl()->find("/c/c1") != std::string::npos; }));
  EXPECT_NE(app->origin, firstOrigin);
  EXPECT_EQ(*loadedUrl(), app->origin + "/c/c1");
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_FALSE(app->pendingOpenFile());
  // The second server got the file; the first one was dead before it could.
  std::vector<std::string> lines = logLines();
  auto second = std::find_if(lines.begin() + 1, lines.end(),
                             [](const std::string& l) { return l.rfind("start pid", 0) == 0; });
  ASSERT_NE(second, lines.end());
  EXPECT_EQ(countPrefix({lines.begin(), second}, "body "), 0);
  EXPECT_EQ(countPrefix({second, lines.end()}, "content-type text/plain; charset=utf-8"), 1);
  EXPECT_EQ(bodies(), std::vector<std::string>{"{ path: '/tmp/x.db' }"});
}

TEST_F(OpenTest, AServerThatDiesOnTheFileTwiceGivesTheTransportErrorOnce) {
  // Each server exits when the file reaches it: the file is sent again once, to the server
  // that replaced the first, and then reported, not sent on and on.
  serverEnv["CONTRACT_OPEN_EXIT"] = "1";
  startServer();
  app->openDatabaseFile("/tmp/x.db");
  ASSERT_TRUE(waitFor([&] { return !host.alerts.empty(); }));
  EXPECT_EQ(host.alerts[0].messageText, "Cannot Open Database");
  EXPECT_EQ(host.alerts[0].informativeText, "/tmp/x.db\n\nThe network connection was lost.");
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  EXPECT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(bodies().size(), 2u);
  EXPECT_EQ(countPrefix(logLines(), "start pid"), 2);
  EXPECT_FALSE(app->pendingOpenFile());
}

TEST_F(OpenTest, FilesBeforeTheServerIsKnownAreHeldAndOnlyTheLastIsSent) {
  createApp();
  // A name that is not UTF-8 reaches the server as the bytes it is.
  app->applicationOpenUrls({Url::fromFilePath("/tmp/caf\xE9.db")});
  drainMainQueue();
  EXPECT_EQ(app->pendingOpenFile(), "/tmp/caf\xE9.db");

  app->applicationOpenUrls({Url::fromFilePath("/tmp/first.db"), *Url::parse("https://example.com/x.db"),
                            Url::fromFilePath("/tmp/caf\xC3\xA9 second.db")});
  drainMainQueue();
  EXPECT_EQ(app->pendingOpenFile(), "/tmp/caf\xC3\xA9 second.db");

  app->ensureServerRunning(true, "/");
  // The start page is not loaded: the held file's connection page is.
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  EXPECT_EQ(*loadedUrl(), app->origin + "/c/c1");
  EXPECT_FALSE(app->pendingOpenFile());
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_NE(bodies()[0].find("caf\xC3\xA9 second.db"), std::string::npos) << bodies()[0];
}

TEST_F(OpenTest, TheOpenDialogChoosesAnyFileButNoFolder) {
  createApp();
  EXPECT_TRUE(app->applicationOpenFile("/tmp/missing.db"));
  host.openPanelAnswers.push_back({kModalResponseCancel, Url::fromFilePath("/tmp/no.db")});
  host.openPanelAnswers.push_back({kModalResponseOK, Url::fromFilePath("/tmp/yes.db")});
  ASSERT_TRUE(host.sendAction("openDatabaseDialog:"));
  drainMainQueue();
  EXPECT_EQ(app->pendingOpenFile(), "/tmp/missing.db");
  ASSERT_TRUE(host.sendAction("openDatabaseDialog:"));
  drainMainQueue();
  EXPECT_EQ(app->pendingOpenFile(), "/tmp/yes.db");
  ASSERT_EQ(host.openPanels.size(), 2u);
  EXPECT_EQ(host.openPanels[0].title, "Open SQLite Database");
  EXPECT_TRUE(host.openPanels[0].canChooseFiles);
  EXPECT_FALSE(host.openPanels[0].canChooseDirectories);
  EXPECT_FALSE(host.openPanels[0].allowsMultipleSelection);
}

}  // namespace
}  // namespace plovex::testing
