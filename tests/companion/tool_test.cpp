// The plovex command-line tool: opens a file through a server for the data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "companion/data_folder.h"
#include "support.h"

namespace plovex::test {
namespace {

// No desktop app can be found on a bus that does not exist.
const std::vector<std::string> kNoBus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};

// Stops the server a test started through the tool, by the pid in server.ason.
struct ServerReaper {
  std::string dataDir;
  ~ServerReaper() {
    const std::string ason = readFile(dataDir + "/server.ason");
    const auto at = ason.find("pid: ");
    if (at == std::string::npos) return;
    const pid_t pid = std::stoi(ason.substr(at + 5));
    ::kill(pid, SIGTERM);
    waitUntil([&] { return ::kill(pid, 0) != 0; });
  }
};

TEST(Tool, StartsAServerOpensTheFileAndPrintsItsAddressThenReusesThatServer) {
  TempDir tmp;
  const std::string db = tmp / "tool.db";
  execSql(db, "CREATE TABLE t (x)");
  const std::string data = tmp / "data";
  ServerReaper reaper{data};
  const std::string link = tmp / "plovex";
  ASSERT_EQ(::symlink(kServerBinary.c_str(), link.c_str()), 0);

  Child tool({link, "--data", data, db}, kNoBus);
  const std::string out = tool.readAll();
  EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((http://127\.0\.0\.1:\d+)/c/([0-9a-f]+)\n)")))
      << out;
  const std::string address = m[1];
  EXPECT_TRUE(isHealthy(address));
  EXPECT_NE(readFile(data + "/server.ason").find(address), std::string::npos);

  // A second run, relative path, plain binary name: the same server and the same id.
  const std::string second =
      runShell("cd " + tmp.path() + " && DBUS_SESSION_BUS_ADDRESS=unix:path=/x " + kServerBinary +
               " --data " + data + " tool.db");
  EXPECT_EQ(second, out);
}

TEST(Tool, ReportsErrorsOnStandardErrorWithANonZeroStatus) {
  TempDir tmp;
  writeFile(tmp / "notes.txt", "not a database");
  const std::string data = tmp / "data";
  ServerReaper reaper{data};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{tmp / "missing.db"}, 1, "no such file"},
      {{tmp / "notes.txt"}, 1, "plovex: not a SQLite database: " + tmp / "notes.txt" + "\n"},
      {{}, 2, "Usage"},
      {{"--bogus"}, 2, "unknown option"},
      {{"a.db", "b.db"}, 2, "Usage"},
  };
  for (const auto& k : cases) {
    std::string cmd = "DBUS_SESSION_BUS_ADDRESS=unix:path=/x " + kServerBinary + " --data " + data;
    for (const auto& a : k.args) cmd += " '" + a + "'";
    SCOPED_TRACE(cmd);
    const std::string err = runShell(cmd + " 2>&1 >/dev/null; echo \"status=$?\"");
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_NE(err.find("status=" + std::to_string(k.status)), std::string::npos) << err;
  }
}

TEST(Tool, HelpAndVersion) {
  EXPECT_NE(runShell(kServerBinary + " --help").find("serve [--data FOLDER]"), std::string::npos);
  EXPECT_TRUE(std::regex_match(runShell(kServerBinary + " --version"),
                               std::regex(R"(plovex-server \d+\.\d+\.\d+\n)")));
}

}  // namespace
}  // namespace plovex::test
