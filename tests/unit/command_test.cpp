/*
 * Launches a recording program in place of the real server and compares what it reports about
 * itself with what the app's settings ask for. The production and development helpers build
 * settings from temporary folders, App::create takes them, and startServe launches the process.
 * The program leaves its arguments, working folder, environment and descriptors in record.txt,
 * which is parsed into a Record once it has exited. The later tests cover a task that is built but
 * not launched, a server that keeps running, and launches that fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/launch_settings.h"
#include "platform/dispatch.h"
#include "shell/app.h"
#include "temp_folder.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kRecorder = PLOVEX_FIXTURE_DIR "/record_process";

// What the record_process fixture wrote about itself.
struct Record {
  Args arguments;  // argv[0] included
  std::string cwd;
  Environment environment;
  // Kept in the order of the record's lines, which matters because the descriptor test compares
  // whole vectors.
  std::vector<int> descriptors;
};

// Reads each backslash together with the character after it, so an escaped backslash followed by n
// gives a backslash and an n, not a newline. Characters other than n and r stand for themselves,
// and a lone backslash at the end is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each line is a kind, a space and an escaped value. The split is at the first space, so "arg a b"
// gives the value "a b". Unescaping comes after the text is cut into lines, so a newline inside a
// value does not break its line in two. Lines of other kinds are skipped.
Record parseRecord(const std::string& text) {
  Record record;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string value = unescape(line.substr(space + 1));
    if (kind == "arg") {
      record.arguments.push_back(value);
    } else if (kind == "cwd") {
      record.cwd = value;
    } else if (kind == "env") {
      // The first equals sign ends the name, so A=b=c gives A the value b=c.
      const auto equals = value.find('=');
      record.environment[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (kind == "fd") {
      record.descriptors.push_back(std::stoi(value));
    }
  }
  return record;
}

// Resolves symbolic links, so two spellings of one folder compare equal. It throws if the path
// does not exist.
std::string canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

class ServerCommand : public ::testing::Test {
 protected:
  // The test's thread takes the main queue's part before a test creates its App.
  void SetUp() override { mainQueue().bindToCurrentThread(); }

  // A package whose plovex-server is the recording fixture.
  LaunchSettings production(const Args& arguments, bool withResourceFolder = true) {
    package.makeFolder("Contents/MacOS");
    // Throws if the link already exists, so a test can call this helper once only.
    std::filesystem::create_symlink(kRecorder, package / "Contents/MacOS/plovex-server");
    // The bun path leads nowhere, so a production launch that fell back to bun would fail instead
    // of passing unnoticed.
    const InfoDictionary info = {{"PlovexCheckout", std::string(checkout.path())},
                                 {"PlovexBun", std::string("/no/such/bun")}};
    Package pkg{package.path(), info, std::nullopt};
    // The name has a space and differs from Contents/Resources, so the tests can tell a given
    // resource folder from the default one.
    if (withResourceFolder) pkg.resourcePath = package.makeFolder("Resources elsewhere");
    LaunchSettings settings = computeLaunchSettings(pkg, home.path());
    // Replaces the source of the arguments, so the test runner's own command line plays no part.
    // The list is copied into the lambda, which outlives this call.
    settings.arguments = [arguments] { return arguments; };
    return settings;
  }

  // No packaged server: bun is the recording fixture, run in the checkout.
  LaunchSettings development(const Args& arguments) {
    // The script is never created in the checkout: the recorder only receives its path as an
    // argument.
    const InfoDictionary info = {{"PlovexCheckout", std::string(checkout.path())},
                                 {"PlovexBun", kRecorder}};
    LaunchSettings settings =
        computeLaunchSettings(Package{package.path(), info, std::nullopt}, home.path());
    settings.arguments = [arguments] { return arguments; };
    return settings;
  }

  // Starts the server and waits for the fixture to have written its record into folder.
  Record startAndRecord(App& app, const std::string& folder) {
    // The folder must be the one the fixture writes to: the data folder if --data is passed,
    // otherwise the server's working folder. The record is read after the exit, when it is
    // complete.
    app.startServe();
    EXPECT_NE(app.serve, nullptr) << app.serveOutput->text();
    if (!app.serve) return {};
    EXPECT_TRUE(app.serve->waitUntilExit(10.0));
    EXPECT_EQ(app.serve->terminationStatus(), 0);
    return parseRecord(testing::readFile(folder + "/record.txt"));
  }

  testing::TempFolder home;
  testing::TempFolder package;
  testing::TempFolder checkout;
  testing::TempFolder data;
};

TEST_F(ServerCommand, ProductionWithoutDataRunsServeInTheHomeFolder) {
  auto app = App::create(production({"/app/Plovex"}));
  const Record r = startAndRecord(*app, home.path());
  EXPECT_EQ(Args(r.arguments.begin() + 1, r.arguments.end()), Args{"serve"});
  EXPECT_EQ(canonical(r.cwd), canonical(home.path()));
  // Compares the whole map, so a variable leaking in from the test process would fail here.
  EXPECT_EQ(r.environment, (Environment{{"PLOVEX_ASSETS_DIR", package / "Resources elsewhere"},
                                        {"PLOVEX_WINDOW_SESSION", app->windowSession}}));
}

TEST_F(ServerCommand, ProductionPassesTheDataFolderOn) {
  // Only the first --data counts: "-x" and the second folder "/2" must not reach the server. The
  // working folder stays home even though the record goes to the data folder.
  auto app = App::create(production({"/app/Plovex", "-x", "--data", data.path(), "--data", "/2"}));
  const Record r = startAndRecord(*app, data.path());
  EXPECT_EQ(Args(r.arguments.begin() + 1, r.arguments.end()),
            (Args{"serve", "--data", data.path()}));
  EXPECT_EQ(canonical(r.cwd), canonical(home.path()));
}

TEST_F(ServerCommand, ProductionWithoutResourceFolderUsesThePackageContents) {
  auto app = App::create(production({"/app/Plovex"}, /*withResourceFolder=*/false));
  const Record r = startAndRecord(*app, home.path());
  // The path is derived from the package alone; no such folder exists in this test.
  EXPECT_EQ(r.environment.at("PLOVEX_ASSETS_DIR"), package.path() + "/Contents/Resources");
}

