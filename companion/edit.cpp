#include "companion/edit.h"

#include <strings.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "companion/api_error.h"
#include "companion/browse.h"
#include "companion/cascade.h"
#include "companion/cells.h"
#include "companion/exact_value.h"
#include "companion/transaction.h"

namespace plovex {

namespace {

using nlohmann::json;

// An old value travels back for undo up to this size; larger ones cannot be undone.
constexpr int kMaxUndoBytes = 512 * 1024;
constexpr size_t kMaxRowsPerDelete = 10000;
// BLOB uploads larger than this are written in place, part by part (where they can be).
constexpr std::uint64_t kInPlaceFrom = 64 * 1024;
constexpr size_t kBodyPartBytes = 256 * 1024;

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json& field(const json& request, const char* name) {
  if (!request.is_object() || !request.contains(name)) {
    throw ApiError(400, std::string("missing field: ") + name);
  }
  return request[name];
}

std::string textField(const json& request, const char* name) {
  const json& v = field(request, name);
  if (!v.is_string() || v.get<std::string>().empty()) {
    throw ApiError(400, std::string(name) + " must be a non-empty string");
  }
  return v;
}

std::string joinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quoteIdentifier(n);
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// " WHERE k1 = ? AND k2 = ?"
std::string keyWhere(const TableShape& t) {
  std::string out;
  for (const auto& k : t.keyColumns) out += (out.empty() ? " WHERE " : " AND ") + quoteIdentifier(k) + " = ?";
  return out;
}

std::vector<ExactValue> parseKey(const TableShape& t, const json& key) {
  if (!key.is_array() || key.size() != t.keyColumns.size()) {
    throw ApiError(400, "key must be an array of " + std::to_string(t.keyColumns.size()) +
                            " value(s), as the rows gave it");
  }
  std::vector<ExactValue> out;
  for (const auto& v : key) out.push_back(exactFromJson(v, "key"));
  return out;
}

int bindKey(Stmt& stmt, int first, const std::vector<ExactValue>& key) {
  for (const auto& v : key) bindExact(stmt, first++, v);
  return first;
}

const ColumnShape* findColumn(const TableShape& t, const std::string& name) {
  refuseNulBytes(name, "the column name");
  auto it = std::find_if(t.columns.begin(), t.columns.end(), [&](auto& c) { return c.name == name; });
  return it == t.columns.end() ? nullptr : &*it;
}

const ColumnShape& writableColumn(const TableShape& t, const std::string& name) {
  const ColumnShape* c = findColumn(t, name);
  if (!c) throw ApiError(400, "no such column: " + name);
  if (c->generated) throw ApiError(400, "a generated column cannot be written: " + name);
  return *c;
}

// The columns shown in rows, in order (generated ones included).
std::vector<std::string> shownColumns(const TableShape& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) out.push_back(c.name);
  return out;
}

// RETURNING the key and the shown columns; the reply {"key", "row"} from its row.
std::string returningKeyAndRow(const TableShape& t) {
  return " RETURNING " + joinQuoted(t.keyColumns) + ", " + joinQuoted(shownColumns(t));
}

// The key and the cells; with `seen`, also what each stored column holds, as an edit's "seen",
// so that undoing an insert deletes the row only while it still holds those values.
std::string keyAndRow(const TableShape& t, Stmt& stmt, bool seen = false) {
  const int keys = static_cast<int>(t.keyColumns.size());
  std::string out = "{\"key\":";
  appendRowKey(out, stmt.get(), 0, keys);
  out += ",\"row\":[";
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (c) out += ',';
    appendJsonCell(out, stmt.get(), keys + static_cast<int>(c), CellSize::Preview);
  }
  out += "]";
  RealTexts reals;
  reals.addRow(0, stmt.get(), keys, static_cast<int>(t.columns.size()));
  reals.appendField(out);
  if (seen) {
    json values = json::object();
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (!t.columns[c].generated) {
        values[t.columns[c].name] = seenToken(sqlite3_column_value(stmt.get(), keys + static_cast<int>(c)));
      }
    }
    out += ",\"seen\":" + dump(values);
  }
  return out + "}";
}

