/*
 * Runs the server for one data folder, from taking the folder's lock to an orderly stop on a
 * signal. The lock decides the path: the process that gets it starts a server, while one that
 * finds it held waits for the holder to answer and passes on its address. The holder publishes its
 * address in a file in which later processes look it up. Standard output carries just the address,
 * and messages for people go to standard error. Signals are blocked before the server starts,
 * because its threads must inherit the mask.
 */
#include "companion/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "companion/crash_report.h"
#include "companion/data_folder.h"
#include "companion/http/server.h"
#include "companion/http_api.h"
#include "companion/peer_uid.h"
#include "companion/sqlite.h"

namespace plovex {

namespace {

// Shutdown has this long to end every thread; past it the process exits all the same (SQLite's
// journal keeps the files sound, as after a crash).
constexpr std::chrono::milliseconds kStopBound{700};

void announce(const std::string& address) {
  // Standard output is fully buffered when it is a pipe, so without the flush a parent process
  // reading the address could wait until exit.
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
}

// Waits for the server that holds the lock to answer. 0 once it does (its address printed),
// -1 when the lock came free (the caller tries again), 1 when it never answers.
int adoptLockHolder(const std::string& dataDir, DataFolderLock& lock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // The holder takes the lock before it writes this file, and a crash can leave an old file
    // behind. So the file may be missing or stale, and its address counts only once a server
    // answers there.
    if (const auto text = readWholeFile(serverAsonPath(dataDir))) {
      if (const auto address = extractServerAddress(*text); address && isHealthy(*address, 1000)) {
        announce(*address);
        std::fprintf(stderr, "plovex-server: a server for %s is already running at %s\n",
                     dataDir.c_str(), address->c_str());
        return 0;
      }
    }
    // The holder may exit while this loop waits. The lock is then taken here, on the caller's own
    // object, and stays held on return.
    if (lock.tryAcquire() == DataFolderLock::Result::Acquired) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "plovex-server: another server holds the lock of %s but does not answer\n",
               dataDir.c_str());
  return 1;
}

// Room for the connection cap: the soft descriptor limit raised to the hard one, and the cap
// kept below what is left for databases and files.
size_t connectionCapFor(size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  // A process may raise its soft limit up to the hard one without privileges. The limit is read
  // again afterwards, so a refused change leaves the real value in lim.
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  const size_t reserve = 256;
  if (lim.rlim_cur == RLIM_INFINITY) return wanted;
  // With 1024 descriptors the room is 1024 - 256 = 768; with 400 it is half, 200. The two rules
  // meet at 512, where both give 256, so a small limit never makes the subtraction wrap below
  // zero.
  const size_t room = lim.rlim_cur > reserve * 2 ? lim.rlim_cur - reserve : lim.rlim_cur / 2;
  return std::min(wanted, room);
}

std::chrono::milliseconds assetDelayFromEnvironment() {
  const char* env = std::getenv("PLOVEX_TEST_ASSET_DELAY_MS");
  // Unset or empty means no delay, and so does text without a leading number, for which strtol
  // returns 0.
  if (!env || !*env) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::strtol(env, nullptr, 10));
}

// PLOVEX_TEST_LIMITS="idleMs=200,connections=4,...": smaller limits for tests, which could not
// otherwise reach them in reasonable time. Unknown names and bad numbers are ignored.
void applyTestLimits(http::Limits& limits) {
  const char* env = std::getenv("PLOVEX_TEST_LIMITS");
  if (!env) return;
  std::string_view rest = env;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // "idleMs=200,connections=4" is cut at index 10 into "idleMs=200" and the rest
    // "connections=4". That has no comma, so it is the last item and rest becomes empty, which
    // ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq);
    char* end = nullptr;
    const std::string text(item.substr(eq + 1));
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // end stops at the first character that is no digit, so "12x" is skipped whole rather than
    // read as 12.
    if (text.empty() || *end) continue;
    const std::chrono::milliseconds ms(v);
    if (name == "headBytes") limits.headBytes = v;
    if (name == "headMs") limits.headTime = ms;
    if (name == "bodyMs") limits.bodyTime = ms;
    if (name == "bodyIdleMs") limits.bodyIdleTime = ms;
    if (name == "uploadMinRate") limits.uploadMinRate = v;
    if (name == "uploadRateWindowMs") limits.uploadRateWindow = ms;
    if (name == "idleMs") limits.idleTime = ms;
    if (name == "sendStallMs") limits.sendStall = ms;
    if (name == "connections") limits.connections = v;
    if (name == "workThreads") limits.workThreads = static_cast<unsigned>(v);
    if (name == "longWorkThreads") limits.longWorkThreads = static_cast<unsigned>(v);
    if (name == "workQueue") limits.workQueue = v;
    if (name == "ioThreads") limits.ioThreads = static_cast<unsigned>(v);
    if (name == "workNice") limits.workNice = static_cast<int>(v);
    if (name == "workDeadlineMs") limits.workDeadline = ms;
    if (name == "replyBytes") limits.replyBytes = v;
  }
}

}  // namespace

