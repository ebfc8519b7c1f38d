#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "companion/sqlite.h"

namespace plovex {

// A JSON answer with its HTTP status, for answers that carry more than an error message.
struct JsonReply {
  int status = 200;
  std::string body;
};

struct ColumnShape {
  std::string name;
  std::string type;
  bool notnull = false;
  std::optional<std::string> dflt;
  int pk = 0;
  bool generated = false;
};

// A table as writes see it. Rows are addressed by keyColumns: the rowid (under a name no column
// takes) or, for a WITHOUT ROWID table, the primary key.
struct TableShape {
  std::string name;
  bool withoutRowid = false;
  std::vector<ColumnShape> columns;
  std::vector<std::string> keyColumns;
  std::string rowidAlias;  // the INTEGER PRIMARY KEY column, if there is one
};

// Throws ApiError 403 when the file is read-only.
void requireWritable(const Db& db);
// Throws ApiError: 404 no such table or view, 403 when the file is read-only or the object is a
// view or a table without a usable row key.
TableShape writableTable(const Db& db, const std::string& name);
TableShape tableShape(const Db& db, const std::string& name);

// The write requests. Each runs in one immediate transaction; values are bound, names quoted.
// {"object","key","column","value","seen"} -> {"key","cell","seen","previous"?}; 409 with
// {"error","current","currentSeen"} when the value is no longer the one seen.
JsonReply updateCell(Db& db, const nlohmann::json& request);
// The next part of an uploaded value, moved into out; false after the last.
using BlobParts = std::function<bool(std::string& out)>;
// {"object","key","column","seen"} and a BLOB read part by part (length: its size, when known)
// -> as updateCell. With a length, into a rowid table where no trigger, CHECK, index, foreign
// key or generated column would see it half written, it is written in place part by part;
// otherwise it is read whole first. 413 beyond SQLite's length limit.
JsonReply replaceBlob(Db& db, const nlohmann::json& request, std::optional<std::uint64_t> length,
                      const BlobParts& next);
// {"object","values":{column: value}} -> {"key","row"}; columns left out get their defaults.
JsonReply insertRow(Db& db, const nlohmann::json& request);
// {"object","keys":[key...]} -> {"deleted","rows":[{"key","values"}]} (values for undoing).
JsonReply deleteRows(Db& db, const nlohmann::json& request);
// {"object","key"} -> {"key","row"}: a copy with a new rowid (the primary key is copied too in
// tables keyed by it, which then fails as a duplicate key).
JsonReply duplicateRow(Db& db, const nlohmann::json& request);

// One whole cell, for downloads and editors.
struct CellContent {
  int type = 0;  // SQLITE_NULL ... SQLITE_BLOB
  std::string bytes;  // TEXT or BLOB; numbers as their text
  nlohmann::json exact;
  nlohmann::json seen;
};
CellContent readCell(const Db& db, const std::string& object, const std::string& keyJson,
                     const std::string& column);

}  // namespace plovex
