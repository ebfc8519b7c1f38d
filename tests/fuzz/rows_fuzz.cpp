// The rows request decoders (filters and cursors) against a small real database: any input is
// answered or refused with a 4xx ApiError, every reply is JSON, and a cursor the reply hands out
// is accepted back.
//
// Input: byte 0 picks the object, byte 1 the flags, then lines: sort column, after, before, and
// one filter (COL~OP~VALUE) per further line. With the "encode" flag, the after and before lines
// are cursor JSON to be base64url-encoded first, so the fuzzer reaches the cursor decoder's
// checks instead of stopping at the encoding.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "companion/api_error.h"
#include "companion/browse.h"
#include "companion/sqlite.h"

namespace {

using plovex::Db;

constexpr const char* kSchema = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB, d);
  INSERT INTO t
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
    SELECT i, CASE WHEN i % 7 = 0 THEN NULL WHEN i % 5 = 0 THEN printf('%.600c', 'x') ELSE 'a' || i END,
           i / 3.0, CASE WHEN i % 4 = 0 THEN randomblob(3) END,
           CASE i % 3 WHEN 0 THEN 9007199254740993 WHEN 1 THEN 'txt' ELSE NULL END FROM n;
  CREATE TABLE w (k TEXT, n INTEGER, v, PRIMARY KEY (k, n)) WITHOUT ROWID;
  INSERT INTO w SELECT 'k' || (id % 4), id, a FROM t;
  CREATE TABLE r (rowid, oid, _rowid_, x);
  INSERT INTO r SELECT id, id, id, b FROM t;
  CREATE VIEW v AS SELECT a, b FROM t;
)";

std::string makeDatabase() {
  static char dir[] = "/tmp/plovex-rows-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  const std::string path = std::string(dir) + "/f.db";
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "fixture: %s\n", sqlite3_errmsg(raw));
    std::abort();
  }
  sqlite3_close(raw);
  std::atexit([] {
    ::unlink((std::string(dir) + "/f.db").c_str());
    ::rmdir(dir);
  });
  return path;
}

const Db& database() {
  static const std::unique_ptr<Db> db =
      std::make_unique<Db>(makeDatabase(), plovex::OpenMode::ReadOnly);
  return *db;
}

std::string base64url(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k[(v >> bits) & 63];
    }
  }
  if (bits > 0) out += k[(v << (6 - bits)) & 63];
  return out;
}

// The reply, or nothing when the request was refused as it should be (a 4xx).
std::optional<nlohmann::json> answer(const plovex::RowsRequest& req) {
  std::string body;
  try {
    body = plovex::rowsJson(database(), req);
  } catch (const plovex::ApiError& e) {
    if (e.status() >= 500) std::abort();
    return std::nullopt;
  }
  auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply["rows"].is_array()) std::abort();
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const objects[] = {"t", "w", "r", "v", "nope"};
  const unsigned flags = data[1];
  plovex::RowsRequest req;
  req.object = objects[data[0] % 5];
  req.descending = flags & 1;
  req.atEnd = flags & 2;
  req.count = flags & 4;
  const bool encode = flags & 8;
  req.limit = (flags & 16) ? 1 : (flags & 32) ? 3 : 100;

  std::vector<std::string> lines(1);
  for (std::size_t i = 2; i < size; ++i) {
    if (data[i] == '\n')
      lines.emplace_back();
    else
      lines.back() += static_cast<char>(data[i]);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  if (!lines[0].empty()) req.sort = lines[0];
  auto cursor = [&](const std::string& text) { return encode ? base64url(text) : text; };
  if (!lines[1].empty()) req.after = cursor(lines[1]);
  if (!lines[2].empty()) req.before = cursor(lines[2]);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    auto f = plovex::parseRowFilter(lines[i]);
    if (!f) return 0;  // refused before the database sees it
    req.filters.push_back(std::move(*f));
  }

  try {
    const auto reply = answer(req);
    if (!reply) return 0;
    // A cursor handed out is accepted back, both ways.
    for (const char* way : {"next", "prev"}) {
      const auto& c = (*reply)[way];
      if (!c.is_string()) continue;
      plovex::RowsRequest again = req;
      again.atEnd = false;
      again.after.reset();
      again.before.reset();
      (std::string(way) == "next" ? again.after : again.before) = c.get<std::string>();
      if (!answer(again)) std::abort();
    }
  } catch (const plovex::SqliteError& e) {
    // SQL errors on odd but legal input (a filter SQLite cannot compare) are answers too; only
    // an error that is not the statement's own is a fault.
    if (e.primaryCode() != SQLITE_ERROR && e.primaryCode() != SQLITE_TOOBIG &&
        e.primaryCode() != SQLITE_RANGE)
      std::abort();
  }
  return 0;
}
