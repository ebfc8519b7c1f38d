#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

extern char** environ;

namespace plovex {

Environment currentEnvironment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// ---------------------------------------------------------------------------------------
// Pipe

class ReaderThread {
 public:
  std::thread thread;
};

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::shared_ptr<Pipe> Pipe::create() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Without descriptors a launch that uses this pipe fails with EBADF.
    return std::shared_ptr<Pipe>(new Pipe(-1, -1));
  }
  return std::shared_ptr<Pipe>(new Pipe(fds[0], fds[1]));
}

Pipe::Pipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

Pipe::~Pipe() {
  if (reader_ && reader_->thread.joinable()) {
    if (reader_->thread.get_id() == std::this_thread::get_id()) {
      // The reader dropped the last reference; it touches nothing of ours after that.
      reader_->thread.detach();
    } else {
      if (wakeFd_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_[1], &byte, 1);
      }
      reader_->thread.join();
    }
  }
  closeFd(readFd_);
  closeFd(writeFd_);
  closeFd(wakeFd_[0]);
  closeFd(wakeFd_[1]);
}

void Pipe::closeWriteEnd() {
  std::lock_guard lock(mutex_);
  closeFd(writeFd_);
}

void Pipe::setReadabilityHandler(ReadabilityHandler handler) {
  ReadabilityHandler previous;
  std::shared_ptr<Pipe> previousKeepAlive;
  std::shared_ptr<Pipe> noReader;
  std::lock_guard lock(mutex_);
  previous = std::move(handler_);
  handler_ = std::move(handler);
  // While a handler is installed the pipe keeps itself alive, so output keeps flowing to the
  // handler until end of file even when nobody else holds the pipe.
  previousKeepAlive = std::move(keepAlive_);
  const bool readable = readFd_ >= 0 && !readerFinished_;
  if (handler_ && readable) keepAlive_ = shared_from_this();
  if (!handler_ || !readable || readerStarted_) return;
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    wakeFd_[0] = wakeFd_[1] = -1;
    noReader = std::move(keepAlive_);  // the handler stays, but nothing will call it
    return;
  }
  readerStarted_ = true;
  reader_ = std::make_unique<ReaderThread>();
  std::weak_ptr<Pipe> weak = weak_from_this();
  const int fd = readFd_;
  const int wake = wakeFd_[0];
  reader_->thread = std::thread([weak, fd, wake] { readLoop(weak, fd, wake); });
}

// Runs on the reader thread. It holds the pipe only while it delivers a chunk; once it lets
// go and finds the pipe gone, it returns without touching it (the descriptors it polls are
// closed only after this thread has been joined, or after it ended).
void Pipe::readLoop(std::weak_ptr<Pipe> weak, int fd, int wake) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // the pipe is being destroyed
    ssize_t n = 0;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    const bool eof = n <= 0;
    {
      std::shared_ptr<Pipe> self = weak.lock();
      if (!self) return;
      ReadabilityHandler handler;
      std::shared_ptr<Pipe> keepAlive;
      {
        std::lock_guard lock(self->mutex_);
        if (eof) {
          handler = std::move(self->handler_);
          self->handler_ = nullptr;
          self->readerFinished_ = true;
          keepAlive = std::move(self->keepAlive_);
        } else {
          handler = self->handler_;
        }
      }
      if (handler) {
        handler(eof ? std::span<const std::uint8_t>()
                    : std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      }
      // Dropping these may destroy the pipe, on this thread.
    }
    if (eof || weak.expired()) return;
  }
}

// ---------------------------------------------------------------------------------------
// Process

struct Process::State {
  std::mutex mutex;
  std::condition_variable ended;
  pid_t pid = -1;
  bool launched = false;
  bool running = false;
  bool reaped = false;
  int status = 0;
  bool bySignal = false;
  std::function<void()> handler;
};

std::shared_ptr<Process> Process::create() {
  std::shared_ptr<Process> process(new Process());
  process->state_ = std::make_shared<State>();
  return process;
}

Process::~Process() = default;

