// The contract-server fixture that the integration and desktop suites start as the server:
// its announcement, server.ason, health answers, log and signal handling.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "platform/dispatch.h"
#include "platform/http.h"
#include "platform/process.h"
#include "server/discovery.h"
#include "server/tail.h"
#include "temp_folder.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;

// Runs one fixture process per test in temporary folders. A test calls start with CONTRACT_
// variables that choose the behaviour, usually waits for the announced address, then checks
// answers, the log and server.ason.
class ContractServer : public ::testing::Test {
 protected:
  void SetUp() override { mainQueue().bindToCurrentThread(); }
  void TearDown() override {
    // SIGKILL also ends a server told to ignore TERM. Waiting for the exit keeps the process from
    // outliving the temporary folders, which are removed after TearDown.
    if (task && task->isRunning()) {
      ::kill(task->pid(), SIGKILL);
      task->waitUntilExit(10.0);
    }
  }

  void start(Environment env, std::vector<std::string> args = {}) {
    // These two override whatever the test passed. A temporary HOME keeps the default data folder
    // out of the user's own.
    env["HOME"] = home.path();
    env["CONTRACT_LOG"] = log();
    task = Process::create();
    task->setExecutable(PLOVEX_FIXTURE_DIR "/contract_server");
    // An empty list stands for the usual development command line, so a test cannot start the
    // fixture without arguments.
    if (args.empty()) args = {"/checkout/server/index.ts", "serve", "--data", data.path()};
    task->setArguments(args);
    task->setEnvironment(env);
    // Attached before the launch, so the first line of output is caught.
    output->attach(*task);
    ASSERT_EQ(task->launch(), std::nullopt);
  }

  std::optional<Url> waitForAddress() {
    std::optional<Url> found;
    // Each poll stores its result, so after a timeout the last, empty one is returned.
    runUntil([&] { return (found = extractHttpUrl(output->text())).has_value(); }, 10s);
    return found;
  }

  bool logHas(const std::string& line) {
    return runUntil(
        [&] {
          // The newlines around both texts make only whole lines match, the first one included:
          // "exit 0" is not found in "exit 01" or in a line still being written.
          return ("\n" + testing::readFile(log())).find("\n" + line + "\n") != std::string::npos;
        },
        10s);
  }

  std::string log() const { return home / "contract.log"; }

  testing::TempFolder home;
  testing::TempFolder data;
  std::shared_ptr<Tail> output = Tail::create();
  // Null until start is called, which is why TearDown tests it.
  std::shared_ptr<Process> task;
};

TEST_F(ContractServer, AnnouncesWritesAsonAnswersHealthAndEndsCleanlyOnTerm) {
  start({});
  const auto address = waitForAddress();
  ASSERT_TRUE(address.has_value()) << output->text();
  EXPECT_EQ(output->text(), "Listening on " + address->absoluteString() + "\n");
  // The file may appear after the announcement, so it is polled before the addresses are compared.
  ASSERT_TRUE(runUntil([&] { return readServerAsonUrl(data.path()).has_value(); }, 10s));
  EXPECT_EQ(readServerAsonUrl(data.path()), address);
  EXPECT_TRUE(isHealthy(*address));
  // The logged pid must be that of the launched process itself, so a wrapper that started the
  // server as a child would fail here.
  EXPECT_TRUE(logHas("start pid=" + std::to_string(task->pid()) +
                     " args=/checkout/server/index.ts serve --data " + data.path()));
  EXPECT_TRUE(logHas("request GET /api/health"));

  task->terminate();
  ASSERT_TRUE(task->waitUntilExit(10.0));
  EXPECT_EQ(task->terminationStatus(), 0);
  // An exit with status 0, not death by the signal, shows that the server handled TERM and could
  // remove server.ason.
  EXPECT_FALSE(task->terminatedBySignal());
  EXPECT_TRUE(logHas("signal TERM"));
  EXPECT_TRUE(logHas("exit 0"));
  EXPECT_FALSE(testing::fileExists(data / "server.ason"));
}

TEST_F(ContractServer, DefaultDataFolderIsUnderHome) {
  // Without --data the folder is .plovex/data under HOME, which start points at the temporary
  // home.
  start({}, {"serve"});
  ASSERT_TRUE(waitForAddress().has_value());
  EXPECT_TRUE(runUntil([&] { return readServerAsonUrl(home / ".plovex/data").has_value(); }, 10s));
}

struct HealthCase {
  // Serves both as the CONTRACT_HEALTH value and as the test's name, so it may hold only letters,
  // digits and underscores.
  const char* mode;
  bool healthy;
};

// Adds only the parameter interface, because ContractServer already derives from Test and
// TestWithParam would bring in a second Test base.
class ContractServerHealth : public ContractServer,
                             public ::testing::WithParamInterface<HealthCase> {};

TEST_P(ContractServerHealth, AnswersTheConfiguredHealth) {
  // The delay is set for every mode, yet "200" must still be healthy, so it matters for "late"
  // alone: 1500 ms is longer than the probe waits.
  start({{"CONTRACT_HEALTH", GetParam().mode}, {"CONTRACT_HEALTH_DELAY_MS", "1500"}});
  const auto address = waitForAddress();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(isHealthy(*address), GetParam().healthy);
}

