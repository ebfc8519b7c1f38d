// Join, ensure-running and shutdown against real contract-server processes.

#include "harness.h"

namespace plovex::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string originText(const std::optional<Url>& url) {
  return url ? originOf(*url) : "";
}

TEST_F(AppTest, StartsTheServerAndOpensTheRequestedPage) {
  createApp();
  app->ensureServerRunning(true, "/c/abc?tab=2");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  auto url = Url::parse(*loadedUrl());
  EXPECT_EQ(url->path(), "/c/abc");
  EXPECT_EQ(url->query(), "tab=2");
  EXPECT_EQ(view()->lastRequest()->timeoutSeconds, 60.0);
  // The origin is recorded and the server saw the page request.
  ASSERT_TRUE(waitFor([&] { return countPrefix(logLines(), "request GET /c/abc?tab=2") == 1; }));
  EXPECT_EQ(app->origin, originText(url));
  EXPECT_TRUE(app->serve && app->serve->isRunning());
  // One server, started once (what it gets as environment is ServerCommand's to prove).
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);
}

TEST_F(AppTest, ALateAnnouncementOpensThePageWithinAboutOnePass) {
  serverEnv["CONTRACT_ANNOUNCE_DELAY_MS"] = "1500";
  settings.startWait = 6.0;
  createApp();
  auto started = Clock::now();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 1500ms + 1s);
}

TEST_F(AppTest, AnnouncementsInColourOrWithAPathOnEitherStream) {
  struct Case {
    const char* stream;
    const char* announce;
    bool opens;
  } cases[] = {
      {"stderr", "ready at %s/", true},
      {"stdout", "(%s)", true},
      // The colour code sticks to the address: the candidate does not parse, and with no
      // server.ason the page never opens.
      {"stdout", "\\e[32m%s\\e[0m", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announce);
    TearDown();
    SetUp();
    serverEnv["CONTRACT_STREAM"] = c.stream;
    serverEnv["CONTRACT_ANNOUNCE"] = c.announce;
    serverEnv["CONTRACT_ASON"] = "0";
    settings.startWait = 2.0;
    createApp();
    app->ensureServerRunning(true, "/x");
    ASSERT_TRUE(waitIdle());
    drainMainQueue();
    if (c.opens) {
      ASSERT_TRUE(loadedUrl());
      EXPECT_EQ(Url::parse(*loadedUrl())->path(), "/x");
    } else {
      EXPECT_FALSE(loadedUrl());
      ASSERT_TRUE(errorText());
      EXPECT_EQ(errorText()->rfind("Plovex did not start within 2 s.", 0), 0u) << *errorText();
    }
  }
}

TEST_F(AppTest, AnExitWithStatusOneIsReportedWithTheServerOutput) {
  serverEnv["CONTRACT_EXIT"] = "1";
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }));
  EXPECT_EQ(errorText()->rfind("Plovex server exited with status 1.", 0), 0u) << *errorText();
  EXPECT_EQ(*errorText(),
            "Plovex server exited with status 1.\n\nplovex serve:\n"
            "contract_server: exiting with status 1")
      << *errorText();
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);  // no restart after a failure
}

TEST_F(AppTest, TwoCleanExitsMakeExactlyOneRestart) {
  serverEnv["CONTRACT_EXIT"] = "0";
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }));
  EXPECT_EQ(errorText()->rfind("Plovex server exited with status 0.", 0), 0u) << *errorText();
  EXPECT_EQ(countPrefix(logLines(), "start "), 2);
}

