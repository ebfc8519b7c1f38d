#pragma once

#include <atomic>
#include <string>

#include "companion/assets.h"
#include "companion/connection_store.h"
#include "companion/console.h"
#include "companion/db_pool.h"

namespace httplib {
class Server;
}

namespace plovex {

struct ServerState {
  ServerState(std::string dataDir, AssetSource assets)
      : dataDir(dataDir), store(dataDir), assets(std::move(assets)) {}

  std::string dataDir;
  std::atomic<int> port{0};
  ConnectionStore store;
  DbPool pool;
  QueryRegistry queries;
  AssetSource assets;
  std::atomic<bool> stopping{false};
};

constexpr size_t kMaxRequestBody = 1 << 20;
constexpr int kWorkerThreads = 64;

// Routes, the Host/Origin checks, the body limit and the thread pool.
void configureServer(httplib::Server& server, ServerState& state);

// Whether a request may be served: the Host is ours, and a writing request comes from our own
// origin or from a native client. Empty when allowed, else the reason.
std::string refusalReason(const std::string& method, const std::string& host,
                          const std::string* origin, const std::string* fetchSite, int port);

}  // namespace plovex
