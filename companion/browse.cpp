/*
 * Answers requests for a page of a table's or view's rows as JSON, and prepares the same selection
 * unpaged. rowsJson describes the object, turns the filters into a Where, and takes one of two
 * paths: offsetRows when the object has no usable row key, else keyset paging, where a cursor
 * carries a boundary row's sort value and key and the next query compares rows with them. Both
 * paths ask for one row more than the page holds to learn whether others follow. SQL text and
 * bound values grow side by side in Where, so their order must agree. Unusable input is thrown as
 * ApiError.
 */
#include "companion/browse.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "companion/cells.h"
#include "companion/exact_value.h"

namespace plovex {

namespace {

using nlohmann::json;

// Replaces invalid UTF-8 instead of throwing, since names in a database need not be valid. That
// loses bytes, which is why tagValue writes text as hex.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --- Cursors: base64url of JSON. A keyset cursor holds the boundary row's sort value and key;
// values are tagged with their storage class so they bind back exactly as they were read.

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes no padding: one leftover byte becomes two characters and two become three, so "a" is YQ.
std::string base64url(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const size_t left = in.size() - i;
  if (left == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (left == 2) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> unbase64url(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminator of kB64, so a NUL in the input needs its own test.
    if (!p || c == '\0') return std::nullopt;
    v = (v << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    // Bits short of a whole byte at the end are dropped: YQ brings 12 bits, which make one byte
    // and leave four. Older bits still in v do no harm, because the mask picks out the current
    // byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// Numbers travel as text: an integer then keeps all 64 bits in a reader that holds JSON numbers as
// doubles, and 17 significant digits bring a double back exactly. untag is the inverse.
json tagValue(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return json::array({"i", std::to_string(sqlite3_value_int64(v))});
    case SQLITE_FLOAT: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_value_double(v));
      return json::array({"r", buf});
    }
    case SQLITE_TEXT: {
      std::string hex;
      // The text is fetched before its length, so that sqlite3_value_bytes counts the bytes of
      // this UTF-8 form.
      const auto* p = sqlite3_value_text(v);
      appendHex(hex, p, static_cast<size_t>(sqlite3_value_bytes(v)));
      return json::array({"t", hex});
    }
    default: {
      std::string hex;
      const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(v));
      appendHex(hex, p, static_cast<size_t>(sqlite3_value_bytes(v)));
      return json::array({"b", hex});
    }
  }
}

// A sort value longer than this stays out of cursors (they travel in addresses, which servers
// limit to a few KiB); such a cursor names its row, whose sort value is looked up by key.
constexpr int kMaxCursorSortBytes = 512;

// Copies of a row's sort value and key, kept for the page's first and last rows only (building a
// cursor for every row of a page would cost more than the page itself).
class SavedKey {
 public:
  // Expects `count` values starting at column `from`, the sort value first when hasSort is set,
  // then the key parts in order. A second call replaces what the first one kept.
  void take(sqlite3_stmt* stmt, int from, int count, bool hasSort) {
    values_.clear();
    longSort_ = false;
    for (int c = from; c < from + count; ++c) {
      sqlite3_value* v = sqlite3_column_value(stmt, c);
      const int type = sqlite3_value_type(v);
      if (hasSort && c == from && (type == SQLITE_TEXT || type == SQLITE_BLOB) &&
          sqlite3_value_bytes(v) > kMaxCursorSortBytes) {
        longSort_ = true;
        // The empty entry holds the sort value's place, so the key parts still start at index 1;
        // cursor() writes ["row"] for it and does not read the pointer.
        values_.emplace_back(nullptr, &sqlite3_value_free);
        continue;
      }
      // Column values belong to the statement and go stale at its next step, so the row has to be
      // duplicated to outlive the loop.
      values_.emplace_back(sqlite3_value_dup(v), &sqlite3_value_free);
    }
  }
  // For a row with sort value 5 and key 12 the JSON is {"k":[["i","12"]],"s":["i","5"]}. Without a
  // sort "s" is left out, which decodePosition relies on to tell the two kinds apart.
  std::string cursor(bool hasSort) const {
    json c = json::object();
    size_t i = 0;
    if (hasSort) {
      c["s"] = longSort_ ? json::array({"row"}) : tagValue(values_[i].get());
      ++i;
    }
    json keys = json::array();
    for (; i < values_.size(); ++i) keys.push_back(tagValue(values_[i].get()));
    c["k"] = keys;
    return base64url(dump(c));
  }

