#pragma once

#include "companion/http/message.h"
#include "companion/http_api.h"

namespace plovex {

// The handlers of the write routes (cell edits, rows, structure) and of whole-cell reads.
http::Response editCellRoute(ServerState& state, http::Request& req);
// A BLOB cell replaced by a streamed upload; its largest size, past which the HTTP layer
// answers 413 before reading (SQLite's own limit, which may be lower, is checked after).
constexpr size_t kMaxBlobBytes = 1'000'000'000;
http::Response replaceBlobRoute(ServerState& state, http::Request& req);
http::Response insertRowRoute(ServerState& state, http::Request& req);
http::Response deleteRowsRoute(ServerState& state, http::Request& req);
http::Response duplicateRowRoute(ServerState& state, http::Request& req);
http::Response cellRoute(ServerState& state, http::Request& req);
http::Response structureRoute(ServerState& state, http::Request& req);

}  // namespace plovex
