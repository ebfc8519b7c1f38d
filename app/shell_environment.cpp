#include "app/shell_environment.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace plovex {

namespace {

using Clock = std::chrono::steady_clock;

// How long the login shell may run, and how long it gets to go after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kTimeout{3000};
constexpr std::chrono::milliseconds kGrace{200};

// A pipe whose write end the termination handler pokes, so the reading loop wakes up when the
// shell has exited even while a process the profile started still holds the output pipe.
// Shared with the handler, which may run on the reaper thread after we stopped waiting.
class Wakeup {
 public:
  Wakeup() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Wakeup() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  bool valid() const { return fds_[0] >= 0; }
  int readFd() const { return fds_[0]; }
  void poke() {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

// Reads what is available on fd into out. Returns false at end of file or on an error.
bool readAvailable(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.insert(out.end(), buffer, buffer + n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Whether fd has data (or end of file) now.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void stopGroup(Process& shell) {
  shell.signalGroup(SIGTERM);
  if (shell.waitUntilExit(std::chrono::duration<double>(kGrace).count())) return;
  shell.signalGroup(SIGKILL);
  shell.waitUntilExit(std::chrono::duration<double>(kGrace).count());
}

// Name=value entries, each ended by a NUL, merged over a copy of base.
Environment merge(const Environment& base, const std::vector<std::uint8_t>& output) {
  Environment merged = base;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = start;
    while (end < output.size() && output[end] != 0) ++end;
    const std::string piece(reinterpret_cast<const char*>(output.data()) + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (!g_utf8_validate_len(piece.data(), static_cast<gsize>(piece.size()), nullptr)) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    merged[piece.substr(0, equals)] = piece.substr(equals + 1);
  }
  return merged;
}

}  // namespace

Environment shellEnvironment() {
  return shellEnvironment(currentEnvironment());
}

Environment shellEnvironment(const Environment& base) {
  auto found = base.find("SHELL");
  const std::string shellPath = found != base.end() ? found->second : "/bin/zsh";

  auto wakeup = std::make_shared<Wakeup>();
  if (!wakeup->valid()) return base;

  auto output = Pipe::create();
  auto shell = Process::create();
  shell->setExecutable(shellPath);
  shell->setArguments({"-lc", "/usr/bin/env -0"});
  shell->setEnvironment(base);
  shell->setStandardOutput(output);
  // Its own process group, so the time-out stops whatever the profile started as well.
  shell->setNewProcessGroup(true);
  if (shell->launch()) return base;
  const auto deadline = Clock::now() + kTimeout;
  shell->setTerminationHandler([wakeup] { wakeup->poke(); });

  // Read until the shell has exited and the pipe holds nothing more, not until every holder
  // of the write end has closed it: a background process of the profile may keep it open.
  std::vector<std::uint8_t> bytes;
  bool endOfFile = false;
  bool exited = false;
  bool timedOut = false;
  while (!exited) {
    pollfd fds[2] = {{wakeup->readFd(), POLLIN, 0}, {output->readFd(), POLLIN, 0}};
    const int count = ::poll(fds, endOfFile ? 1 : 2, millisecondsUntil(deadline));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    if (count == 0 && Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    if (!endOfFile && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      endOfFile = !readAvailable(output->readFd(), bytes);
    if (fds[0].revents & POLLIN) exited = true;
  }
  // What the shell wrote before it exited is in the pipe already.
  while (exited && !endOfFile && Clock::now() < deadline && readableNow(output->readFd()))
    endOfFile = !readAvailable(output->readFd(), bytes);

  if (!exited) {
    stopGroup(*shell);
    return base;
  }
  shell->waitUntilExit(std::chrono::duration<double>(kGrace).count());
  if (timedOut || shell->isRunning() || shell->terminatedBySignal() ||
      shell->terminationStatus() != 0)
    return base;
  return merge(base, bytes);
}

}  // namespace plovex