 private:
  std::vector<std::unique_ptr<sqlite3_value, void (*)(sqlite3_value*)>> values_;
  bool longSort_ = false;
};

std::optional<std::string> unhex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // from_chars succeeds on a valid first digit alone, so "1g" is caught only by checking that
    // both characters were used.
    if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// A value to bind, decoded from a cursor. kRowsOwn: the sort value of the cursor's own row.
constexpr int kRowsOwn = -1;

// type says which of the other members counts: i, r, or bytes for both text and blob. kRowsOwn
// lies outside SQLite's type codes and must not reach bindValue, whose default case would bind it
// as a blob; addKeysetCondition puts a subquery in its place.
struct Bound {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double r = 0;
  std::string bytes;
};

Bound untag(const json& j) {
  Bound b;
  if (j.is_null()) return b;
  // Tested before the general shape check, which demands two elements and would refuse this
  // marker.
  if (j == json::array({"row"})) {
    b.type = kRowsOwn;
    return b;
  }
  // Cursors come back from the client, so the shape is checked before the elements are read as
  // strings.
  if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_string()) {
    throw ApiError(400, "invalid cursor");
  }
  const std::string tag = j[0];
  const std::string text = j[1];
  if (tag == "i") {
    b.type = SQLITE_INTEGER;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), b.i);
    if (r.ec != std::errc()) throw ApiError(400, "invalid cursor");
  } else if (tag == "r") {
    b.type = SQLITE_FLOAT;
    b.r = std::strtod(text.c_str(), nullptr);
  } else if (tag == "t" || tag == "b") {
    b.type = tag == "t" ? SQLITE_TEXT : SQLITE_BLOB;
    auto bytes = unhex(text);
    if (!bytes) throw ApiError(400, "invalid cursor");
    b.bytes = std::move(*bytes);
  } else {
    throw ApiError(400, "invalid cursor");
  }
  return b;
}

void bindValue(Stmt& stmt, int index, const Bound& b) {
  switch (b.type) {
    case SQLITE_NULL:
      stmt.bindNull(index);
      break;
    case SQLITE_INTEGER:
      stmt.bind(index, b.i);
      break;
    case SQLITE_FLOAT:
      stmt.bind(index, b.r);
      break;
    case SQLITE_TEXT:
      stmt.bind(index, std::string_view(b.bytes));
      break;
    default:
      stmt.bindBlob(index, b.bytes);
      break;
  }
}

// A filter value binds as a number when it is the canonical text of one, so that "5" matches 5
// in a column without affinity while "007" stays text.
Bound filterValue(const std::string& text) {
  Bound b;
  b.type = SQLITE_TEXT;
  b.bytes = text;
  std::int64_t i = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), i);
  // Printing the number again shows whether the text was canonical: "007" parses as 7 but prints
  // as "7", so it stays text.
  if (r.ec == std::errc() && r.ptr == text.data() + text.size() && std::to_string(i) == text) {
    b.type = SQLITE_INTEGER;
    b.i = i;
    return b;
  }
  double d = 0;
  auto rd = std::from_chars(text.data(), text.data() + text.size(), d);
  // Two spellings of a real count as canonical: the one formatReal gives and the six decimals of
  // std::to_string, so "2.500000" binds as 2.5.
  if (rd.ec == std::errc() && rd.ptr == text.data() + text.size() && !text.empty() &&
      (formatReal(d) == text || std::to_string(d) == text)) {
    b.type = SQLITE_FLOAT;
    b.r = d;
  }
  return b;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quoteIdentifier(n);
  }
  return out;
}

// A condition under construction. The binds must stand in the order of the question marks in sql,
// so whoever adds a clause pushes its values before adding another.
struct Where {
  std::string sql;
  std::vector<Bound> binds;
  // Clauses are joined with AND, which binds tighter than OR, so a clause with an OR at its top
  // level has to bring its own parentheses.
  void add(const std::string& clause) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += clause;
  }
};