// Steps a RETURNING statement to its end, so its change is complete.
void finish(Stmt& stmt) {
  while (stmt.step()) {
  }
}

using ValuePtr = std::unique_ptr<sqlite3_value, decltype(&sqlite3_value_free)>;

ValuePtr copyValue(sqlite3_value* v) {
  return ValuePtr(sqlite3_value_dup(v), &sqlite3_value_free);
}

}  // namespace

TableShape tableShape(const Db& db, const std::string& name) {
  const ObjectInfo info = describeObject(db, name);
  TableShape t;
  t.name = name;
  t.withoutRowid = info.withoutRowid;
  if (info.type != "table") return t;
  t.keyColumns = info.keyColumns;
  Stmt stmt(db,
            "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)");
  stmt.bind(1, std::string_view(name));
  int pkCount = 0;
  while (stmt.step()) {
    if (stmt.int64(5) == 1) continue;  // hidden column of a virtual table
    ColumnShape c;
    c.name = stmt.text(0);
    c.type = stmt.text(1);
    c.notnull = stmt.int64(2) != 0;
    if (!stmt.isNull(3)) c.dflt = stmt.text(3);
    c.pk = static_cast<int>(stmt.int64(4));
    c.generated = stmt.int64(5) == 2 || stmt.int64(5) == 3;
    if (c.pk) ++pkCount;
    t.columns.push_back(std::move(c));
  }
  if (!t.withoutRowid && pkCount == 1) {
    for (const auto& c : t.columns) {
      if (c.pk && strcasecmp(c.type.c_str(), "INTEGER") == 0) t.rowidAlias = c.name;
    }
  }
  return t;
}

void requireWritable(const Db& db) {
  if (db.readOnly()) throw ApiError(403, "the database is read-only (no write permission on the file)");
}

TableShape writableTable(const Db& db, const std::string& name) {
  const ObjectInfo info = describeObject(db, name);
  requireWritable(db);
  if (info.type != "table") throw ApiError(403, name + " is a view: its rows cannot be changed here");
  if (!info.keyset) {
    throw ApiError(403, name + " has no usable row key (its columns take every rowid name): read-only");
  }
  return tableShape(db, name);
}

