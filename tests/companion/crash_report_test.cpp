// A server that dies of a fatal signal says so on its standard error first, and still dies of
// that signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support.h"

namespace plovex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A thread of the process with this name, or 0 when none has taken it within the bound: the
// server's threads name themselves once they run, which may be after its address is announced.
pid_t threadNamed(pid_t pid, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      if (readFile(task.path() / "comm") == name + "\n") return std::stoi(task.path().filename());
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

TEST(CrashReport, AFatalSignalIsReportedWithItsThreadAndABacktraceAndTheServerDiesOfIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer, the sanitizer reports fatal signals";
#endif
  for (const int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    const std::string errors = tmp / "stderr";
    Server server(tmp / "data", {}, {"/bin/sh", "-c", "exec \"$@\" 2>'" + errors + "'", "sh"});
    const pid_t pid = server.process().pid();
    const pid_t io = threadNamed(pid, "plovex-io");
    ASSERT_NE(io, 0);
    server.process().signalThread(io, sig);
    EXPECT_EQ(server.process().wait(), 128 + sig);
    const std::string report = readFile(errors);
    const std::string name = sig == SIGSEGV   ? "SIGSEGV"
                             : sig == SIGBUS  ? "SIGBUS"
                             : sig == SIGABRT ? "SIGABRT"
                                              : "SIGFPE";
    EXPECT_THAT(report, HasSubstr("plovex-server: fatal signal " + name +
                                  " in thread plovex-io; backtrace:\n"));
    // Frames of the server itself, by name.
    EXPECT_THAT(report, HasSubstr("plovex-server(_Z"));
  }
}

}  // namespace
}  // namespace plovex::test