int runServe(const std::string& dataDir) {
  reportFatalSignals();
  if (!makeDataDir(dataDir)) {
    std::fprintf(stderr, "plovex-server: cannot create the data folder %s: %s\n", dataDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Signals are taken by sigwait on this thread; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Declared before the state and the server, so it is destroyed after them and outlives both on a
  // normal return.
  DataFolderLock lock(dataDir);
  switch (lock.tryAcquire()) {
    case DataFolderLock::Result::Acquired:
      break;
    case DataFolderLock::Result::HeldByOther:
      // A result of -1 means adoptLockHolder has already acquired this lock, so start-up goes on
      // without another try.
      if (const int r = adoptLockHolder(dataDir, lock); r >= 0) return r;
      break;
    case DataFolderLock::Result::Failed:
      std::fprintf(stderr, "plovex-server: cannot lock the data folder %s: %s\n", dataDir.c_str(),
                   std::strerror(errno));
      return 1;
  }

  configureSqliteForServer();
  ServerState state(dataDir, AssetSource(assetDirFromEnvironment()));
  applyTestLimits(state.limits);
  // The cap comes after the test limits, so a connection count set there is held to the descriptor
  // limit too. Both must come before the limits are copied into the server's options below.
  state.limits.connections = connectionCapFor(state.limits.connections);
  state.assetDelay = assetDelayFromEnvironment();
  const http::Router router = makeRouter(state);
  http::ServerOptions options;
  options.limits = state.limits;
  options.defaultHeaders = {{"X-Content-Type-Options", "nosniff"}};
  // Any local user can connect to the loopback address, so each socket is judged by its peer and
  // not by its address.
  options.admit = [](int fd) { return peerIsOwnerOrRoot(fd); };
  http::Server server(router, options);
  int port = 0;
  try {
    port = server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plovex-server: cannot listen on 127.0.0.1: %s\n", e.what());
    return 1;
  }
  // The port is known only once start has returned.
  state.port = port;
  const std::string address = "http://127.0.0.1:" + std::to_string(port);

  const std::string asonPath = serverAsonPath(dataDir);
  const std::string ason = "{ url: '" + address + "', pid: " + std::to_string(::getpid()) + " }\n";
  // Written after start, so that the address can already be connected to. A failure does not stop
  // this server, but a second process then finds no address for it, and gives up after about 15
  // seconds if the lock stays held.
  if (!writeFileAtomically(asonPath, ason)) {
    std::fprintf(stderr, "plovex-server: cannot write %s: %s\n", asonPath.c_str(),
                 std::strerror(errno));
  }
  announce(address);
  std::fprintf(stderr, "plovex-server: serving %s at %s\n", dataDir.c_str(), address.c_str());

  int received = 0;
  sigwait(&signals, &received);
  ::unlink(asonPath.c_str());
  // The address file is removed before this, so a process starting now does not pick up a server
  // that is going away.
  if (!server.stop(std::chrono::steady_clock::now() + kStopBound)) {
    std::fprintf(stderr, "plovex-server: work still running at shutdown; exiting anyway\n");
    std::fflush(stderr);
    // Threads are still running, so a plain return would destroy the state and the router under
    // them. _Exit runs no destructors or exit handlers.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace plovex