namespace {

// The cell an edit writes, and the value the client saw there.
struct CellTarget {
  TableShape t;
  std::vector<ExactValue> key;
  std::string column;
  json seen;
  std::string table;  // quoted, in main
  std::string col;    // quoted
};

// {"object","key","column","seen"} of an edit, checked against the table.
CellTarget cellTarget(const Db& db, const json& request) {
  CellTarget c;
  c.t = writableTable(db, textField(request, "object"));
  c.key = parseKey(c.t, field(request, "key"));
  c.column = textField(request, "column");
  writableColumn(c.t, c.column);
  c.table = "main." + quoteIdentifier(c.t.name);
  c.col = quoteIdentifier(c.column);
  return c;
}

bool byDigest(const json& seen) {
  return seen.is_object() && seen.contains("digest");
}

void checkSeenForm(const json& seen) {
  if (byDigest(seen) && !seen["digest"].is_string()) {
    throw ApiError(400, "seen: digest must be a string");
  }
}

// What an exact "seen" binds as (nothing for one seen by its digest).
ExactValue seenExact(const json& seen, const std::string& what) {
  return byDigest(seen) ? ExactValue{} : exactFromJson(seen, what);
}

// Whether `now` is still the value a client saw: `sqlIs` is SQLite's `now IS seen`, for one seen
// exactly.
bool stillSeen(sqlite3_value* now, const json& seen, const ExactValue& exact, bool sqlIs) {
  if (byDigest(seen)) return digestOf(now) == seen["digest"].get<std::string>();
  // Rows show integers beyond 2^53 as their decimal text, so that text stands for the integer.
  const bool bigIntegerText = exact.type == SQLITE_TEXT && sqlite3_value_type(now) == SQLITE_INTEGER &&
                              std::to_string(sqlite3_value_int64(now)) == exact.bytes;
  return sqlIs || bigIntegerText;
}

// In the write transaction: the cell's value (a copy) when it is still the one the client saw;
// else the 409 answer with the value there now.
std::variant<ValuePtr, JsonReply> seenValue(Db& db, const CellTarget& c) {
  const ExactValue seenValue = seenExact(c.seen, "seen");
  Stmt current(db, "SELECT " + c.col + ", " + c.col + " IS ? FROM " + c.table + keyWhere(c.t));
  bindExact(current, 1, seenValue);
  bindKey(current, 2, c.key);
  if (!current.step()) throw ApiError(404, "the row is no longer there (deleted by another program?)");
  sqlite3_value* now = sqlite3_column_value(current.get(), 0);
  if (!stillSeen(now, c.seen, seenValue, current.int64(1) == 1)) {
    std::string body = "{\"error\":\"the value was changed meanwhile by another program\",\"current\":";
    appendJsonCell(body, current.get(), 0, CellSize::Preview);
    body += ",\"currentSeen\":" + dump(seenToken(now)) + "}";
    return JsonReply{409, body};
  }
  return copyValue(now);
}

// The answer of an edit, from a row of the key columns then the cell written.
std::string editAnswer(const CellTarget& c, Stmt& row, sqlite3_value* old) {
  const int keys = static_cast<int>(c.t.keyColumns.size());
  std::string body = "{\"key\":";
  appendRowKey(body, row.get(), 0, keys);
  body += ",\"cell\":";
  appendJsonCell(body, row.get(), keys, CellSize::Preview);
  if (sqlite3_column_type(row.get(), keys) == SQLITE_FLOAT) {
    body += ",\"cellText\":";
    appendJsonString(body, shellReal(sqlite3_column_double(row.get(), keys)));
  }
  body += ",\"seen\":" + dump(seenToken(sqlite3_column_value(row.get(), keys)));
  if (sqlite3_value_bytes(old) <= kMaxUndoBytes) body += ",\"previous\":" + dump(exactToJson(old));
  body += "}";
  return body;
}

// Writes value over the cell, which still holds old; the answer.
JsonReply writeCell(Db& db, const CellTarget& c, const ExactValue& value, sqlite3_value* old) {
  Stmt update(db, "UPDATE " + c.table + " SET " + c.col + " = ?" + keyWhere(c.t) + " AND " + c.col +
                      " IS ? RETURNING " + joinQuoted(c.t.keyColumns) + ", " + c.col);
  bindExact(update, 1, value);
  const int next = bindKey(update, 2, c.key);
  sqlite3_bind_value(update.get(), next, old);
  if (!update.step()) throw ApiError(409, "the value was changed meanwhile by another program");
  std::string body = editAnswer(c, update, old);
  finish(update);
  return {200, body};
}

// One transaction: the check of what was seen, then the write.
JsonReply writeSeenCell(Db& db, const CellTarget& c, const ExactValue& value) {
  WriteTransaction tx(db);
  auto current = seenValue(db, c);
  if (auto* conflict = std::get_if<JsonReply>(&current)) return *conflict;
  const JsonReply reply = writeCell(db, c, value, std::get<ValuePtr>(current).get());
  tx.commit();
  return reply;
}

}  // namespace

JsonReply updateCell(Db& db, const json& request) {
  CellTarget c = cellTarget(db, request);
  const ExactValue value = exactFromJson(field(request, "value"), "value");
  c.seen = field(request, "seen");
  checkSeenForm(c.seen);
  return writeSeenCell(db, c, value);
}

