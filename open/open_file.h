#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovex {

// The open-file request body: { path: '...' } with "\" doubled, then "'" escaped.
std::string openFileBody(std::string_view path);

// The value of the first `KEY: '...'` in the reply text whose key starts at a word boundary
// and whose value is not empty, with the writer's escapes `\\` and `\'` undone.
std::optional<std::string> replyValue(const std::string& reply, std::string_view key);

// Percent-encodes every character outside the URL-path-allowed set (upper-case hex).
std::string percentEncodePath(std::string_view text);

}  // namespace plovex