namespace {

// RAII holders for the spawn attributes.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

// Records the child's end without reaping it first, so that terminate() (under the same
// lock) never signals a pid that the system may already have given to another process.
void Process::reap(std::shared_ptr<State> state) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);

  std::function<void()> handler;
  {
    std::lock_guard lock(state->mutex);
    if (rc == 0) {
      state->bySignal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      state->status = info.si_status;
      int ignored;
      while (::waitpid(state->pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    state->running = false;
    state->reaped = true;
    handler = std::move(state->handler);
    state->handler = nullptr;
    state->ended.notify_all();
  }
  if (handler) handler();
}

std::optional<Error> Process::launch() {
  std::lock_guard launchLock(mutex_);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->launched) return Error::posix(EINVAL, {{"path", executable_}});
  }

  std::vector<char*> argv;
  argv.push_back(executable_.data());
  for (auto& arg : arguments_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** childEnv = environ;
  if (environment_) {
    envStrings.reserve(environment_->size());
    for (const auto& [name, value] : *environment_) envStrings.push_back(name + "=" + value);
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }

  SpawnFileActions files;
  auto* fa = &files.actions;
  int err = 0;
  auto check = [&err](int rc) {
    if (err == 0 && rc != 0) err = rc;
  };
  check(posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0));
  auto output = [&](const std::shared_ptr<Pipe>& pipe, int target) {
    if (pipe) {
      // A pipe whose writing end is gone (closed, or never made) fails the launch with EBADF.
      const int fd = pipe->writeFd();
      check(fd < 0 ? EBADF : posix_spawn_file_actions_adddup2(fa, fd, target));
    } else {
      check(posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0));
    }
  };
  output(stdout_, 1);
  output(stderr_, 2);
  if (workingDirectory_)
    check(posix_spawn_file_actions_addchdir_np(fa, workingDirectory_->c_str()));
  check(posix_spawn_file_actions_addclosefrom_np(fa, 3));

  SpawnAttributes attrs;
  auto* at = &attrs.attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newProcessGroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(at, 0));
  }
  check(posix_spawnattr_setsigmask(at, &none));
  check(posix_spawnattr_setsigdefault(at, &all));
  check(posix_spawnattr_setflags(at, flags));

  pid_t pid = -1;
  // glibc reports a failed chdir or exec in the child through the return value.
  if (err == 0) err = ::posix_spawn(&pid, executable_.c_str(), fa, at, argv.data(), childEnv);
  // Our copies of the writing ends go whatever happened: a reader of the pipe must see end of
  // file also when nothing was started, or a pipe with a handler keeps itself alive for good.
  if (stdout_) stdout_->closeWriteEnd();
  if (stderr_) stderr_->closeWriteEnd();
  if (err != 0) return Error::posix(err, {{"path", executable_}});

  pid_ = pid;
  {
    std::lock_guard lock(state_->mutex);
    state_->pid = pid;
    state_->launched = true;
    state_->running = true;
  }
  try {
    std::thread(reap, state_).detach();
  } catch (const std::system_error&) {
    // Without a reaper nobody would learn of the end: reap on this thread instead.
    reap(state_);
  }
  return std::nullopt;
}

bool Process::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

int Process::terminationStatus() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

bool Process::terminatedBySignal() const {
  std::lock_guard lock(state_->mutex);
  return state_->bySignal;
}

void Process::terminate() {
  std::lock_guard lock(state_->mutex);
  if (state_->launched && !state_->reaped) ::kill(state_->pid, SIGTERM);
}

void Process::signalGroup(int signo) {
  std::lock_guard lock(state_->mutex);
  if (state_->launched && !state_->reaped) ::kill(-state_->pid, signo);
}

void Process::setTerminationHandler(std::function<void()> handler) {
  std::unique_lock lock(state_->mutex);
  if (!state_->reaped) {
    state_->handler = std::move(handler);
    return;
  }
  lock.unlock();
  if (handler) handler();
}

void Process::waitUntilExit() {
  std::unique_lock lock(state_->mutex);
  if (!state_->launched) return;
  state_->ended.wait(lock, [&] { return state_->reaped; });
}

bool Process::waitUntilExit(double seconds) {
  std::unique_lock lock(state_->mutex);
  if (!state_->launched) return false;
  return state_->ended.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return state_->reaped; });
}

}  // namespace plovex