TEST_F(AppTest, ACleanExitAdoptsTheServerNamedInServerAson) {
  // Another server for the data folder, not yet named in server.ason.
  ExternalServer other(dataDir, root / "other.log", {{"CONTRACT_ASON", "0"}});
  auto otherAddress = other.waitForAddress();
  ASSERT_TRUE(otherAddress);

  // Ours announces an address nobody answers at (so server.ason is not read while it is
  // in the output) and exits cleanly after a while.
  serverEnv["CONTRACT_ANNOUNCE"] = "Listening on http://127.0.0.1:1";
  serverEnv["CONTRACT_ASON"] = "0";
  serverEnv["CONTRACT_EXIT_AFTER_MS"] = "1500";
  settings.startWait = 8.0;
  createApp();
  app->ensureServerRunning(true, "/c/x");
  ASSERT_TRUE(waitFor([&] { return countPrefix(logLines(), "start ") == 1; }));
  // server.ason may be read before the announcement reaches the output; name the other server
  // only once the output holds an address.
  ASSERT_TRUE(waitFor([&] {
    return app->serveOutput->text().find("Listening on http://127.0.0.1:1\n") != std::string::npos;
  }));
  {
    std::ofstream ason(dataDir / "server.ason.tmp");
    ason << "{ url: '" << otherAddress->absoluteString() << "' }\n";
  }
  fs::rename(dataDir / "server.ason.tmp", dataDir / "server.ason");

  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  // Only after the exit: while the output held an address, server.ason was not read.
  EXPECT_EQ(countPrefix(logLines(), "exit 0"), 1);
  EXPECT_EQ(originText(Url::parse(*loadedUrl())), originOf(*otherAddress));
  EXPECT_EQ(Url::parse(*loadedUrl())->path(), "/c/x");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);  // no restart
}

TEST_F(AppTest, ALaunchFailureTimesOutAfterFifteenSecondsWithTheLaunchError) {
  settings.bundledServer.reset();  // development: bun does not exist
  settings.startWait = 15.0;
  createApp();
  auto started = Clock::now();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }, 25s));
  auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 15s);
  EXPECT_LT(elapsed, 18s);
  const std::string expected = "Plovex did not start within 15 s.\n\nplovex serve:\ncannot start " +
                               settings.bun + ": Error Domain=posix Code=2 ";
  EXPECT_EQ(errorText()->rfind(expected, 0), 0u) << *errorText();
  EXPECT_FALSE(app->serve);
}

TEST_F(AppTest, AServerThatHangsAfterAnnouncingTimesOut) {
  serverEnv["CONTRACT_HANG"] = "1";
  settings.startWait = 2.0;
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }));
  EXPECT_EQ(errorText()->rfind("Plovex did not start within 2 s.", 0), 0u) << *errorText();
  EXPECT_TRUE(app->serve->isRunning());
}

TEST_F(AppTest, HealthOtherThan200IsNotAServer) {
  for (const char* health : {"204", "503"}) {
    SCOPED_TRACE(health);
    TearDown();
    SetUp();
    serverEnv["CONTRACT_HEALTH"] = health;
    settings.startWait = 1.5;
    createApp();
    app->ensureServerRunning(true, "/");
    ASSERT_TRUE(waitFor([&] { return errorText().has_value(); }));
    EXPECT_EQ(errorText()->rfind("Plovex did not start within 1 s.", 0), 0u) << *errorText();
    EXPECT_FALSE(loadedUrl());
  }
}

TEST_F(AppTest, TheFastPathAdoptsALiveServerAndStartsNothing) {
  ExternalServer other(dataDir, root / "other.log");
  auto otherAddress = other.waitForAddress();
  ASSERT_TRUE(otherAddress);
  ASSERT_TRUE(waitFor([&] { return readServerAsonUrl(dataDir.string()).has_value(); }, 5s));
  createApp();
  app->ensureServerRunning(true, "/c/y");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  EXPECT_EQ(originText(Url::parse(*loadedUrl())), originOf(*otherAddress));
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(app->serve);
  EXPECT_FALSE(fs::exists(log));  // the App's own server never started
}

TEST_F(AppTest, TwoQuickRequestsMakeOneAttemptAndALaterOneIsHandled) {
  serverEnv["CONTRACT_ANNOUNCE_DELAY_MS"] = "300";
  createApp();
  app->ensureServerRunning(true, "/first");
  app->ensureServerRunning(true, "/second");  // dropped
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  EXPECT_EQ(Url::parse(*loadedUrl())->path(), "/first");
  EXPECT_EQ(view()->loads.size(), 1u);
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);

  app->ensureServerRunning(true, "/third");
  ASSERT_TRUE(waitFor([&] { return Url::parse(*loadedUrl())->path() == "/third"; }));
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);  // adopted through server.ason
}

TEST_F(AppTest, AServerStillRunningIsJoinedNotStartedAgain) {
  serverEnv["CONTRACT_ASON"] = "0";  // the fast path finds nothing
  createApp();
  app->ensureServerRunning(true, "/a");
  ASSERT_TRUE(waitFor([&] { return loadedUrl() && Url::parse(*loadedUrl())->path() == "/a"; }));
  ASSERT_TRUE(waitIdle());
  app->ensureServerRunning(true, "/b");
  ASSERT_TRUE(waitFor([&] { return Url::parse(*loadedUrl())->path() == "/b"; }));
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);
}

