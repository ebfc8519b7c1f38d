#include "companion/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "companion/data_folder.h"
#include "companion/http_api.h"

namespace plovex {

namespace {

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
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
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
  httplib::Server server;
  configureServer(server, state);
  int listenFd = -1;
  server.set_socket_options([&listenFd](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd = fd;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "plovex-server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  // The library listens with a tiny backlog; a burst of connections would then wait for SYN
  // retries (a second or more), so widen it.
  if (listenFd >= 0) ::listen(listenFd, SOMAXCONN);
  state.port = port;
  const std::string address = "http://127.0.0.1:" + std::to_string(port);

  const pthread_t mainThread = pthread_self();
  std::thread listener([&server, mainThread] {
    server.listen_after_bind();
    pthread_kill(mainThread, SIGUSR1);  // wakes sigwait when the loop ended on its own
  });
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running() && std::chrono::steady_clock::now() < readyBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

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
  state.stopping = true;
  ::unlink(asonPath.c_str());
  server.stop();
  listener.join();
  if (received == SIGUSR1) {
    std::fprintf(stderr, "plovex-server: the server stopped unexpectedly\n");
    return 1;
  }
  return 0;
}

}  // namespace plovex