namespace {

// Whether a new BLOB can go into the cell as zeros first and then be written in place: only
// when nothing that runs on the UPDATE (a trigger, a CHECK, a generated column, an index, a
// foreign key) would see those zeros, and the row has a rowid.
bool writableInPlace(const Db& db, const CellTarget& c) {
  if (c.t.withoutRowid) return false;
  for (const auto& col : c.t.columns) {
    if (col.generated) return false;
  }
  Stmt stmt(db,
            "SELECT (SELECT count(*) FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1)"
            " + (SELECT count(*) FROM main.sqlite_schema WHERE type = 'table' AND name = ?1"
            "     AND sql LIKE '%check%')"
            " + (SELECT count(*) FROM pragma_index_list(?1) AS l, pragma_index_info(l.name) AS i"
            "     WHERE i.name = ?2)"
            " + (SELECT count(*) FROM pragma_foreign_key_list(?1) WHERE \"from\" = ?2)");
  stmt.bind(1, std::string_view(c.t.name));
  stmt.bind(2, std::string_view(c.column));
  return stmt.step() && stmt.int64(0) == 0;
}

using BlobPtr = std::unique_ptr<sqlite3_blob, decltype(&sqlite3_blob_close)>;

BlobPtr openBlob(Db& db, const CellTarget& c, sqlite3_int64 rowid, bool write) {
  sqlite3_blob* raw = nullptr;
  if (sqlite3_blob_open(db.get(), "main", c.t.name.c_str(), c.column.c_str(), rowid, write, &raw) != SQLITE_OK) {
    sqlite3_blob_close(raw);
    db.fail();
  }
  return BlobPtr(raw, &sqlite3_blob_close);
}

// {"blob":SIZE,"hex":"..."}, as rows show a BLOB, from its first bytes.
std::string blobCell(std::uint64_t size, std::string_view prefix) {
  std::string out = "{\"blob\":" + std::to_string(size) + ",\"hex\":\"";
  appendHex(out, reinterpret_cast<const unsigned char*>(prefix.data()), std::min(prefix.size(), kBlobPrefixBytes));
  return out + "\"}";
}

// A BLOB too large to undo, seen by its digest: read part by part to check it. The 409 answer
// when it changed.
std::optional<JsonReply> checkLargeBlob(Db& db, const CellTarget& c, sqlite3_int64 rowid) {
  const BlobPtr blob = openBlob(db, c, rowid, false);
  const int size = sqlite3_blob_bytes(blob.get());
  ValueDigest digest(SQLITE_BLOB);
  std::string part(kBodyPartBytes, '\0'), prefix;
  for (int at = 0; at < size;) {
    const int n = std::min(size - at, static_cast<int>(part.size()));
    if (sqlite3_blob_read(blob.get(), part.data(), n, at) != SQLITE_OK) db.fail();
    if (at == 0) prefix.assign(part.data(), std::min<size_t>(n, kBlobPrefixBytes));
    digest.add(part.data(), static_cast<size_t>(n));
    at += n;
  }
  const std::string now = digest.hex();
  const bool same = byDigest(c.seen) && c.seen["digest"] == now;
  if (same) return std::nullopt;
  return JsonReply{409, "{\"error\":\"the value was changed meanwhile by another program\",\"current\":" +
                            blobCell(static_cast<std::uint64_t>(size), prefix) +
                            ",\"currentSeen\":" + dump(json{{"digest", now}}) + "}"};
}

// In the write transaction: the cell becomes a BLOB of `length` zeros, and the parts are written
// over them in place, so neither the old value (when large) nor the new one is held whole.
JsonReply writeBlobInPlace(Db& db, const CellTarget& c, std::uint64_t length, const BlobParts& next) {
  const std::string rowidName = quoteIdentifier(c.t.keyColumns[0]);
  Stmt current(db, "SELECT " + rowidName + ", typeof(" + c.col + "), length(" + c.col + ") FROM " + c.table +
                       keyWhere(c.t));
  bindKey(current, 1, c.key);
  if (!current.step()) throw ApiError(404, "the row is no longer there (deleted by another program?)");
  const sqlite3_int64 rowid = current.int64(0);
  const bool largeOld = current.text(1) == "blob" && current.int64(2) > kMaxUndoBytes;
  current.reset();
  std::optional<json> previous;
  if (largeOld) {
    if (auto conflict = checkLargeBlob(db, c, rowid)) return *conflict;
  } else {
    auto seen = seenValue(db, c);
    if (auto* conflict = std::get_if<JsonReply>(&seen)) return *conflict;
    sqlite3_value* old = std::get<ValuePtr>(seen).get();
    if (sqlite3_value_bytes(old) <= kMaxUndoBytes) previous = exactToJson(old);
  }

  Stmt update(db, "UPDATE " + c.table + " SET " + c.col + " = zeroblob(?) WHERE " + rowidName + " = ?");
  sqlite3_bind_int64(update.get(), 1, static_cast<sqlite3_int64>(length));
  sqlite3_bind_int64(update.get(), 2, rowid);
  update.step();
  const BlobPtr blob = openBlob(db, c, rowid, true);
  ValueDigest digest(SQLITE_BLOB);
  std::string part, prefix;
  std::uint64_t written = 0;
  while (next(part)) {
    if (written + part.size() > length) throw ApiError(400, "the body is longer than its Content-Length");
    if (sqlite3_blob_write(blob.get(), part.data(), static_cast<int>(part.size()), static_cast<int>(written)) !=
        SQLITE_OK) {
      db.fail();
    }
    if (prefix.size() < kBlobPrefixBytes) prefix += part.substr(0, kBlobPrefixBytes - prefix.size());
    digest.add(part.data(), part.size());
    written += part.size();
  }
  if (written != length) throw ApiError(400, "the body is shorter than its Content-Length");

  std::string body = "{\"key\":" + dump(json::array({rowid})) + ",\"cell\":" + blobCell(length, prefix) +
                     ",\"seen\":" + dump(json{{"digest", digest.hex()}});
  if (previous) body += ",\"previous\":" + dump(*previous);
  return {200, body + "}"};
}

std::string wholeBody(const BlobParts& next, std::uint64_t limit) {
  std::string out, part;
  while (next(part)) {
    if (out.size() + part.size() > limit) throw ApiError(413, "the file is larger than SQLite's limit of " + std::to_string(limit) + " bytes");
    out += part;
  }
  return out;
}

}  // namespace

