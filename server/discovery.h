#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace plovex {

// The first server address in the text: per line, "http://127.0.0.1:" first, else
// "http://localhost:", cut at a space, ' " , or ); a line whose candidate does not parse
// is skipped.
std::optional<Url> extractHttpUrl(std::string_view text);

// The address in <dataDir>/server.ason, or absent.
std::optional<Url> readServerAsonUrl(const std::string& dataDir);

// GET <address>/api/health answered with 200 within 1.0 s; returns within about 1.2 s.
// Blocks; never on the main thread.
bool isHealthy(const Url& address);

// scheme "://" host ":" port (80 without an explicit port), no path.
std::string originOf(const Url& address);

}  // namespace plovex