// Column names become part of the SQL text, so each one must be among the object's columns and is
// then quoted; values go in as binds only. With no filters the result is an empty string, and the
// query has no WHERE at all.
Where filterClauses(const ObjectInfo& info, const std::vector<RowFilter>& filters) {
  // Nothing to destroy at exit, where a work thread may still be using it.
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"eq", "="}, {"ne", "<>"}, {"lt", "<"},     {"le", "<="},
      {"gt", ">"}, {"ge", ">="}, {"like", "LIKE"}};
  // contains and starts: the value is literal text, so LIKE's % and _ (and the escape) in it are
  // escaped.
  static constexpr std::string_view kLiteralLike[] = {"contains", "starts"};
  Where where;
  for (const auto& f : filters) {
    if (!contains(info.columns, f.column)) throw ApiError(400, "no such column: " + f.column);
    const std::string col = quoteIdentifier(f.column);
    if (f.op == "null") {
      where.add(col + " IS NULL");
      continue;
    }
    if (f.op == "notnull") {
      where.add(col + " IS NOT NULL");
      continue;
    }
    if (std::find(std::begin(kLiteralLike), std::end(kLiteralLike), f.op) != std::end(kLiteralLike)) {
      where.add(col + " LIKE ? ESCAPE '\\'");
      Bound b;
      b.type = SQLITE_TEXT;
      // The only difference between the two operators is this leading wildcard: for the value 5%
      // "contains" binds %5\%% and "starts" binds 5\%%.
      if (f.op == "contains") b.bytes = "%";
      for (char c : f.value) {
        if (c == '%' || c == '_' || c == '\\') b.bytes += '\\';
        b.bytes += c;
      }
      b.bytes += '%';
      where.binds.push_back(std::move(b));
      continue;
    }
    const auto op =
        std::find_if(std::begin(kOps), std::end(kOps), [&](auto& p) { return p.first == f.op; });
    if (op == std::end(kOps)) throw ApiError(400, "unknown filter operator: " + f.op);
    where.add(col + " " + std::string(op->second) + " ?");
    // A pattern is bound as text whatever it looks like. Through filterValue, 2.500000 would
    // become a real, which LIKE would then compare as 2.5.
    if (f.op == "like") {
      Bound b;
      b.type = SQLITE_TEXT;
      b.bytes = f.value;
      where.binds.push_back(b);
    } else {
      where.binds.push_back(filterValue(f.value));
    }
  }
  return where;
}

// SQLite numbers parameters from 1. Callers that add a LIMIT or OFFSET bind it after these, at
// binds.size() + 1 and up.
void bindAll(Stmt& stmt, const std::vector<Bound>& binds) {
  for (size_t i = 0; i < binds.size(); ++i) bindValue(stmt, static_cast<int>(i + 1), binds[i]);
}

// The quoted names that the keyset queries are built from. keyCount is the number of names in
// keyList and fixes how many key values a cursor must carry; sortCol stays empty without a sort.
struct Keyset {
  bool hasSort = false;
  std::string table;    // quoted
  std::string sortCol;  // quoted
  std::string keyList;  // quoted, comma separated
  size_t keyCount = 0;
};