JsonReply replaceBlob(Db& db, const json& request, std::optional<std::uint64_t> length,
                      const BlobParts& next) {
  CellTarget c = cellTarget(db, request);
  c.seen = field(request, "seen");
  checkSeenForm(c.seen);
  const auto limit = static_cast<std::uint64_t>(sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, -1));
  if (length && *length > limit) {
    throw ApiError(413, "the file is larger than SQLite's limit of " + std::to_string(limit) + " bytes");
  }
  if (length && *length > kInPlaceFrom && writableInPlace(db, c)) {
    WriteTransaction tx(db, "a BLOB upload");
    const JsonReply reply = writeBlobInPlace(db, c, *length, next);
    if (reply.status == 200) tx.commit();
    return reply;
  }
  // Small, without a length, or where the zeros would be seen: the BLOB is read whole first.
  ExactValue value;
  value.type = SQLITE_BLOB;
  value.bytes = wholeBody(next, limit);
  return writeSeenCell(db, c, value);
}

JsonReply insertRow(Db& db, const json& request) {
  const TableShape t = writableTable(db, textField(request, "object"));
  const json values = request.contains("values") ? request["values"] : json::object();
  if (!values.is_object()) throw ApiError(400, "values must be an object {column: value}");
  std::vector<std::string> names;
  std::vector<ExactValue> bound;
  for (const auto& [name, v] : values.items()) {
    // The rowid under its own name, so that undoing a delete gives the row its key back.
    const bool rowid = !t.withoutRowid && t.keyColumns.size() == 1 && name == t.keyColumns[0] &&
                       !findColumn(t, name);
    if (!rowid) writableColumn(t, name);
    names.push_back(name);
    bound.push_back(exactFromJson(v, "values." + name));
  }
  const std::string table = "main." + quoteIdentifier(t.name);
  const std::string sql = names.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                        : "INSERT INTO " + table + " (" + joinQuoted(names) +
                                              ") VALUES (" + placeholders(names.size()) + ")";
  WriteTransaction tx(db);
  Stmt insert(db, sql + returningKeyAndRow(t));
  for (size_t i = 0; i < bound.size(); ++i) bindExact(insert, static_cast<int>(i + 1), bound[i]);
  insert.step();
  std::string body = keyAndRow(t, insert, true);
  finish(insert);
  tx.commit();
  return {200, body};
}

