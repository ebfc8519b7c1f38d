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
#include <thread>

#include "companion/data_folder.h"
#include "companion/http/server.h"
#include "companion/http_api.h"
#include "companion/peer_uid.h"

namespace plovex {

namespace {

// Shutdown has this long to end every thread; past it the process exits all the same (SQLite's
// journal keeps the files sound, as after a crash).
constexpr std::chrono::milliseconds kStopBound{700};

void announce(const std::string& address) {
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
}

// Waits for the server that holds the lock to answer. 0 once it does (its address printed),
// -1 when the lock came free (the caller tries again), 1 when it never answers.
int adoptLockHolder(const std::string& dataDir, DataFolderLock& lock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto text = readWholeFile(serverAsonPath(dataDir))) {
      if (const auto address = extractServerAddress(*text); address && isHealthy(*address, 1000)) {
        announce(*address);
        std::fprintf(stderr, "plovex-server: a server for %s is already running at %s\n",
                     dataDir.c_str(), address->c_str());
        return 0;
      }
    }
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
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  const size_t reserve = 256;
  if (lim.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t room = lim.rlim_cur > reserve * 2 ? lim.rlim_cur - reserve : lim.rlim_cur / 2;
  return std::min(wanted, room);
}

std::chrono::milliseconds assetDelayFromEnvironment() {
  const char* env = std::getenv("PLOVEX_TEST_ASSET_DELAY_MS");
  if (!env || !*env) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::strtol(env, nullptr, 10));
}

}  // namespace

int runServe(const std::string& dataDir) {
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

  DataFolderLock lock(dataDir);
  switch (lock.tryAcquire()) {
    case DataFolderLock::Result::Acquired:
      break;
    case DataFolderLock::Result::HeldByOther:
      if (const int r = adoptLockHolder(dataDir, lock); r >= 0) return r;
      break;
    case DataFolderLock::Result::Failed:
      std::fprintf(stderr, "plovex-server: cannot lock the data folder %s: %s\n", dataDir.c_str(),
                   std::strerror(errno));
      return 1;
  }

  ServerState state(dataDir, AssetSource(assetDirFromEnvironment()));
  state.limits.connections = connectionCapFor(state.limits.connections);
  state.assetDelay = assetDelayFromEnvironment();
  const http::Router router = makeRouter(state);
  http::ServerOptions options;
  options.limits = state.limits;
  options.defaultHeaders = {{"X-Content-Type-Options", "nosniff"}};
  options.admit = [](int fd) { return peerIsOwnerOrRoot(fd); };
  http::Server server(router, options);
  int port = 0;
  try {
    port = server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plovex-server: cannot listen on 127.0.0.1: %s\n", e.what());
    return 1;
  }
  state.port = port;
  const std::string address = "http://127.0.0.1:" + std::to_string(port);

  const std::string asonPath = serverAsonPath(dataDir);
  const std::string ason = "{ url: '" + address + "', pid: " + std::to_string(::getpid()) + " }\n";
  if (!writeFileAtomically(asonPath, ason)) {
    std::fprintf(stderr, "plovex-server: cannot write %s: %s\n", asonPath.c_str(),
                 std::strerror(errno));
  }
  announce(address);
  std::fprintf(stderr, "plovex-server: serving %s at %s\n", dataDir.c_str(), address.c_str());

  int received = 0;
  sigwait(&signals, &received);
  ::unlink(asonPath.c_str());
  if (!server.stop(std::chrono::steady_clock::now() + kStopBound)) {
    std::fprintf(stderr, "plovex-server: work still running at shutdown; exiting anyway\n");
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace plovex