TEST_F(ServerCommand, ProductionGivesExactlyTheCapturedEnvironmentWithAssetsOverwritten) {
  auto app = App::create(production({"/app/Plovex"}));
  // The stale assets folder must be replaced, while PATH and LANG pass through and the window
  // session is added.
  app->setEnv({{"PATH", "/login/bin"}, {"PLOVEX_ASSETS_DIR", "/stale"}, {"LANG", "C.UTF-8"}});
  const Record r = startAndRecord(*app, home.path());
  EXPECT_EQ(r.environment, (Environment{{"PATH", "/login/bin"},
                                        {"PLOVEX_ASSETS_DIR", package / "Resources elsewhere"},
                                        {"PLOVEX_WINDOW_SESSION", app->windowSession},
                                        {"LANG", "C.UTF-8"}}));
}

TEST_F(ServerCommand, DevelopmentRunsTheCheckoutScriptWithBunInTheCheckout) {
  auto app = App::create(development({"/app/Plovex", "--data", data.path()}));
  const Record r = startAndRecord(*app, data.path());
  EXPECT_EQ(Args(r.arguments.begin() + 1, r.arguments.end()),
            (Args{checkout.path() + "/server/index.ts", "serve", "--data", data.path()}));
  EXPECT_EQ(canonical(r.cwd), canonical(checkout.path()));
  // Development adds neither the assets folder nor the window session. The first entry is read for
  // the message only when the check fails, so there is one to read.
  EXPECT_TRUE(r.environment.empty()) << r.environment.begin()->first;
}

TEST_F(ServerCommand, DevelopmentPassesTheEnvironmentOnUnchanged) {
  auto app = App::create(development({"/app/Plovex"}));
  const Environment env = {{"PLOVEX_ASSETS_DIR", "/mine"}, {"HOME", "/login/home"}, {"", "x"}};
  app->setEnv(env);
  const Record r = startAndRecord(*app, checkout.path());
  EXPECT_EQ(Args(r.arguments.begin() + 1, r.arguments.end()),
            (Args{checkout.path() + "/server/index.ts", "serve"}));
  EXPECT_EQ(r.environment, env);
}