// A decoded cursor. keys holds exactly Keyset::keyCount values, as decodePosition checks, so they
// fill the placeholders one for one.
struct Position {
  bool hasSort = false;
  Bound sort;
  std::vector<Bound> keys;
};

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Rows after (greater = true) or before a position in ascending (sort, key) order. NULL sort
// values come first in ascending order, as SQLite sorts them.
// inclusive: the position's own row too.
void addKeysetCondition(Where& where, const Keyset& k, const Position& p, bool greater,
                        bool inclusive = false) {
  // The key is compared as a row value: for keys a and b, (a, b) > (?, ?) compares a first and b
  // only where a is equal.
  const std::string keys = "(" + k.keyList + ")";
  // Appended, not "(" + …: GCC 12 warns falsely (-Wrestrict) on that form at -O3.
  std::string keyPh = "(";
  keyPh += placeholders(k.keyCount);
  keyPh += ')';
  const char* cmp = greater ? (inclusive ? " >= " : " > ") : (inclusive ? " <= " : " < ");
  if (!k.hasSort) {
    where.add(keys + cmp + keyPh);
    for (const auto& b : p.keys) where.binds.push_back(b);
    return;
  }
  // A comparison with NULL is never true, so this position needs its own clauses. Going up, the
  // rest of the NULL rows come first and then every row with a value; going down, only NULL rows
  // with smaller keys are left.
  if (p.sort.type == SQLITE_NULL) {
    where.add(greater ? "((" + k.sortCol + " IS NULL AND " + keys + cmp + keyPh + ") OR " +
                            k.sortCol + " IS NOT NULL)"
                      : "(" + k.sortCol + " IS NULL AND " + keys + cmp + keyPh + ")");
    for (const auto& b : p.keys) where.binds.push_back(b);
    return;
  }
  // The cursor left out a long sort value, so the database looks it up by the row's key.
  const bool own = p.sort.type == kRowsOwn;
  const std::string sortValue = own ? "(SELECT " + k.sortCol + " FROM main." + k.table + " WHERE " +
                                          keys + " = " + keyPh + ")"
                                    : "?";
  // Rows with a NULL sort value make this comparison NULL and drop out. That is right going up, as
  // they sort before any value; going down they belong to the result, so the clause then gets an
  // explicit IS NULL branch.
  const std::string tuple = "(" + k.sortCol + ", " + k.keyList + ")" + cmp + "(" + sortValue +
                            ", " + placeholders(k.keyCount) + ")";
  where.add(greater ? tuple : "(" + k.sortCol + " IS NULL OR " + tuple + ")");
  // The key is bound twice here, once for the subquery and once for the tuple: with one key column
  // that is two binds, both the same value.
  if (own) {
    for (const auto& b : p.keys) where.binds.push_back(b);
  } else {
    where.binds.push_back(p.sort);
  }
  for (const auto& b : p.keys) where.binds.push_back(b);
}

// Turns a cursor back into values to bind. It must fit the current query: a cursor made with a
// sort is refused when there is none, and the reverse, and the number of key parts must match.
Position decodePosition(const std::string& cursor, const Keyset& k) {
  const auto raw = unbase64url(cursor);
  if (!raw) throw ApiError(400, "invalid cursor");
  const auto j = json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("k") || !j["k"].is_array() || j["k"].size() != k.keyCount ||
      j.contains("s") != k.hasSort) {
    throw ApiError(400, "invalid cursor (for another sort order?)");
  }
  Position p;
  p.hasSort = k.hasSort;
  if (k.hasSort) p.sort = untag(j["s"]);
  for (const auto& v : j["k"]) {
    p.keys.push_back(untag(v));
    // Only a sort value can be looked up through its row; a key part with that marker would have
    // nothing to find the row by.
    if (p.keys.back().type == kRowsOwn) throw ApiError(400, "invalid cursor");
  }
  return p;
}

std::int64_t decodeOffset(const std::string& cursor) {
  const auto raw = unbase64url(cursor);
  // Failed base64 becomes a JSON null here, so it is refused by the same test as a wrong shape.
  const auto j = raw ? json::parse(*raw, nullptr, false) : json();
  if (!j.is_object() || !j.contains("o") || !j["o"].is_number_integer() || j["o"] < 0) {
    throw ApiError(400, "invalid cursor");
  }
  return j["o"].get<std::int64_t>();
}

// The cursor of the row with key `keyText` (a JSON array of exact values), or nullopt when there
// is no such row.
std::optional<std::string> rowCursor(const Db& db, const ObjectInfo& info, const Keyset& k,
                                     const std::string& keyText) {
  const auto key = json::parse(keyText, nullptr, false);
  if (!key.is_array() || key.size() != k.keyCount) {
    throw ApiError(400, "to must be a row key: a JSON array of " + std::to_string(k.keyCount) + " value(s)");
  }
  // Selects the sort value first and then the key parts, the layout SavedKey::take expects, so the
  // result is the same cursor a page would have given for this row.
  std::string sql = "SELECT ";
  if (k.hasSort) sql += k.sortCol + ", ";
  sql += k.keyList + " FROM main." + k.table + " WHERE ";
  for (size_t i = 0; i < k.keyCount; ++i) {
    sql += (i ? " AND " : "") + quoteIdentifier(info.keyColumns[i]) + " = ?";
  }
  Stmt stmt(db, sql);
  for (size_t i = 0; i < k.keyCount; ++i) {
    bindExact(stmt, static_cast<int>(i + 1), exactFromJson(key[i], "to"));
  }
  if (!stmt.step()) return std::nullopt;
  SavedKey row;
  row.take(stmt.get(), 0, static_cast<int>(k.keyCount) + (k.hasSort ? 1 : 0), k.hasSort);
  return row.cursor(k.hasSort);
}

