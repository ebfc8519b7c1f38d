// The command-line tool installer and the About panel.

#include "harness.h"

namespace plovex::testing {
namespace {

// Drives the App's command-line tool installation and its About panel on the headless backend,
// then checks the alerts and panels the host recorded and the link left on disk. Each test
// prepares files, settings or PATH under a temporary root first, because creating the App hands it
// the settings and environment. Tests that loop over cases rebuild the whole fixture on each pass,
// so each case starts with an empty home folder and a fresh host.
class InstallerTest : public AppTest {
 protected:
  fs::path link() { return root / ".local/bin/plovex"; }
  void install(const std::string& path) {
    Environment env = serverEnv;
    // Must be set before createApp(), which passes serverEnv to the App.
    env["PATH"] = path;
    serverEnv = env;
    createApp();
    app->installCli();
  }
};

TEST_F(InstallerTest, LinksTheToolAndTellsWhetherTheFolderIsOnThePath) {
  // FOLDER stands for the link folder's absolute path.
  struct Case {
    std::string path;
    bool onPath;
  } cases[] = {
      {"/usr/bin:FOLDER", true},
      {"FOLDER/:/usr/bin", false},  // a trailing slash does not count
      {"~/.local/bin:/usr/bin", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The framework has already run SetUp once, so the first pass discards an unused fixture, and
    // the framework tears down the last one. Without the new host, alerts would add up and the
    // size check below would fail on the second case.
    TearDown();
    SetUp();
    std::string path = c.path;
    // Done after SetUp because root changes on each pass: "/usr/bin:FOLDER" becomes "/usr/bin:"
    // plus root plus "/.local/bin".
    if (auto at = path.find("FOLDER"); at != std::string::npos) {
      path.replace(at, 6, (root / ".local/bin").string());
    }
    install(path);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].messageText, "Installed 'plovex' CLI");
    EXPECT_EQ(host.alerts[0].style, AlertStyle::Warning);  // left at the default
    std::string expected = "Linked ~/.local/bin/plovex -> " + *settings.bundledServer +
                           (c.onPath ? "\n\nRun 'plovex ./app.db' from any terminal."
                                     : "\n\nAdd ~/.local/bin to your PATH to run 'plovex ./app.db' "
                                       "from any terminal.");
    EXPECT_EQ(host.alerts[0].informativeText, expected);
    EXPECT_EQ(fs::read_symlink(link()), *settings.bundledServer);
  }
}

TEST_F(InstallerTest, ReplacesALinkOrFileAlreadyThere) {
  for (bool dangling : {true, false}) {
    TearDown();
    SetUp();
    fs::create_directories(link().parent_path());
    if (dangling) {
      // The target is never created, so an existence check that follows links would miss this
      // link.
      fs::create_symlink(root / "gone/plovex-server", link());
    } else {
      std::ofstream(link()) << "old";
    }
    install("/usr/bin");
    // read_symlink fails on a regular file, so this also proves the old file was replaced.
    EXPECT_EQ(fs::read_symlink(link()), *settings.bundledServer);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].messageText, "Installed 'plovex' CLI");
  }
}

TEST_F(InstallerTest, AFolderThatCannotBeMadeIsReportedAndNoLinkIsMade) {
  std::ofstream(root / ".local") << "a file, not a folder";
  install("/usr/bin");
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].messageText, "CLI Install Failed");
  EXPECT_EQ(host.alerts[0].style, AlertStyle::Warning);
  EXPECT_FALSE(host.alerts[0].informativeText.empty());
  // symlink_status does not follow the link, so even a dangling one would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
}

TEST_F(InstallerTest, DoesNothingWithoutABundledServer) {
  settings.bundledServer.reset();
  install("/usr/bin");
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_FALSE(fs::exists(root / ".local"));
}

TEST_F(AppTest, TheAboutPanelCreditsTheServerOriginOfAServerPage) {
  struct Case {
    std::optional<const char*> page;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:4810/c/abc?tab=2#x", "http://127.0.0.1:4810"},
      {"http://localhost/c/abc", std::nullopt},  // no explicit port
      {"about:blank", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.value_or("(none)"));
    TearDown();
    SetUp();
    createApp();
    // createApp() turned loads on; the page only needs to be recorded, with no server contacted.
    view()->setPerformsNetworkLoads(false);
    if (c.page) app->web->loadRequest(WebRequest{*Url::parse(*c.page)});
    app->showAbout();
    ASSERT_EQ(host.aboutPanels.size(), 1u);
    EXPECT_EQ(host.activations, 1);
    const auto& credits = host.aboutPanels[0].credits;
    if (!c.origin) {
      EXPECT_FALSE(credits);
      continue;
    }
    ASSERT_TRUE(credits);
    ASSERT_EQ(credits->size(), 2u);
    EXPECT_EQ((*credits)[0].text, "Web URL\n");
    EXPECT_EQ((*credits)[0].fontSize, 11);
    EXPECT_FALSE((*credits)[0].link);
    EXPECT_EQ((*credits)[1].text, *c.origin);
    EXPECT_EQ((*credits)[1].link, *c.origin);
  }
}

}  // namespace
}  // namespace plovex::testing
