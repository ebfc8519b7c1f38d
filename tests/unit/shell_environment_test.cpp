/*
 * Runs real login shells with prepared profiles and checks the environment captured from them. A
 * helper writes the profile into a temporary home folder and holds the base environment passed to
 * the capture. What the shell reports is laid over that base; a shell that fails, cannot start or
 * takes too long gives the base unchanged. The main tests run once for each installed shell, while
 * the tests of timeouts and shell choice name their shell themselves. Some also follow background
 * processes to see whether they were left running or stopped.
 */
#include "app/shell_environment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "temp_folder.h"

namespace plovex {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A login shell under a temporary HOME whose profile is the given script: bash -l reads
// ~/.profile (there is no ~/.bash_profile), dash -l reads ~/.profile, zsh reads ~/.zprofile.
class LoginShell {
 public:
  LoginShell(const std::string& shell, const std::string& profile) {
    home_.write(".profile", profile);
    home_.write(".zprofile", profile);
    // BASE_ONLY shows whether a variable known only to the base survives, and SHARED shows which
    // side wins when both have it.
    base_ = {{"HOME", home_.path()},
             {"SHELL", shell},
             {"PATH", "/usr/bin:/bin"},
             {"BASE_ONLY", "from the app"},
             {"SHARED", "app value"}};
  }

  // Writable, so a test can change the base before it calls capture().
  Environment& base() { return base_; }
  const testing::TempFolder& home() const { return home_; }
  Environment capture() const { return shellEnvironment(base_); }

 private:
  testing::TempFolder home_;
  Environment base_;
};

bool processGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  // Reparented and ended but not reaped yet by whoever adopted it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  // The line begins with the number, the name in parentheses and the state, as in "123 (sleep) Z".
  // Reading by words works for names without spaces. If the file has just vanished, state stays
  // empty and the next call settles the matter.
  stat >> pidText >> name >> state;
  return state == "Z";
}