std::string offsetCursor(std::int64_t offset) {
  return base64url(dump(json{{"o", offset}}));
}

std::int64_t countRows(const Db& db, const ObjectInfo& info, const Where& where) {
  Stmt stmt(db, "SELECT count(*) FROM main." + quoteIdentifier(info.name) + where.sql);
  bindAll(stmt, where.binds);
  stmt.step();
  return stmt.int64(0);
}

void appendRow(std::string& out, sqlite3_stmt* stmt, int columns) {
  out += '[';
  for (int c = 0; c < columns; ++c) {
    if (c) out += ',';
    appendJsonCell(out, stmt, c, CellSize::Preview);
  }
  out += ']';
}

// rows and rowKeys hold finished JSON and are joined as they stand, with rowKeys in the order of
// rows. next and prev are null when there is no such page, while total and rowKeys are left out
// when not asked for.
std::string finishRows(const ObjectInfo& info, const std::vector<std::string>& rows,
                       const RealTexts& reals, const std::optional<std::string>& next,
                       const std::optional<std::string>& prev, std::optional<std::int64_t> total,
                       const std::vector<std::string>* rowKeys = nullptr) {
  std::string out = "{\"columns\":" + dump(info.columns) + ",\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i];
  }
  out += ']';
  reals.appendField(out);
  out += ",\"next\":" + (next ? dump(*next) : std::string("null"));
  out += ",\"prev\":" + (prev ? dump(*prev) : std::string("null"));
  out += std::string(",\"paging\":\"") + (info.keyset ? "keyset" : "offset") + "\"";
  if (total) out += ",\"total\":" + std::to_string(*total);
  if (rowKeys) {
    out += ",\"rowKeys\":[";
    for (size_t i = 0; i < rowKeys->size(); ++i) out += (i ? "," : "") + (*rowKeys)[i];
    out += ']';
  }
  out += '}';
  return out;
}

// The grid's order: the sort column, then the row key (keyset paging needs both); a view has only
// the sort column, or no order of ours.
std::string orderBy(const ObjectInfo& info, const std::optional<std::string>& sort,
                    bool descending) {
  // One direction goes on every column, because the row value comparison in addKeysetCondition can
  // only follow an order whose parts all run the same way.
  const char* d = descending ? " DESC" : " ASC";
  std::string order;
  if (sort) order = quoteIdentifier(*sort) + d;
  if (info.keyset) {
    for (const auto& key : info.keyColumns) order += (order.empty() ? "" : ", ") + quoteIdentifier(key) + d;
  }
  return order.empty() ? "" : " ORDER BY " + order;
}

std::string offsetRows(const Db& db, const ObjectInfo& info, const RowsRequest& req, Where where,
                       const std::string& order) {
  const std::int64_t limit = req.limit;
  std::optional<std::int64_t> total;
  // The last page is placed by the total, so it is counted for atEnd too, though it is reported
  // only when count was asked for.
  if (req.count || req.atEnd) total = countRows(db, info, where);
  std::int64_t start = 0;
  if (req.after) {
    start = decodeOffset(*req.after);
  } else if (req.before) {
    // A page before offset 30 with limit 100 would start below zero, so start becomes 0 and count
    // becomes 30; otherwise rows from 30 on would be shown a second time.
    start = std::max<std::int64_t>(0, decodeOffset(*req.before) - limit);
  } else if (req.atEnd) {
    start = std::max<std::int64_t>(0, *total - limit);
  }
  std::int64_t count = limit;
  if (req.before) count = decodeOffset(*req.before) - start;
  Stmt stmt(db, "SELECT " + joinQuoted(info.columns) + " FROM main." + quoteIdentifier(info.name) +
                    where.sql + order + " LIMIT ? OFFSET ?");
  bindAll(stmt, where.binds);
  const int n = static_cast<int>(where.binds.size());
  // Asks for one row beyond the page; the loop stops at it without adding it, and it only sets
  // `more`.
  stmt.bind(n + 1, count + 1);
  stmt.bind(n + 2, start);
  std::vector<std::string> rows;
  RealTexts reals;
  bool more = false;
  while (stmt.step()) {
    if (static_cast<std::int64_t>(rows.size()) == count) {
      more = true;
      break;
    }
    std::string row;
    appendRow(row, stmt.get(), static_cast<int>(info.columns.size()));
    reals.addRow(static_cast<int>(rows.size()), stmt.get(), 0, static_cast<int>(info.columns.size()));
    rows.push_back(std::move(row));
  }
  std::optional<std::string> next, prev;
  // Offsets count from the first row: 100 rows from start 200 give next 300 and prev 200, and a
  // request before 200 then shows rows 100 to 199.
  if (more || (req.before && !rows.empty()))
    next = offsetCursor(start + static_cast<std::int64_t>(rows.size()));
  if (start > 0) prev = offsetCursor(start);
  return finishRows(info, rows, reals, next, prev, req.count ? total : std::nullopt);
}

