#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "companion/sqlite.h"

namespace plovex {

// A SQLite value carried whole through JSON, so that it binds back exactly as it was read:
//   null; a JSON integer (INTEGER) or float (REAL); a string (TEXT);
//   {"int": "digits"} for an INTEGER beyond ±(2^53 − 1); {"real": "Infinity"|"-Infinity"}, or
//   {"real": "decimal"} (answered for whole-number REALs, which JavaScript reads as integers);
//   {"base64": "..."} for a BLOB.
struct ExactValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // TEXT or BLOB
};

// A request's JSON text: discarded when it is not JSON. An integer that SQLite cannot hold (beyond
// 64 bits, which the JSON library would otherwise round to a float) is refused with ApiError 400
// rather than stored as a rounded REAL.
nlohmann::json parseJsonText(std::string_view text);

// Throws ApiError 400 naming `what` when json is not one of the forms above.
ExactValue exactFromJson(const nlohmann::json& json, const std::string& what);
nlohmann::json exactToJson(sqlite3_value* value);
void bindExact(Stmt& stmt, int index, const ExactValue& value);

// What a client sends back to say which value it saw: the exact value when it is small, else
// {"digest": "..."} (a 64-bit hash of its storage class and bytes).
nlohmann::json seenToken(sqlite3_value* value);
std::string digestOf(sqlite3_value* value);
// Values up to this size travel whole as their own seen token; longer ones by digest.
constexpr int kMaxExactSeenBytes = 4096;

// The digest of a value fed in parts, for values too large to hold: its storage class, then
// its bytes.
class ValueDigest {
 public:
  explicit ValueDigest(int type);
  void add(const void* bytes, size_t size);
  std::string hex() const;

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

// A row key: the exact values of a statement's columns [from, from + count) as a JSON array.
void appendRowKey(std::string& out, sqlite3_stmt* stmt, int from, int count);

}  // namespace plovex