bool waitUntilGone(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!processGone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t readPid(const std::string& path) {
  std::ifstream file(path);
  // Stays 0 when the file is missing or holds no number. Callers check for that first, because
  // kill() with 0 would address the test's own process group.
  pid_t pid = 0;
  file >> pid;
  return pid;
}

class ShellEnvironment : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so a shell that is not installed does
    // not count as a failure.
    if (::access(GetParam().c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " missing";
  }
};

TEST_P(ShellEnvironment, LoginShellVariablesWinAndOthersSurviveFromTheBase) {
  LoginShell shell(GetParam(),
                   "export SHARED='shell value'\n"
                   "export FROM_PROFILE=yes\n"
                   "unset BASE_ONLY\n"
                   "echo 'this goes to the null device' >&2\n");
  const Environment env = shell.capture();
  EXPECT_EQ(env.at("SHARED"), "shell value");
  EXPECT_EQ(env.at("FROM_PROFILE"), "yes");
  // The profile unset this variable, but the shell's result only adds to the base or overrides it
  // and removes nothing.
  EXPECT_EQ(env.at("BASE_ONLY"), "from the app");
  EXPECT_EQ(env.at("HOME"), shell.home().path());
}

TEST_P(ShellEnvironment, ValuesKeepLineBreaksAndEqualsSigns) {
  LoginShell shell(GetParam(),
                   "export MULTI=\"$(printf 'one\\ntwo\\n\\nthree')\"\n"
                   "export EQUALS='a=b==c'\n"
                   "export EMPTY=\n");
  const Environment env = shell.capture();
  EXPECT_EQ(env.at("MULTI"), "one\ntwo\n\nthree");
  // Only the first equals sign separates name from value, so "EQUALS=a=b==c" keeps the rest
  // intact.
  EXPECT_EQ(env.at("EQUALS"), "a=b==c");
  EXPECT_EQ(env.at("EMPTY"), "");
}

TEST_P(ShellEnvironment, ALinePrintedBeforeTheEnvironmentJoinsTheFirstEntry) {
  // Entries end with a zero byte, not with a line break. The greeting therefore runs into the
  // entry that follows and becomes part of its name.
  LoginShell shell(GetParam(), "export SHARED='shell value'\necho 'Welcome back'\n");
  const Environment env = shell.capture();
  std::string joined;
  for (const auto& [name, value] : env)
    if (name.rfind("Welcome back\n", 0) == 0) joined = name;
  ASSERT_FALSE(joined.empty());
  // The first variable's own name keeps what the base had (or stays missing).
  const std::string proper = joined.substr(std::string("Welcome back\n").size());
  // Which variable comes first depends on the shell, so the expectation is taken from the base
  // instead of being written down.
  EXPECT_EQ(env.count(proper), shell.base().count(proper)) << proper;
  if (shell.base().count(proper)) {
    EXPECT_EQ(env.at(proper), shell.base().at(proper));
  }
}

TEST_P(ShellEnvironment, OddEntriesAreSkippedOrStoredAsTheRulesSay) {
  // Bytes the profile prints join the stream ahead of the environment's own entries.
  LoginShell shell(GetParam(),
                   "printf '=under the empty name\\000'\n"
                   "printf 'no equals sign\\000\\000\\000'\n"
                   "printf 'BAD\\377=not utf-8\\000'\n"
                   "printf 'TWICE=first\\000TWICE=second\\000'\n"
                   "printf 'SHARED=printed\\000'\n");
  // Each \000 in the profile ends one entry, so the printed pieces are read like variables ahead
  // of the real ones.
  const Environment env = shell.capture();
  EXPECT_EQ(env.at(""), "under the empty name");
  // An entry without an equals sign is dropped, and so are the empty ones made by the extra zero
  // bytes.
  EXPECT_EQ(env.count("no equals sign"), 0u);
  // Octal 377 is a byte that cannot occur in UTF-8, so the whole entry is left out.
  for (const auto& [name, value] : env) EXPECT_EQ(name.find("BAD"), std::string::npos);
  EXPECT_EQ(env.at("TWICE"), "second");
  // The environment printed later wins over the earlier printed entry.
  EXPECT_EQ(env.at("SHARED"), "app value");
}

TEST_P(ShellEnvironment, ProfileThatExitsWithOneGivesTheBase) {
  // The profile prints a complete environment itself before it fails, so this shows that the exit
  // status discards even output that could be read.
  LoginShell shell(GetParam(), "export FROM_PROFILE=yes\n/usr/bin/env -0\nexit 1\n");
  EXPECT_EQ(shell.capture(), shell.base());
}

TEST_P(ShellEnvironment, BackgroundProcessHoldingTheOutputDoesNotHoldTheCall) {
  LoginShell shell(GetParam(),
                   "export FROM_PROFILE=yes\n"
                   "sleep 30 &\n"
                   "echo $! > \"$HOME/background.pid\"\n");
  const auto start = Clock::now();
  const Environment env = shell.capture();
  // The limit lies below the roughly 3 s after which a shell is given up, so the capture cannot
  // have ended by timeout. Waiting for end of file would have taken the full 30 s of the sleep.
  EXPECT_LT(secondsSince(start), 2.5);
  EXPECT_EQ(env.at("FROM_PROFILE"), "yes");

  // The shell exited normally: what its profile started keeps running, as after any login.
  const pid_t background = readPid(shell.home() / "background.pid");
  ASSERT_GT(background, 0);
  EXPECT_FALSE(processGone(background));
  ::kill(background, SIGKILL);
  // Clears away the sleep left by the test and confirms that it is gone.
  EXPECT_TRUE(waitUntilGone(background, std::chrono::seconds(10)));
}

// Cutting five characters turns "/bin/bash" into "bash", since a test name may not contain
// slashes.
INSTANTIATE_TEST_SUITE_P(Shells, ShellEnvironment,
                         ::testing::Values("/bin/bash", "/bin/dash", "/bin/zsh"),
                         [](const auto& info) { return info.param.substr(5); });

TEST(ShellEnvironmentTimeout, ShellThatSleepsForeverIsStoppedWithItsGroup) {
  LoginShell shell("/bin/bash",
                   "export FROM_PROFILE=yes\n"
                   "sleep 1000 &\n"
                   "echo $! > \"$HOME/background.pid\"\n"
                   "sleep 1000\n");
  const auto start = Clock::now();
  const Environment env = shell.capture();
  const double elapsed = secondsSince(start);
  EXPECT_EQ(env, shell.base());
  // The lower limit shows that the shell was given its full time, the upper one that stopping it
  // was quick.
  EXPECT_GE(elapsed, 2.9);
  EXPECT_LT(elapsed, 4.0);

  const pid_t background = readPid(shell.home() / "background.pid");
  ASSERT_GT(background, 0);
  // The sleep was started in the background by the profile, so its end shows that the whole group
  // was stopped, unlike after a normal exit.
  EXPECT_TRUE(waitUntilGone(background, std::chrono::seconds(5)));
}

TEST(ShellEnvironmentTimeout, ShellThatIgnoresTerminationIsKilled) {
  // An empty trap makes the shell ignore the termination signal, and its children inherit that.
  // The loop starts a new sleep each time, so only a signal that cannot be ignored ends it.
  LoginShell shell("/bin/bash", "trap '' TERM\nwhile :; do sleep 1; done\n");
  const auto start = Clock::now();
  EXPECT_EQ(shell.capture(), shell.base());
  EXPECT_LT(secondsSince(start), 4.0);
}

TEST(ShellEnvironmentChoice, WithoutShellVariableZshIsRun) {
  if (::access("/bin/zsh", X_OK) != 0) GTEST_SKIP() << "/bin/zsh missing";
  LoginShell shell("unused", "export RAN_BY=\"zsh $ZSH_VERSION\"\n");
  // The variable has to be missing altogether, so the placeholder given to the constructor is
  // removed again.
  shell.base().erase("SHELL");
  const Environment env = shell.capture();
  ASSERT_EQ(env.count("RAN_BY"), 1u);
  // Other shells leave ZSH_VERSION empty, which gives just the four characters of "zsh "; anything
  // longer proves that zsh read the profile.
  EXPECT_GT(env.at("RAN_BY").size(), std::string("zsh ").size()) << env.at("RAN_BY");
}

TEST(ShellEnvironmentChoice, ShellThatCannotBeLaunchedGivesTheBase) {
  LoginShell shell("/no/such/shell", "export FROM_PROFILE=yes\n");
  EXPECT_EQ(shell.capture(), shell.base());
  // This file exists but has no execute permission, a different failure from the missing path
  // above with the same result.
  LoginShell notExecutable("/etc/passwd", "export FROM_PROFILE=yes\n");
  EXPECT_EQ(notExecutable.capture(), notExecutable.base());
}

}  // namespace
}  // namespace plovex