// Names reach SQL text as quoted identifiers, which a NUL would cut short.
void refuseNulBytes(const RowSelection& s) {
  // Qualified because this overload hides the function of the same name that checks one piece of
  // text.
  plovex::refuseNulBytes(s.object, "the object name");
  if (s.sort) plovex::refuseNulBytes(*s.sort, "the sort column");
  for (const auto& f : s.filters) {
    plovex::refuseNulBytes(f.column + f.op + f.value, "a filter");
  }
}

}  // namespace

// Finds out what the object is, which columns to show, and which columns identify a row. Throws a
// 404 when the main schema has no table or view of that name. The key it picks decides how
// rowsJson pages.
ObjectInfo describeObject(const Db& db, const std::string& name) {
  plovex::refuseNulBytes(name, "the object name");
  ObjectInfo info;
  {
    Stmt stmt(db,
              "SELECT type FROM main.sqlite_schema WHERE name = ? AND type IN ('table','view')");
    stmt.bind(1, std::string_view(name));
    if (!stmt.step()) throw ApiError(404, "no such table or view: " + name);
    info.type = stmt.text(0);
    info.name = name;
  }
  std::vector<std::string> pk;  // in key order
  std::vector<std::pair<int, std::string>> pkParts;
  std::vector<std::string> allColumns;
  {
    Stmt stmt(db, "SELECT name, pk, hidden FROM pragma_table_xinfo(?)");
    stmt.bind(1, std::string_view(name));
    while (stmt.step()) {
      const std::string col = stmt.text(0);
      // Recorded before hidden columns are skipped, since a hidden column named rowid would take
      // over that name as well.
      allColumns.push_back(col);
      if (stmt.int64(2) == 1) continue;  // hidden column of a virtual table
      info.columns.push_back(col);
      if (stmt.int64(1) > 0) pkParts.emplace_back(static_cast<int>(stmt.int64(1)), col);
    }
  }
  // pk is a column's place in the primary key, counted from 1, so sorting by it gives key order:
  // PRIMARY KEY (b, a) yields b, a even when a is declared first.
  std::sort(pkParts.begin(), pkParts.end());
  for (auto& [order, col] : pkParts) pk.push_back(col);
  if (info.type != "table") return info;

  {
    Stmt stmt(db, "SELECT wr FROM pragma_table_list(?) WHERE schema = 'main'");
    stmt.bind(1, std::string_view(name));
    if (stmt.step()) info.withoutRowid = stmt.int64(0) != 0;
  }
  if (info.withoutRowid) {
    info.keyColumns = pk;
  } else {
    // A column may bear one of the rowid's names and then hides it, so the first name still free
    // is used. When all three are taken, keyColumns stays empty and the table is paged by offset.
    for (const char* alias : {"rowid", "_rowid_", "oid"}) {
      const bool shadowed = std::any_of(allColumns.begin(), allColumns.end(), [&](auto& c) {
        return sqlite3_stricmp(c.c_str(), alias) == 0;
      });
      if (!shadowed) {
        info.keyColumns = {alias};
        break;
      }
    }
  }
  info.keyset = !info.keyColumns.empty();
  return info;
}