INSTANTIATE_TEST_SUITE_P(Modes, ContractServerHealth,
                         ::testing::Values(HealthCase{"200", true}, HealthCase{"204", false},
                                           HealthCase{"404", false}, HealthCase{"503", false},
                                           HealthCase{"late", false}, HealthCase{"never", false}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_F(ContractServer, ServesPagesAndTheOpenFileRequest) {
  start({{"CONTRACT_OPEN_REPLY", "{ error: 'not a database' }"}, {"CONTRACT_OPEN_STATUS", "422"}});
  const auto address = waitForAddress();
  ASSERT_TRUE(address.has_value());

  HttpRequest page;
  // The log shows the path and query as sent, while the page title shows the angle brackets and
  // the ampersand escaped for HTML.
  page.url = address->absoluteString() + "/c/abc?q=<b>&r=1";
  page.timeoutSeconds = 5.0;
  const HttpResponse shown = httpSendSync(page);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("<title>Fixture /c/abc?q=&lt;b&gt;&amp;r=1</title>"), std::string::npos)
      << shown.body;
  EXPECT_TRUE(logHas("request GET /c/abc?q=<b>&r=1"));

  HttpRequest open;
  open.method = "POST";
  open.url = address->absoluteString() + "/api/connections/open-file";
  open.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  // The body sent has one backslash before the b and ends in a real newline. The log doubles the
  // backslash and writes the newline as a backslash and n, so the entry stays on one line for
  // logHas.
  open.body = "{ path: '/tmp/a\\b.db' }\n";
  open.timeoutSeconds = 5.0;
  const HttpResponse reply = httpSendSync(open);
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, "{ error: 'not a database' }");
  EXPECT_TRUE(logHas("request POST /api/connections/open-file"));
  EXPECT_TRUE(logHas("body { path: '/tmp/a\\\\b.db' }\\n"));
}

TEST_F(ContractServer, ExitsAtOnceWithTheConfiguredStatus) {
  start({{"CONTRACT_EXIT", "3"}});
  ASSERT_TRUE(task->waitUntilExit(10.0));
  EXPECT_EQ(task->terminationStatus(), 3);
  // The reader thread may deliver the line after the exit has been seen.
  const std::string line = "contract_server: exiting with status 3\n";
  EXPECT_TRUE(runUntil([&] { return output->text() == line; }, std::chrono::seconds(5)))
      << output->text();
  EXPECT_TRUE(logHas("exit 3"));
  EXPECT_FALSE(testing::fileExists(data / "server.ason"));
}

TEST_F(ContractServer, ExitsAfterAnnouncingAndCanKeepAson) {
  // The server exits 50 ms after announcing and leaves server.ason behind, so the file can name an
  // address where nothing listens any more.
  start({{"CONTRACT_EXIT_AFTER_MS", "50"},
         {"CONTRACT_EXIT_AFTER_STATUS", "0"},
         {"CONTRACT_ASON_KEEP", "1"}});
  ASSERT_TRUE(task->waitUntilExit(10.0));
  EXPECT_EQ(task->terminationStatus(), 0);
  EXPECT_TRUE(readServerAsonUrl(data.path()).has_value());
}

TEST_F(ContractServer, AnnouncementTemplateStreamAndHost) {
  // The escapes reach the fixture as plain text, and it turns both spellings into the escape byte.
  // The address replaces %s, and the slash after it becomes part of the address found. The spaces
  // keep colour codes and "(pid)" out of it.
  start({{"CONTRACT_ANNOUNCE", "\\e[32mready\\033[0m %s/ (pid)\\nline two"},
         {"CONTRACT_STREAM", "stderr"},
         {"CONTRACT_HOST", "localhost"},
         {"CONTRACT_ASON", "0"}});
  const auto address = waitForAddress();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->host(), "localhost");
  EXPECT_EQ(output->text(),
            "\x1b[32mready\x1b[0m " + address->absoluteString() + " (pid)\nline two\n");
  EXPECT_EQ(address->absoluteString().back(), '/');
  // The address ends in a slash, so the probe asks for //api/health, which the fixture must answer
  // as well.
  EXPECT_TRUE(isHealthy(*address));
  EXPECT_FALSE(testing::fileExists(data / "server.ason"));
}

TEST_F(ContractServer, HangingServerAnswersNothingButLogsRequests) {
  start({{"CONTRACT_HANG", "1"}});
  const auto address = waitForAddress();
  ASSERT_TRUE(address.has_value());
  EXPECT_FALSE(isHealthy(*address));
  // The logged request shows that the probe reached the server, so it failed for want of an answer
  // and not of a connection.
  EXPECT_TRUE(logHas("request GET /api/health"));
}

TEST_F(ContractServer, IgnoredTermIsLoggedAndTheServerKeepsRunning) {
  start({{"CONTRACT_IGNORE_TERM", "1"}});
  const auto address = waitForAddress();
  ASSERT_TRUE(address.has_value());
  task->terminate();
  // Waiting for this line first gives the next check its meaning: before the signal arrives, any
  // server would still be running.
  EXPECT_TRUE(logHas("signal TERM"));
  EXPECT_TRUE(task->isRunning());
  EXPECT_TRUE(isHealthy(*address));
}

TEST_F(ContractServer, TermStatusIsConfigurable) {
  start({{"CONTRACT_TERM_STATUS", "4"}});
  // Makes sure TERM reaches a server that is already up.
  ASSERT_TRUE(waitForAddress().has_value());
  task->terminate();
  ASSERT_TRUE(task->waitUntilExit(10.0));
  EXPECT_EQ(task->terminationStatus(), 4);
}

}  // namespace
}  // namespace plovex
