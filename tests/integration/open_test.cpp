// Opening database files: the request to the server, the held file, the desktop's events
// and the Open dialog.

#include "harness.h"
#include "open/open_file.h"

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
  size_t connectionPageLoads() {
    size_t n = 0;
    for (const auto& load : view()->loads) {
      const auto* request = std::get_if<WebRequest>(&load);
      n += request && request->url.path().rfind("/c/", 0) == 0;
    }
    return n;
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
  EXPECT_TRUE(app->pendingOpenFile().empty());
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
  EXPECT_TRUE(app->pendingOpenFile().empty());
}

TEST_F(OpenTest, SeveralFilesOpenedWhileTheServerIsDeadEachReachTheNextServerOrGetAnAlert) {
  startServer();
  const std::vector<std::string> files = {"/tmp/a.db", "/tmp/b.db", "/tmp/c.db"};
  ::kill(app->serve->pid(), SIGKILL);
  app->serve->waitUntilExit(5.0);
  for (const auto& file : files) app->openDatabaseFile(file);
  // Every file's connection page, once its reply is in.
  ASSERT_TRUE(waitFor([&] { return connectionPageLoads() == files.size(); }));
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  std::vector<std::string> sent = bodies();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"{ path: '/tmp/a.db' }", "{ path: '/tmp/b.db' }",
                                            "{ path: '/tmp/c.db' }"}));
  EXPECT_EQ(countPrefix(logLines(), "start pid"), 2);
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_TRUE(app->pendingOpenFile().empty());

  // The server dies again and the next one cannot start: each file says so, none is kept.
  Environment failing = serverEnv;
  failing["CONTRACT_EXIT"] = "1";
  app->setEnv(failing);
  ::kill(app->serve->pid(), SIGKILL);
  app->serve->waitUntilExit(5.0);
  app->openDatabaseFile("/tmp/d.db");
  app->openDatabaseFile("/tmp/e.db");
  ASSERT_TRUE(waitFor([&] { return host.alerts.size() == 2; }));
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  std::vector<std::string> texts;
  for (const auto& alert : host.alerts) {
    EXPECT_EQ(alert.messageText, "Cannot Open Database");
    texts.push_back(alert.informativeText);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"/tmp/d.db\n\nPlovex server exited with status 1.",
                                             "/tmp/e.db\n\nPlovex server exited with status 1."}));
  EXPECT_TRUE(app->pendingOpenFile().empty());
  EXPECT_EQ(bodies().size(), files.size());
}

TEST_F(OpenTest, FilesHeldAtLaunchWhenTheServerCannotStartEachGetAnAlert) {
  serverEnv["CONTRACT_EXIT"] = "1";
  createApp();
  app->openDatabaseFile("/tmp/a.db");
  app->openDatabaseFile("/tmp/b.db");
  drainMainQueue();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return host.alerts.size() == 2; }));
  EXPECT_EQ(host.alerts[0].informativeText, "/tmp/a.db\n\nPlovex server exited with status 1.");
  EXPECT_EQ(host.alerts[1].informativeText, "/tmp/b.db\n\nPlovex server exited with status 1.");
  ASSERT_TRUE(errorText());
  EXPECT_EQ(errorText()->rfind("Plovex server exited with status 1.", 0), 0u) << *errorText();
  EXPECT_TRUE(app->pendingOpenFile().empty());

  // A file opened on the error page is not kept for a later page: it asks for a server again.
  app->openDatabaseFile("/tmp/late.db");
  ASSERT_TRUE(waitFor([&] { return host.alerts.size() == 3; }));
  EXPECT_EQ(host.alerts[2].informativeText, "/tmp/late.db\n\nPlovex server exited with status 1.");
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  EXPECT_TRUE(app->pendingOpenFile().empty());
  EXPECT_EQ(countPrefix(logLines(), "start pid"), 2);
}

TEST_F(OpenTest, FilesBeforeTheServerIsKnownAreHeldAndEachIsSentInOrder) {
  createApp();
  // A name that is not UTF-8 reaches the server as the bytes it is.
  app->applicationOpenUrls({Url::fromFilePath("/tmp/caf\xE9.db")});
  app->applicationOpenUrls({Url::fromFilePath("/tmp/first.db"), *Url::parse("https://example.com/x.db"),
                            Url::fromFilePath("/tmp/caf\xC3\xA9 second.db")});
  drainMainQueue();
  const std::vector<std::string> held = {"/tmp/caf\xE9.db", "/tmp/first.db",
                                         "/tmp/caf\xC3\xA9 second.db"};
  EXPECT_EQ(app->pendingOpenFile(), held);

  app->ensureServerRunning(true, "/");
  // The start page is not loaded: the held files' connection pages are.
  ASSERT_TRUE(waitFor([&] { return bodies().size() == held.size() && loadedUrl().has_value(); }));
  EXPECT_EQ(*loadedUrl(), app->origin + "/c/c1");
  EXPECT_TRUE(app->pendingOpenFile().empty());
  // Each sent once (the requests are started in the order the files came, and run at once).
  std::vector<std::string> expected, sent = bodies();
  for (const auto& path : held) expected.push_back(openFileBody(path));
  std::sort(expected.begin(), expected.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, expected);
  // One connection page per file, no start page.
  ASSERT_TRUE(waitFor([&] { return connectionPageLoads() == held.size(); }));
  EXPECT_EQ(view()->loads.size(), held.size());
  EXPECT_TRUE(host.alerts.empty());
}

TEST_F(OpenTest, TheOpenDialogChoosesAnyFileButNoFolder) {
  createApp();
  EXPECT_TRUE(app->applicationOpenFile("/tmp/missing.db"));
  host.openPanelAnswers.push_back({kModalResponseCancel, Url::fromFilePath("/tmp/no.db")});
  host.openPanelAnswers.push_back({kModalResponseOK, Url::fromFilePath("/tmp/yes.db")});
  ASSERT_TRUE(host.sendAction("openDatabaseDialog:"));
  drainMainQueue();
  EXPECT_EQ(app->pendingOpenFile(), std::vector<std::string>{"/tmp/missing.db"});
  ASSERT_TRUE(host.sendAction("openDatabaseDialog:"));
  drainMainQueue();
  EXPECT_EQ(app->pendingOpenFile(), (std::vector<std::string>{"/tmp/missing.db", "/tmp/yes.db"}));
  ASSERT_EQ(host.openPanels.size(), 2u);
  EXPECT_EQ(host.openPanels[0].title, "Open SQLite Database");
  EXPECT_TRUE(host.openPanels[0].canChooseFiles);
  EXPECT_FALSE(host.openPanels[0].canChooseDirectories);
  EXPECT_FALSE(host.openPanels[0].allowsMultipleSelection);
}

}  // namespace
}  // namespace plovex::testing