// Splits column~op~value at the first two tildes, so a value may hold more of them: a~eq~x~y has
// the value x~y. With a single tilde, as in a~null, the value is empty. The operator is not
// checked here; filterClauses refuses unknown ones.
std::optional<RowFilter> parseRowFilter(const std::string& text) {
  const auto first = text.find('~');
  if (first == std::string::npos || first == 0) return std::nullopt;
  const auto second = text.find('~', first + 1);
  RowFilter f;
  f.column = text.substr(0, first);
  if (second == std::string::npos) {
    f.op = text.substr(first + 1);
  } else {
    f.op = text.substr(first + 1, second - first - 1);
    f.value = text.substr(second + 1);
  }
  return f;
}

// Builds one page by fetching outward from a cursor, or from either end of the order, and then
// putting the rows in display order.
std::string rowsJson(const Db& db, const RowsRequest& req) {
  refuseNulBytes(req);
  if (req.limit < 1 || req.limit > 1000) throw ApiError(400, "limit must be between 1 and 1000");
  if (req.after && req.before) throw ApiError(400, "give after or before, not both");
  const ObjectInfo info = describeObject(db, req.object);
  if (req.sort && !contains(info.columns, *req.sort)) {
    throw ApiError(400, "no such column: " + *req.sort);
  }
  Where where = filterClauses(info, req.filters);
  if (req.to && !info.keyset) throw ApiError(400, "to needs a table paged by its row key");
  if (!info.keyset) {
    return offsetRows(db, info, req, std::move(where), orderBy(info, req.sort, req.descending));
  }

  Keyset k;
  k.hasSort = req.sort.has_value();
  if (k.hasSort) k.sortCol = quoteIdentifier(*req.sort);
  k.table = quoteIdentifier(info.name);
  k.keyList = joinQuoted(info.keyColumns);
  k.keyCount = info.keyColumns.size();

  // Moving forward in display order means greater values when ascending.
  // `to`: the page that ends with that row, wherever the sort puts it; a row gone (or never
  // there) gives the first page.
  const std::optional<std::string> toRow = req.to && !req.after && !req.before ? rowCursor(db, info, k, *req.to) : std::nullopt;
  // These pages are known by their last row, so they are read from that end with the order turned
  // round, and reversed once fetched.
  const bool backwards = req.before.has_value() || req.atEnd || toRow.has_value();
  // In a descending order the rows further on have smaller values, so each of the two flags flips
  // the comparison.
  const bool greater = backwards ? req.descending : !req.descending;
  // The filters without the cursor's condition, kept for the total and for existsBeyond, which
  // both have to look past this page.
  const Where base = where;
  if (req.after || req.before) {
    addKeysetCondition(where, k, decodePosition(req.after ? *req.after : *req.before, k), greater);
  } else if (toRow) {
    addKeysetCondition(where, k, decodePosition(*toRow, k), greater, true);
  }
  // Ascending when reading forward in an ascending order or backwards in a descending one is not
  // alike: the direction is DESC exactly when one of the two flags is set, so backwards through a
  // descending order reads ASC.
  const std::string order = orderBy(info, req.sort, backwards != req.descending);
  const std::string from = " FROM main." + quoteIdentifier(info.name);
  std::string select = "SELECT " + joinQuoted(info.columns);
  // The sort value and key follow the shown columns, even where they repeat one, so they start at
  // index `shown` whatever the table looks like.
  if (k.hasSort) select += ", " + k.sortCol;
  select += ", " + k.keyList;
  Stmt stmt(db, select + from + where.sql + order + " LIMIT ?");
  bindAll(stmt, where.binds);
  stmt.bind(static_cast<int>(where.binds.size()) + 1, static_cast<std::int64_t>(req.limit) + 1);

  const int shown = static_cast<int>(info.columns.size());
  std::vector<std::string> rows;
  RealTexts reals;
  std::vector<std::string> rowKeys;
  SavedKey firstFetched, lastFetched;
  const int keyValues = static_cast<int>(k.keyCount) + (k.hasSort ? 1 : 0);
  bool more = false;
  while (stmt.step()) {
    // The query asked for limit + 1 rows; arriving here with a full page proves that another row
    // exists in the direction of reading.
    if (static_cast<int>(rows.size()) == req.limit) {
      more = true;
      break;
    }
    std::string row;
    appendRow(row, stmt.get(), shown);
    reals.addRow(static_cast<int>(rows.size()), stmt.get(), 0, shown);
    rows.push_back(std::move(row));
    if (req.keys) {
      rowKeys.emplace_back();
      appendRowKey(rowKeys.back(), stmt.get(), shown + (k.hasSort ? 1 : 0), static_cast<int>(k.keyCount));
    }
    // The last row's position is needed only when more rows follow it, so only the last row a
    // full page can hold is kept; no other row's key is copied.
    if (rows.size() == 1) {
      firstFetched.take(stmt.get(), shown, keyValues, k.hasSort);
    } else if (static_cast<int>(rows.size()) == req.limit) {
      lastFetched.take(stmt.get(), shown, keyValues, k.hasSort);
    }
  }
  std::string firstCursor, lastCursor;  // empty where nothing will use them
  if (!rows.empty()) {
    firstCursor = firstFetched.cursor(k.hasSort);
    // A page of one row has the same first and last row. A page that is neither one row nor full
    // has no last cursor, which is fine because nothing follows it in the direction of reading.
    lastCursor = rows.size() == 1 ? firstCursor
                 : static_cast<int>(rows.size()) == req.limit ? lastFetched.cursor(k.hasSort)
                                                              : std::string();
  }
  // A row among the first of the order: the first page holds it, and it is a full page.
  if (toRow && !more && static_cast<int>(rows.size()) < req.limit) {
    RowsRequest first = req;
    // With `to` cleared, the nested call cannot come back to this branch.
    first.to.reset();
    return rowsJson(db, first);
  }
  if (backwards) {
    // Row texts, row keys, the reals' row numbers and the two cursors have to turn together, or
    // they would describe different rows.
    std::reverse(rows.begin(), rows.end());
    std::reverse(rowKeys.begin(), rowKeys.end());
    reals.reverse(static_cast<int>(rows.size()));
    std::swap(firstCursor, lastCursor);
  }

  // Whether anything lies beyond a row, in display order.
  auto existsBeyond = [&](const std::string& cursor, bool forward) {
    Where w = base;
    addKeysetCondition(w, k, decodePosition(cursor, k), forward != req.descending);
    Stmt probe(db, "SELECT 1" + from + w.sql + " LIMIT 1");
    bindAll(probe, w.binds);
    return probe.step();
  };

  std::optional<std::string> next, prev;
  if (!rows.empty()) {
    // `more` answers for the direction of reading only; the other side takes a probe. A probe is
    // skipped where the request itself started at an end of the order, so a first page has no prev
    // and a last page has no next.
    const bool hasNext = backwards ? ((req.before || toRow) && existsBeyond(lastCursor, true)) : more;
    const bool hasPrev = backwards ? more : (req.after && existsBeyond(firstCursor, false));
    if (hasNext) next = lastCursor;
    if (hasPrev) prev = firstCursor;
  } else if (req.after) {
    prev = *req.after;  // past the end: the way back is before the cursor
  } else if (req.before) {
    next = *req.before;
  }
  std::optional<std::int64_t> total;
  // Counts with the filters alone, so the total stays the same from page to page.
  if (req.count) total = countRows(db, info, base);
  return finishRows(info, rows, reals, next, prev, total, req.keys ? &rowKeys : nullptr);
}

// Applies the same checks, filters and order as the grid, but with no limit and no cursor columns:
// the statement yields just the shown columns. It is returned bound but not yet stepped.
Stmt selectRows(const Db& db, const RowSelection& selection) {
  refuseNulBytes(selection);
  const ObjectInfo info = describeObject(db, selection.object);
  if (selection.sort && !contains(info.columns, *selection.sort)) {
    throw ApiError(400, "no such column: " + *selection.sort);
  }
  const Where where = filterClauses(info, selection.filters);
  Stmt stmt(db, "SELECT " + joinQuoted(info.columns) + " FROM main." + quoteIdentifier(info.name) +
                    where.sql + orderBy(info, selection.sort, selection.descending));
  bindAll(stmt, where.binds);
  return stmt;
}

}  // namespace plovex
