/*
 * Launches real child processes and checks what they receive, how their end is reported and how
 * their output travels through pipes. The usual path is to configure a process, attach a pipe, put
 * a Collector on the pipe, launch, and then wait for end of file, which comes once the last
 * writing end is closed. Handlers can run on other threads, so the Collector keeps its state
 * behind a mutex and wakes waiting tests through a condition variable. Waits for output are
 * limited to 10 s, so a lost end of file fails a test instead of hanging it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/process.h"
#include "temp_folder.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// The tests read lines beginning with arg=, cwd=, env= and fd= from the output of this program.
const std::string kProbe = std::string(PLOVEX_FIXTURE_DIR) + "/platform_probe";

// Waits for a condition set by another thread, checking every millisecond, for at most 10 s.
bool eventually(const std::function<bool()>& condition) {
  // A steady clock keeps the limit right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Collects what a pipe delivers until end of file. The handler shares the collected state,
// so it stays valid whenever the reader calls.
class Collector {
 public:
  explicit Collector(const std::shared_ptr<Pipe>& pipe) : state_(std::make_shared<State>()) {
    pipe->setReadabilityHandler([state = state_](std::span<const std::uint8_t> chunk) {
      std::lock_guard lock(state->mutex);
      // An empty chunk is the signal for end of file. Counting these instead of setting a flag
      // lets a test notice a second one.
      if (chunk.empty()) {
        ++state->eofCount;
      } else {
        if (state->eofCount > 0) ++state->chunksAfterEof;
        state->text.append(chunk.begin(), chunk.end());
      }
      state->changed.notify_all();
    });
  }

  // The whole output, once end of file has arrived.
  std::string waitForEof() {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, 10s, [&] { return state_->eofCount > 0; })) {
      // Returned instead of the partial text, so a comparison fails with the reason in view.
      return "<no end of file>";
    }
    return state_->text;
  }
  bool waitForText(const std::string& needle) {
    std::unique_lock lock(state_->mutex);
    // The search covers everything collected so far, so a needle split between two chunks is still
    // found.
    return state_->changed.wait_for(lock, 10s,
                                    [&] { return state_->text.find(needle) != std::string::npos; });
  }
  int eofCount() {
    std::lock_guard lock(state_->mutex);
    return state_->eofCount;
  }
  int chunksAfterEof() {
    std::lock_guard lock(state_->mutex);
    return state_->chunksAfterEof;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    int eofCount = 0;
    int chunksAfterEof = 0;
  };
  std::shared_ptr<State> state_;
};

std::vector<std::string> linesWithPrefix(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 matches only at the start of the line. With the prefix
    // "env=", the line "env=B=x=y" yields "B=x=y", because only the prefix is cut off.
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// Keeps the process beside its output, so a test can still ask for the exit status after the run.
struct Finished {
  std::shared_ptr<Process> process;
  std::string output;
};

// Runs the process with one pipe for both output streams and returns what it wrote.
Finished runToEnd(std::shared_ptr<Process> process) {
  auto pipe = Pipe::create();
  process->setStandardOutput(pipe);
  process->setStandardError(pipe);
  // Attached before the launch, so the reader is in place when the first output arrives.
  Collector collector(pipe);
  auto error = process->launch();
  EXPECT_FALSE(error) << error->fullDescription();
  // Without a child there is nothing to wait for, so the caller gets the process back with empty
  // output.
  if (error) return {process, ""};
  std::string output = collector.waitForEof();
  // End of file can arrive before the child has been reaped, so its exit is awaited separately.
  // Only after that are the status and the signal flag settled for the caller.
  EXPECT_TRUE(process->waitUntilExit(10.0));
  return {process, output};
}

std::shared_ptr<Process> shell(const std::string& script) {
  auto process = Process::create();
  process->setExecutable("/bin/sh");
  process->setArguments({"-c", script});
  return process;
}

TEST(ProcessTest, ChildGetsExactlyItsArgumentsFolderEnvironmentAndNoOtherDescriptor) {
  TempFolder folder;
  // A descriptor of ours without close-on-exec must not reach the child either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be replaced by one of the child's standard streams, and a leak could
  // not show as an extra fd= line.
  ASSERT_GE(leaky, 3);

  auto process = Process::create();
  process->setExecutable(kProbe);
  process->setArguments({"serve", "--data", "with space", ""});
  process->setWorkingDirectory(folder.path());
  process->setEnvironment({{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}});
  Finished run = runToEnd(process);
  ::close(leaky);

  // The executable's path comes first although setArguments() did not name it, and the empty last
  // argument must survive.
  EXPECT_EQ(linesWithPrefix(run.output, "arg="),
            (std::vector<std::string>{kProbe, "serve", "--data", "with space", ""}));
  EXPECT_EQ(linesWithPrefix(run.output, "cwd="), std::vector<std::string>{folder.path()});
  EXPECT_EQ(linesWithPrefix(run.output, "env="),
            (std::vector<std::string>{"A=1", "B=x=y", "EMPTY="}));
  auto fds = linesWithPrefix(run.output, "fd=");
  // Exactly descriptors 0, 1 and 2: a fourth line would be the leaked one from above or an end of
  // the pipe.
  ASSERT_EQ(fds.size(), 3u) << run.output;
  // Standard input was never set, so the child reads from the null device.
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1].substr(0, 8), "1 pipe:[");
  // Cutting off the descriptor number and the space leaves pipe:[inode], and equal inodes mean the
  // same pipe.
  EXPECT_EQ(fds[2].substr(2), fds[1].substr(2)) << "stdout and stderr share one pipe";
  EXPECT_EQ(process->terminationStatus(), 0);
  EXPECT_FALSE(process->isRunning());
}

TEST(ProcessTest, EmptyEnvironmentMeansNoVariablesAndUnsetMeansOurs) {
  auto empty = Process::create();
  empty->setExecutable(kProbe);
  // Setting an empty environment differs from not calling this at all, which the second half of
  // the test relies on.
  empty->setEnvironment({});
  EXPECT_TRUE(linesWithPrefix(runToEnd(empty).output, "env=").empty());

  auto inherited = Process::create();
  inherited->setExecutable(kProbe);
  auto lines = linesWithPrefix(runToEnd(inherited).output, "env=");
  std::vector<std::string> ours;
  for (const auto& [name, value] : currentEnvironment()) ours.push_back(name + "=" + value);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, ours);
}

TEST(ProcessTest, StandardOutputAndErrorArriveInOnePipeInOrder) {
  // The order between the two streams is only defined because both write to the same pipe; with
  // separate pipes it would be lost.
  auto run = runToEnd(shell("printf a; printf b >&2; printf c; printf d >&2"));
  EXPECT_EQ(run.output, "abcd");
}

TEST(ProcessTest, UnsetOutputGoesToTheNullDevice) {
  // Descriptor 3 keeps a copy of standard output, because readlink's own output is redirected to
  // standard error. The link in /proc/self then shows where the original output went.
  auto process = shell("exec 3>&1; readlink /proc/self/fd/3 >&2");
  auto pipe = Pipe::create();
  process->setStandardError(pipe);
  Collector collector(pipe);
  ASSERT_FALSE(process->launch());
  EXPECT_EQ(collector.waitForEof(), "/dev/null\n");
}

TEST(ProcessTest, RecordsExitCodeOrSignalNumber) {
  struct Case {
    std::string script;
    int status;
    bool bySignal;
  };
  // In sh, $$ is the shell's own process number, so the last two scripts end the shell by a
  // signal. The status then holds the signal number, and the flag tells such an end from an exit
  // with the same number.
  for (const Case& c :
       {Case{"exit 0", 0, false}, Case{"exit 3", 3, false}, Case{"kill -KILL $$", SIGKILL, true},
        Case{"kill -TERM $$", SIGTERM, true}}) {
    auto run = runToEnd(shell(c.script));
    EXPECT_EQ(run.process->terminationStatus(), c.status) << c.script;
    EXPECT_EQ(run.process->terminatedBySignal(), c.bySignal) << c.script;
    EXPECT_FALSE(run.process->isRunning());
  }
}

TEST(ProcessTest, TerminateEndsARunningChild) {
  auto process = Process::create();
  process->setExecutable("/bin/sleep");
  process->setArguments({"30"});
  ASSERT_FALSE(process->launch());
  EXPECT_TRUE(process->isRunning());
  // A wait that runs out reports false and leaves the child running.
  EXPECT_FALSE(process->waitUntilExit(0.1));
  process->terminate();
  ASSERT_TRUE(process->waitUntilExit(10.0));
  EXPECT_FALSE(process->isRunning());
  EXPECT_TRUE(process->terminatedBySignal());
  EXPECT_EQ(process->terminationStatus(), SIGTERM);
  process->terminate();  // reaped: nothing is sent
}

TEST(ProcessTest, TerminationHandlerRunsOnceOffTheCallingThreadOrAtOnceAfterTheEnd) {
  auto process = shell("exit 5");
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  std::thread::id handlerThread;
  process->setTerminationHandler([&] {
    std::lock_guard lock(mutex);
    ++calls;
    handlerThread = std::this_thread::get_id();
    called.notify_all();
  });
  ASSERT_FALSE(process->launch());
  {
    // The block releases the mutex before it is locked again further down; locking it twice on
    // this thread would not work.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(called.wait_for(lock, 10s, [&] { return calls > 0; }));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
  }
  // The status is recorded before the handler is called.
  EXPECT_EQ(process->terminationStatus(), 5);
  EXPECT_FALSE(process->isRunning());

  bool late = false;
  // The child has already ended, so the handler runs inside this call. A plain bool is enough and
  // can be checked on the next line.
  process->setTerminationHandler([&] { late = true; });
  EXPECT_TRUE(late);
  process->waitUntilExit();
  std::lock_guard lock(mutex);
  // Neither the replaced handler nor another wait makes the first one run again.
  EXPECT_EQ(calls, 1);
}

TEST(ProcessTest, ProcessObjectMayGoAwayWhileTheChildRuns) {
  // Atomic because the handler sets it from another thread, and declared outside the block because
  // the handler may run after the process object is gone.
  std::atomic<bool> ended{false};
  {
    auto process = shell("exit 0");
    process->setTerminationHandler([&] { ended = true; });
    ASSERT_FALSE(process->launch());
  }
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(ProcessTest, SignalGroupReachesTheChildrenOfTheLeader) {
  // The shell's own child holds the pipe: end of file only comes once it is gone too.
  auto process = shell("sleep 30 & echo started; wait");
  // Makes the shell the leader of a new group whose number equals its process number, as checked
  // below. Without this the shell would stay in the group of the test program.
  process->setNewProcessGroup(true);
  auto pipe = Pipe::create();
  process->setStandardOutput(pipe);
  Collector collector(pipe);
  ASSERT_FALSE(process->launch());
  EXPECT_EQ(::getpgid(process->pid()), process->pid());
  // The script starts sleep before it prints, so once this text is here the signal finds both
  // processes in the group.
  ASSERT_TRUE(collector.waitForText("started"));
  // Ending the shell alone would leave sleep holding the pipe for 30 s, well past the Collector's
  // limit of 10 s.
  process->signalGroup(SIGTERM);
  EXPECT_EQ(collector.waitForEof(), "started\n");
  EXPECT_TRUE(process->waitUntilExit(10.0));
}

TEST(ProcessTest, LaunchFailuresAreReturnedWithThePath) {
  TempFolder folder;
  const std::string notExecutable = folder.write("script", "#!/bin/sh\n", 0644);
  struct Case {
    std::string executable;
    std::optional<std::string> workingDirectory;
    std::string description;
  };
  // The codes are errno values: 2 for a missing file, 13 for missing permission. In the last row
  // the working folder is what is missing, yet the error still names the executable.
  const std::vector<Case> cases = {
      {"/nonexistent/bun", std::nullopt,
       "Error Domain=posix Code=2 \"No such file or directory\" UserInfo={path=/nonexistent/bun}"},
      {notExecutable, std::nullopt,
       "Error Domain=posix Code=13 \"Permission denied\" UserInfo={path=" + notExecutable + "}"},
      {"/bin/sh", folder / "missing",
       "Error Domain=posix Code=2 \"No such file or directory\" UserInfo={path=/bin/sh}"},
  };
  for (const auto& c : cases) {
    auto process = Process::create();
    process->setExecutable(c.executable);
    process->setArguments({"-c", "exit 0"});
    if (c.workingDirectory) process->setWorkingDirectory(*c.workingDirectory);
    auto pipe = Pipe::create();
    process->setStandardOutput(pipe);
    Collector collector(pipe);
    bool ended = false;
    process->setTerminationHandler([&] { ended = true; });
    auto error = process->launch();
    ASSERT_TRUE(error) << c.executable;
    EXPECT_EQ(error->fullDescription(), c.description);
    EXPECT_FALSE(process->isRunning());
    // A child that never started has no end to report, so the termination handler stays silent.
    EXPECT_FALSE(ended);
    // Nothing will ever write: the reader ends at once and the pipe can go.
    EXPECT_EQ(collector.waitForEof(), "");
  }
}

TEST(PipeTest, LargeOutputArrivesWhole) {
  // This is more than a Linux pipe holds by default (65536 bytes), so the child can finish only
  // while the reader keeps emptying it. The zero bytes also show that the output is not treated as
  // a C string.
  auto process = shell("head -c 200000 /dev/zero");
  auto run = runToEnd(process);
  EXPECT_EQ(run.output, std::string(200000, '\0'));
}

TEST(PipeTest, EndOfFileIsDeliveredOnce) {
  auto pipe = Pipe::create();
  auto process = shell("echo one");
  process->setStandardOutput(pipe);
  Collector collector(pipe);
  ASSERT_FALSE(process->launch());
  EXPECT_EQ(collector.waitForEof(), "one\n");
  // The counts are read after the child has been reaped, so a second report caused by its exit
  // would have a chance to show.
  process->waitUntilExit();
  EXPECT_EQ(collector.eofCount(), 1);
  EXPECT_EQ(collector.chunksAfterEof(), 0);
}

TEST(PipeTest, OutputKeepsFlowingAfterTheLastReferenceIsDropped) {
  auto collected = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto eof = std::make_shared<std::atomic<bool>>(false);
  {
    auto pipe = Pipe::create();
    auto process = shell("echo early; sleep 0.2; echo late");
    process->setStandardOutput(pipe);
    // The captures are copies of shared pointers, because the handler goes on running after this
    // block has dropped both the pipe and the process. The child is then still asleep for 0.2 s
    // before it writes its second line.
    pipe->setReadabilityHandler([=](std::span<const std::uint8_t> chunk) {
      std::lock_guard lock(*mutex);
      if (chunk.empty()) *eof = true;
      collected->append(chunk.begin(), chunk.end());
    });
    ASSERT_FALSE(process->launch());
  }
  ASSERT_TRUE(eventually([&] { return eof->load(); }));
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*collected, "early\nlate\n");
}

TEST(PipeTest, DestroyingAPipeStopsItsReader) {
  // The writing end stays open here, so the reader would wait forever on its own.
  auto pipe = Pipe::create();
  pipe->setReadabilityHandler([](std::span<const std::uint8_t>) {});
  // Removes the handler while the writing end is still open and no end of file is in sight;
  // neither this call nor the reset below may block.
  pipe->setReadabilityHandler(nullptr);
  std::weak_ptr<Pipe> weak = pipe;
  pipe.reset();
  // Expiry proves that no reader still holds a reference that would keep the pipe alive.
  EXPECT_TRUE(weak.expired());
}

TEST(PipeTest, DescriptorsAreCloseOnExec) {
  auto pipe = Pipe::create();
  EXPECT_TRUE(::fcntl(pipe->readFd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe->writeFd(), F_GETFD) & FD_CLOEXEC);
  pipe->closeWriteEnd();
  // The value -1 marks the closed end, since the kernel may hand the old number to another file.
  EXPECT_EQ(pipe->writeFd(), -1);
}

}  // namespace
}  // namespace plovex
