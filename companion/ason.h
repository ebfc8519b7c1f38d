#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovex {

// The single-quoted object notation of the open-file request and reply and of server.ason:
// `{ path: '/a/b.db' }`. Keys are bare words; values are single-quoted strings in which `\\` and
// `\'` are the only escapes (any other character, backslashes included, is taken literally), or
// bare words such as numbers.
struct AsonParse {
  std::map<std::string, std::string> fields;
  std::string error;  // empty on success
};

AsonParse parseAson(std::string_view text);

// Writes `{ key: 'value', ... }` with the values escaped.
std::string writeAson(const std::vector<std::pair<std::string, std::string>>& fields);

std::string quoteAsonString(std::string_view value);

}  // namespace plovex