TEST_F(ServerCommand, PlovexBuildsWithoutLaunching) {
  auto app = App::create(development({"/app/Plovex"}));
  // The script path goes in front of the given arguments, and "serve" is not added.
  auto task = app->plovex({"open", "/a.db"});
  EXPECT_EQ(task->executable(), kRecorder);
  EXPECT_EQ(task->arguments(), (Args{checkout.path() + "/server/index.ts", "open", "/a.db"}));
  EXPECT_EQ(task->workingDirectory(), checkout.path());
  EXPECT_EQ(task->environment(), Environment{});
  EXPECT_FALSE(task->isRunning());
}

TEST_F(ServerCommand, NoDescriptorOfOursIsOpenInTheServer) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be lost among the standard streams that the server is expected to have.
  ASSERT_GE(leaky, 3);
  auto app = App::create(production({"/app/Plovex"}));
  const Record r = startAndRecord(*app, home.path());
  ::close(leaky);
  EXPECT_EQ(r.descriptors, (std::vector<int>{0, 1, 2}));
}

TEST_F(ServerCommand, ServeHoldsTheRunningServerAndOutputGoesToTheTail) {
  auto app = App::create(development({"/app/Plovex"}));
  // Keeps the fixture alive after it has written its record, so the test can see a running server.
  app->setEnv({{"RECORD_STAY", "1"}});
  app->serveOutput->append("output of an earlier server\n");
  app->startServe();
  ASSERT_NE(app->serve, nullptr);
  EXPECT_EQ(app->serveOutput->text(), "");
  // Waits for the record, since this server does not exit by itself. Once the file exists, the
  // process is known to have got as far as running the fixture.
  ASSERT_TRUE(runUntil([&] { return testing::fileExists(checkout / "record.txt"); }, 10s));
  EXPECT_TRUE(app->serve->isRunning());
  app->serve->terminate();
  EXPECT_TRUE(app->serve->waitUntilExit(10.0));
}

TEST_F(ServerCommand, MissingBunLeavesOneLineAndKeepsTheEarlierServe) {
  auto app = App::create(development({"/app/Plovex"}));
  app->startServe();
  ASSERT_NE(app->serve, nullptr);
  const auto earlier = app->serve;
  ASSERT_TRUE(earlier->waitUntilExit(10.0));

  LaunchSettings broken = development({"/app/Plovex"});
  broken.bun = home / "no/bun";
  auto other = App::create(broken);
  // Gives the second app a finished server, to show that a failed start does not replace or clear
  // it.
  other->serve = earlier;
  other->serveOutput->append("output of an earlier server\n");
  other->startServe();

  EXPECT_EQ(other->serve, earlier);
  const std::string text = other->serveOutput->text();
  const std::string start = "cannot start " + home / "no/bun" + ": ";
  // The message starts at position 0 and, as checked below, holds a single newline, so the earlier
  // output is gone.
  EXPECT_EQ(text.substr(0, start.size()), start) << text;
  EXPECT_NE(text.find("Error Domain="), std::string::npos) << text;
  EXPECT_NE(text.find("Code="), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.back(), '\n');
}

// The iterator's own descriptor is counted too. It adds one to each count, so comparisons between
// counts still hold.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST_F(ServerCommand, FailedLaunchesLeaveNoDescriptorBehind) {
  LaunchSettings broken = development({"/app/Plovex"});
  broken.bun = home / "no/bun";
  auto app = App::create(broken);
  app->startServe();  // the first launch may set up what every later one shares
  const std::size_t before = openDescriptorCount();
  for (int i = 0; i < 5; ++i) app->startServe();
  // Descriptors may be closed shortly after startServe returns, hence the polling. The count may
  // also fall below the baseline if the first launch was still closing its own.
  EXPECT_TRUE(runUntil([&] { return openDescriptorCount() <= before; }, 5s))
      << openDescriptorCount() - before << " more descriptors open";
}

}  // namespace
}  // namespace plovex