TEST_F(AppTest, AQuitDuringAnAttemptStartsNoServerAfterwards) {
  // Ours announces an address nobody answers at, so the attempt is still waiting when the app
  // quits; the server's exit on our SIGTERM must not be taken for a clean exit to restart after.
  serverEnv["CONTRACT_ANNOUNCE"] = "Listening on http://127.0.0.1:1";
  serverEnv["CONTRACT_ASON"] = "0";
  settings.startWait = 4.0;
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return countPrefix(logLines(), "start ") == 1; }));
  ASSERT_TRUE(waitFor([&] { return app->serve != nullptr; }));
  app->applicationWillTerminate();
  EXPECT_FALSE(app->serve->isRunning());
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  EXPECT_EQ(countPrefix(logLines(), "start "), 1);
  app->ensureServerRunning(true, "/");  // nothing more once quitting
  EXPECT_FALSE(app->isRecovering());
}

TEST_F(AppTest, AReloadIsSkippedForTheServerAlreadyShownUnlessForced) {
  createApp();
  app->ensureServerRunning(true, "/c/a");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  ASSERT_TRUE(waitFor([&] { return !app->origin.empty(); }));
  ASSERT_TRUE(waitIdle());
  view()->finishLoad("Fixture /c/a");

  // The same server, not forced: nothing is loaded.
  app->ensureServerRunning(false, std::nullopt);
  ASSERT_TRUE(waitIdle());
  drainMainQueue();
  EXPECT_EQ(view()->loads.size(), 1u);

  // Forced: the page is loaded again.
  app->ensureServerRunning(true, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return view()->loads.size() == 2u; }));
  EXPECT_EQ(Url::parse(*loadedUrl())->path(), "/c/a");
}

TEST_F(AppTest, AServerOnANewPortReopensThePageShownAtTheNewOrigin) {
  createApp();
  app->ensureServerRunning(true, "/c/a?sort=name");
  ASSERT_TRUE(waitFor([&] { return view()->title() == "Fixture /c/a?sort=name"; }));
  ASSERT_TRUE(waitIdle());
  std::string firstOrigin = originText(Url::parse(*loadedUrl()));

  // The server dies; a request without a path reopens the page shown at the new origin.
  ::kill(app->serve->pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !app->serve->isRunning(); }));
  app->ensureServerRunning(false, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return view()->loads.size() == 2u; }));
  auto reopened = Url::parse(*loadedUrl());
  EXPECT_NE(originText(reopened), firstOrigin);
  EXPECT_EQ(pathAndQuery(reopened), "/c/a?sort=name");
}

TEST_F(AppTest, QuitStopsTheServerItStartedAndWaitsForIt) {
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  ASSERT_TRUE(waitIdle());
  auto started = Clock::now();
  app->applicationWillTerminate();
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_FALSE(app->serve->isRunning());
  EXPECT_EQ(countPrefix(logLines(), "signal TERM"), 1);
}

TEST_F(AppTest, QuitGivesUpAfterFiveSecondsOnAServerThatIgnoresTheSignal) {
  serverEnv["CONTRACT_IGNORE_TERM"] = "1";
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  ASSERT_TRUE(waitIdle());
  auto started = Clock::now();
  app->applicationWillTerminate();
  auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 7s);
  EXPECT_TRUE(app->serve->isRunning());
  EXPECT_TRUE(waitFor([&] { return countPrefix(logLines(), "signal TERM") == 1; }, 2s));
}

TEST_F(AppTest, QuitLeavesAnAdoptedServerRunning) {
  ExternalServer other(dataDir, root / "other.log");
  ASSERT_TRUE(other.waitForAddress());
  ASSERT_TRUE(waitFor([&] { return readServerAsonUrl(dataDir.string()).has_value(); }, 5s));
  createApp();
  app->ensureServerRunning(true, "/");
  ASSERT_TRUE(waitFor([&] { return loadedUrl().has_value(); }));
  ASSERT_TRUE(waitIdle());
  app->applicationWillTerminate();
  EXPECT_TRUE(other.process().isRunning());
  EXPECT_EQ(countPrefix(readLines(root / "other.log"), "signal TERM"), 0);
}

}  // namespace
}  // namespace plovex::testing