namespace {

// The 409 answer of a delete whose row no longer holds what was seen, with the row as it is now.
std::optional<JsonReply> changedSinceSeen(Db& db, const TableShape& t, const std::vector<ExactValue>& key,
                                          const json& seen) {
  if (!seen.is_object() || seen.empty()) throw ApiError(400, "seen must be an object {column: SEEN} per key");
  std::string checks;
  std::vector<ExactValue> exact;
  for (const auto& [name, v] : seen.items()) {
    if (!findColumn(t, name)) throw ApiError(400, "no such column: " + name);
    checkSeenForm(v);
    exact.push_back(seenExact(v, "seen." + name));
    checks += ", " + quoteIdentifier(name) + ", " + quoteIdentifier(name) + " IS ?";
  }
  const std::string table = "main." + quoteIdentifier(t.name);
  Stmt current(db, "SELECT " + checks.substr(2) + " FROM " + table + keyWhere(t));
  for (size_t i = 0; i < exact.size(); ++i) bindExact(current, static_cast<int>(i + 1), exact[i]);
  bindKey(current, static_cast<int>(exact.size() + 1), key);
  if (!current.step()) return std::nullopt;  // gone already: nothing to delete
  int at = 0;
  bool same = true;
  for (const auto& [name, v] : seen.items()) {
    same = same && stillSeen(sqlite3_column_value(current.get(), 2 * at), v, exact[at], current.int64(2 * at + 1) == 1);
    ++at;
  }
  if (same) return std::nullopt;
  Stmt row(db, "SELECT " + joinQuoted(t.keyColumns) + ", " + joinQuoted(shownColumns(t)) + " FROM " + table +
                   keyWhere(t));
  bindKey(row, 1, key);
  row.step();
  std::string body = keyAndRow(t, row);
  body.insert(1, "\"error\":\"the row was changed meanwhile by another program\",");
  return JsonReply{409, body};
}

}  // namespace

JsonReply deleteRows(Db& db, const json& request) {
  const TableShape t = writableTable(db, textField(request, "object"));
  const json& keys = field(request, "keys");
  if (!keys.is_array() || keys.empty()) throw ApiError(400, "keys must be a non-empty array");
  if (keys.size() > kMaxRowsPerDelete) {
    throw ApiError(400, "at most " + std::to_string(kMaxRowsPerDelete) + " rows at once");
  }
  // What an insert needs to put each row back: the writable columns, and the rowid when no
  // column holds it.
  std::vector<std::string> kept;
  for (const auto& c : t.columns) {
    if (!c.generated) kept.push_back(c.name);
  }
  if (!t.withoutRowid && t.rowidAlias.empty()) kept.push_back(t.keyColumns[0]);

  std::vector<std::vector<ExactValue>> parsed;
  for (const auto& k : keys) parsed.push_back(parseKey(t, k));
  const json* seen = request.contains("seen") ? &request["seen"] : nullptr;
  if (seen && (!seen->is_array() || seen->size() != keys.size())) {
    throw ApiError(400, "seen must be an array with one {column: SEEN} per key");
  }
  WriteTransaction tx(db);
  // The keys are checked when all the rows are gone, so rows that refer to each other can go
  // together; the key actions (CASCADE, SET NULL) still act at once.
  db.exec("PRAGMA defer_foreign_keys = ON");
  // Rows seen by their values are deleted only while they still hold them; none is when one does not.
  for (size_t i = 0; seen && i < parsed.size(); ++i) {
    if (auto conflict = changedSinceSeen(db, t, parsed[i], (*seen)[i])) return *conflict;
  }
  CascadeRecorder cascade(db, t.name);
  // A refusal by a foreign key names the key and the rows that hold it.
  const auto refused = [&](const SqliteError& e) -> std::optional<JsonReply> {
    if (e.code() != SQLITE_CONSTRAINT_FOREIGNKEY) return std::nullopt;
    if (auto why = cascade.refusal(db)) return JsonReply{400, dump(*why)};
    return std::nullopt;
  };
  Stmt del(db, "DELETE FROM main." + quoteIdentifier(t.name) + keyWhere(t) + " RETURNING " +
                   joinQuoted(t.keyColumns) + ", " + joinQuoted(kept));
  json rows = json::array();
  const int keyCount = static_cast<int>(t.keyColumns.size());
  try {
    for (const auto& key : parsed) {
      bindKey(del, 1, key);
      while (del.step()) {
        json values = json::object();
        for (size_t i = 0; i < kept.size(); ++i) {
          values[kept[i]] = exactToJson(sqlite3_column_value(del.get(), keyCount + static_cast<int>(i)));
        }
        std::string k;
        appendRowKey(k, del.get(), 0, keyCount);
        rows.push_back({{"key", json::parse(k)}, {"values", std::move(values)}});
      }
      del.reset();
    }
    tx.commit();
  } catch (const SqliteError& e) {
    del.reset();
    if (auto reply = refused(e)) return *reply;
    throw;
  }
  json answer = {{"deleted", rows.size()}, {"rows", rows}};
  if (json also = cascade.answer(); !also.is_null()) answer["cascade"] = std::move(also);
  return {200, dump(answer)};
}

