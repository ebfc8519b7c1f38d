#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "companion/assets.h"
#include "companion/connection_store.h"
#include "companion/console.h"
#include "companion/console_store.h"
#include "companion/csv_import.h"
#include "companion/db_pool.h"
#include "companion/http/limits.h"
#include "companion/http/router.h"
#include "companion/page_layout.h"

namespace plovex {

struct ServerState {
  ServerState(std::string dataDir, AssetSource assets)
      : dataDir(dataDir), store(dataDir), consoles(dataDir), layout(dataDir), assets(std::move(assets)) {}

  std::string dataDir;
  std::atomic<int> port{0};
  http::Limits limits;
  ConnectionStore store;
  ConsoleStore consoles;
  PageLayoutStore layout;
  DbPool pool;
  QueryRegistry queries;
  ImportRegistry imports;
  AssetSource assets;
  // Replies under /assets/ wait this long (PLOVEX_TEST_ASSET_DELAY_MS; tests of slow assets).
  std::chrono::milliseconds assetDelay{0};
};

// The routing table of the API, the pages and the assets, with the request screen (Host, origin
// and site checks) and the error replies.
http::Router makeRouter(ServerState& state);

// Whether a request may be served: the Host is ours, and a request that writes or reads the API
// (other than the health check) comes from our own page or from a native client. Empty when
// allowed, else the reason.
struct RequestOrigin {
  std::optional<std::string> origin, fetchSite, referer;
};
std::string refusalReason(const std::string& method, const std::string& path,
                          const std::string& host, const RequestOrigin& from, int port);

// For handlers: a JSON reply (with Cache-Control: no-store), and {"error": message}.
http::Reply jsonReply(int status, std::string body);
http::Reply errorReply(int status, const std::string& message);
// The connection named by the route's first capture; ApiError 404 when there is none.
ConnectionEntry connectionOf(ServerState& state, const http::Request& req);
// A pooled connection to the entry's file for the request, with the file's foreign-key setting.
DbPool::Lease leaseFor(ServerState& state, const ConnectionEntry& entry, const http::Request& req);
// An integer query parameter, or fallback when absent; ApiError 400 when not a number.
int intParam(const http::Request& req, const char* name, int fallback);

}  // namespace plovex
