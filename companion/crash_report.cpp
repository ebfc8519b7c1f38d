#include "companion/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLOVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLOVEX_SANITIZED 1
#endif
#endif

namespace plovex {

namespace {

// Under a sanitizer its own report of a fatal signal is kept, so none of this is installed.
#ifndef PLOVEX_SANITIZED
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE};
constexpr int kMaxFrames = 64;

std::atomic<bool> reporting{false};

// Everything below runs in a signal handler: only write(2) and what touches no lock or heap.
void writeAll(const char* text, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// The report's first line, put together before one write(2), so that what other threads write
// meanwhile cannot land inside it.
struct Line {
  char text[256];
  size_t size = 0;
  void add(const char* s) {
    while (*s && size < sizeof text) text[size++] = *s++;
  }
  void addHex(std::uintptr_t value) {
    char digits[2 + 2 * sizeof value + 1];
    char* p = digits + sizeof digits - 1;
    *p = '\0';
    do {
      *--p = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value);
    *--p = 'x';
    *--p = '0';
    add(p);
  }
};

const char* nameOf(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "a fatal signal";
  }
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  // A second fault while reporting, or one on another thread, dies at once: the handler was
  // reset to the default action on entry.
  if (!reporting.exchange(true)) {
    char thread[17] = {};
    ::prctl(PR_GET_NAME, thread);
    Line line;
    line.add("plovex-server: fatal signal ");
    line.add(nameOf(sig));
    // A fault names its address; a signal sent by a process (kill, abort) has none.
    if (info && info->si_code > 0 && sig != SIGABRT) {
      line.add(" at address ");
      line.addHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    line.add(" in thread ");
    line.add(thread);
    line.add("; backtrace:\n");
    writeAll(line.text, line.size);
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  // Dies of the same signal, with its default action.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}
#endif

}  // namespace

void reportFatalSignals() {
#ifndef PLOVEX_SANITIZED
  // The first backtrace loads the unwinder (libgcc_s), which a signal handler must not do.
  void* frame[1];
  ::backtrace(frame, 1);
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
#endif
}

}  // namespace plovex