JsonReply duplicateRow(Db& db, const json& request) {
  const TableShape t = writableTable(db, textField(request, "object"));
  const std::vector<ExactValue> key = parseKey(t, field(request, "key"));
  std::vector<std::string> copied;
  for (const auto& c : t.columns) {
    if (!c.generated && c.name != t.rowidAlias) copied.push_back(c.name);
  }
  const std::string table = "main." + quoteIdentifier(t.name);
  WriteTransaction tx(db);
  const bool any = !copied.empty();
  {
    Stmt exists(db, "SELECT 1 FROM " + table + keyWhere(t));
    bindKey(exists, 1, key);
    if (!exists.step()) throw ApiError(404, "the row is no longer there (deleted by another program?)");
  }
  const std::string sql =
      any ? "INSERT INTO " + table + " (" + joinQuoted(copied) + ") SELECT " + joinQuoted(copied) +
                " FROM " + table + keyWhere(t)
          : "INSERT INTO " + table + " DEFAULT VALUES";
  Stmt insert(db, sql + returningKeyAndRow(t));
  if (any) bindKey(insert, 1, key);
  insert.step();
  std::string body = keyAndRow(t, insert, true);
  finish(insert);
  tx.commit();
  return {200, body};
}

CellContent readCell(const Db& db, const std::string& object, const std::string& keyJson,
                     const std::string& column) {
  const ObjectInfo info = describeObject(db, object);
  if (info.type != "table" || !info.keyset) throw ApiError(400, object + " has no row keys");
  TableShape t = tableShape(db, object);
  if (!findColumn(t, column)) throw ApiError(400, "no such column: " + column);
  const json key = parseJsonText(keyJson);
  const std::vector<ExactValue> k = parseKey(t, key);
  Stmt stmt(db, "SELECT " + quoteIdentifier(column) + " FROM main." + quoteIdentifier(object) + keyWhere(t));
  bindKey(stmt, 1, k);
  if (!stmt.step()) throw ApiError(404, "the row is no longer there");
  sqlite3_value* v = sqlite3_column_value(stmt.get(), 0);
  CellContent out;
  out.type = sqlite3_value_type(v);
  if (out.type == SQLITE_BLOB) {
    const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    out.bytes.assign(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  } else if (out.type != SQLITE_NULL) {
    out.bytes = stmt.text(0);
  }
  out.exact = exactToJson(v);
  out.seen = seenToken(v);
  return out;
}

}  // namespace plovex
