#pragma once

#include "companion/http/message.h"
#include "companion/http_api.h"

namespace plovex {

// Imports stream their bodies (memory stays bounded whatever the size) up to this size; other
// requests keep the general limit.
constexpr size_t kMaxImportBytes = size_t{1} << 40;

http::Response importPreviewRoute(ServerState& state, http::Request& req);
http::Response importRoute(ServerState& state, http::Request& req);
http::Response undoImportRoute(ServerState& state, http::Request& req);
http::Response importProgressRoute(ServerState& state, http::Request& req);

}  // namespace plovex
