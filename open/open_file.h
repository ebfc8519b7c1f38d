#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovex {

// The open-file request body: { path: '...' } with "\" doubled, then "'" escaped.
std::string openFileBody(std::string_view path);

// The first match of `\bKEY\s*:\s*'([^']+)'` in the reply text, group 1.
std::optional<std::string> replyValue(const std::string& reply, std::string_view key);

// Percent-encodes every character outside the URL-path-allowed set (upper-case hex).
std::string percentEncodePath(std::string_view text);

}  // namespace plovex
