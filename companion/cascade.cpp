#include "companion/cascade.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "companion/edit.h"
#include "companion/exact_value.h"

namespace plovex {

using nlohmann::json;

// A table the recorder watches, read before the statements run (the hook may not run SQL).
struct CascadeRecorder::Shape {
  TableShape table;
  bool deletes = false;  // a key action deletes its rows (or it is the table deleted from)
  bool updates = false;  // a key action sets its key columns
  // The hook numbers a table's columns as SQLite stores them, which differs from the table's
  // order once a generated column is there: rows of such a table are not recorded.
  bool readable = true;
  // The columns a key refers to: all a row deleted at the request's own level needs keeping (to
  // tell which children refuse it).
  std::vector<bool> referenced;
};

namespace {

// Rows recorded at most; a delete that reaches more cannot be undone.
constexpr size_t kMaxRecordedRows = 20000;
// The values recorded in all; beyond this the delete cannot be undone either.
constexpr std::int64_t kMaxRecordedBytes = 64 * 1024 * 1024;
// A value larger than an undo may carry (as an edit's old value).
constexpr int kMaxValueBytes = 512 * 1024;
constexpr size_t kMaxRefusalProbes = 2000;
constexpr size_t kMaxRefusalRows = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

int columnIndex(const TableShape& t, const std::string& name) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (sameName(t.columns[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// A row's key as rows give it: [rowid], or the primary key's values.
json keyOf(const TableShape& t, sqlite3_int64 rowid, const std::vector<json>& values) {
  if (!t.withoutRowid) return json::array({rowid});
  json key = json::array();
  for (const auto& k : t.keyColumns) {
    const int i = columnIndex(t, k);
    key.push_back(i >= 0 && static_cast<size_t>(i) < values.size() ? values[i] : json());
  }
  return key;
}

std::string keyText(const json& key) {
  if (key.size() == 1) return key[0].is_string() ? "'" + key[0].get<std::string>() + "'" : key[0].dump();
  std::string out = "(";
  for (size_t i = 0; i < key.size(); ++i) {
    out += (i ? ", " : "") + (key[i].is_string() ? "'" + key[i].get<std::string>() + "'" : key[i].dump());
  }
  return out + ")";
}

}  // namespace

CascadeRecorder::CascadeRecorder(Db& db, const std::string& table) : db_(db), keys_(allForeignKeys(db)) {
  // The tables the delete's key actions reach, breadth first from the table deleted from.
  struct Reached {
    std::string name;
    bool deletes = false, updates = false;
  };
  std::map<std::string, Reached> reached;  // by lower-case name
  std::vector<std::string> queue{table};
  std::set<std::string> seen{lower(table)};
  bool parent = false;  // the table deleted from is a parent of some key
  while (!queue.empty()) {
    const std::string at = queue.back();
    queue.pop_back();
    for (const auto& k : keys_) {
      if (k.dangling || !sameName(k.parent, at)) continue;
      if (sameName(at, table)) parent = true;
      const std::string action = lower(k.onDelete);
      if (action == "cascade") {
        actions_.push_back(&k);
        reached[lower(k.table)].name = k.table;
        reached[lower(k.table)].deletes = true;
        if (seen.insert(lower(k.table)).second) queue.push_back(k.table);
      } else if (action == "set null" || action == "set default") {
        actions_.push_back(&k);
        reached[lower(k.table)].name = k.table;
        reached[lower(k.table)].updates = true;
      }
    }
  }
  // The table's own rows are kept only to tell which children refuse them.
  if (parent) reached[lower(table)] = {table, true, reached[lower(table)].updates};
  if (reached.empty()) return;
  for (const auto& [name, what] : reached) {
    auto s = std::make_unique<Shape>();
    s->table = tableShape(db, what.name);
    s->deletes = what.deletes;
    s->updates = what.updates;
    s->readable = std::none_of(s->table.columns.begin(), s->table.columns.end(),
                               [](const ColumnShape& c) { return c.generated; });
    s->referenced.assign(s->table.columns.size(), false);
    for (const auto& k : keys_) {
      if (k.dangling || !sameName(k.parent, what.name)) continue;
      for (const auto& pc : k.parentColumns) {
        const int i = columnIndex(s->table, pc);
        if (i >= 0) s->referenced[i] = true;
      }
    }
    shapes_.emplace(name, std::move(s));
  }
  sqlite3_preupdate_hook(db_.get(), &CascadeRecorder::hook, this);
}

CascadeRecorder::~CascadeRecorder() {
  if (!shapes_.empty()) sqlite3_preupdate_hook(db_.get(), nullptr, nullptr);
}

void CascadeRecorder::hook(void* p, sqlite3* db, int op, const char* schema, const char* table,
                           sqlite3_int64 oldRowid, sqlite3_int64 newRowid) {
  auto* self = static_cast<CascadeRecorder*>(p);
  if (std::string_view(schema) != "main") return;
  const auto it = self->shapes_.find(lower(table));
  if (it == self->shapes_.end()) return;
  const Shape& s = *it->second;
  const bool deleted = op == SQLITE_DELETE;
  if (deleted ? !s.deletes : (op != SQLITE_UPDATE || !s.updates)) return;
  const int depth = sqlite3_preupdate_depth(db);
  if (!s.readable || self->rows_.size() >= kMaxRecordedRows) {
    if (depth > 0) ++self->skipped_;
    return;
  }
  Row row{&s, deleted, depth, {}, {}, oldRowid, newRowid};
  const int n = sqlite3_preupdate_count(db);
  for (int i = 0; i < n; ++i) {
    if (deleted && depth == 0 && (static_cast<size_t>(i) >= s.referenced.size() || !s.referenced[i])) {
      row.old.emplace_back();  // not needed: the delete's answer carries its own rows
      continue;
    }
    sqlite3_value* v = nullptr;
    if (sqlite3_preupdate_old(db, i, &v) != SQLITE_OK || !v || sqlite3_value_bytes(v) > kMaxValueBytes ||
        (self->bytes_ += sqlite3_value_bytes(v)) > kMaxRecordedBytes) {
      if (depth > 0) ++self->skipped_;
      return;
    }
    row.old.push_back(exactToJson(v));
    if (!deleted) {
      if (sqlite3_preupdate_new(db, i, &v) != SQLITE_OK || !v) {
        ++self->skipped_;
        return;
      }
      row.now.push_back(exactToJson(v));
    }
  }
  self->rows_.push_back(std::move(row));
}

json CascadeRecorder::answer() const {
  json restore = json::array(), reset = json::array(), tables = json::object();
  size_t deleted = 0, updated = 0;
  for (const auto& r : rows_) {
    if (r.depth == 0) continue;
    const TableShape& t = r.shape->table;
    if (r.deleted) {
      json values = json::object();
      for (size_t i = 0; i < r.old.size() && i < t.columns.size(); ++i) values[t.columns[i].name] = r.old[i];
      if (!t.withoutRowid && t.rowidAlias.empty() && !t.keyColumns.empty()) values[t.keyColumns[0]] = r.rowid;
      restore.push_back({{"object", t.name}, {"values", std::move(values)}});
      ++deleted;
      tables[t.name] = tables.value(t.name, 0) + 1;
    } else {
      json values = json::object(), seen = json::object();
      for (size_t i = 0; i < r.old.size() && i < r.now.size() && i < t.columns.size(); ++i) {
        if (r.old[i] == r.now[i]) continue;
        values[t.columns[i].name] = r.old[i];
        seen[t.columns[i].name] = r.now[i];
      }
      if (values.empty()) continue;
      reset.push_back({{"object", t.name}, {"key", keyOf(t, r.newRowid, r.now)}, {"values", std::move(values)}, {"seen", std::move(seen)}});
      ++updated;
    }
  }
  if (deleted == 0 && updated == 0 && skipped_ == 0) return nullptr;
  json out = {{"deleted", deleted}, {"updated", updated}, {"tables", tables}, {"undoable", skipped_ == 0}};
  if (skipped_ == 0) {
    out["restore"] = std::move(restore);
    out["reset"] = std::move(reset);
  } else {
    out["why"] = "its foreign keys also removed or changed rows that cannot be kept for undo (too many, too large, or in a table with generated columns)";
  }
  return out;
}

std::optional<json> CascadeRecorder::refusal(const Db& db) const {
  // The rows the delete removed or would have removed, by table and key, so that a child that
  // goes too is not named.
  std::set<std::pair<std::string, std::string>> gone;
  for (const auto& r : rows_) {
    if (r.deleted) gone.emplace(lower(r.shape->table.name), dump(keyOf(r.shape->table, r.rowid, r.old)));
  }
  std::map<std::string, TableShape> children;
  size_t probes = 0;
  for (const auto& r : rows_) {
    if (!r.deleted) continue;
    const TableShape& parent = r.shape->table;
    for (const auto& k : keys_) {
      const std::string action = lower(k.onDelete);
      if (k.dangling || !sameName(k.parent, parent.name) || (action != "no action" && action != "restrict")) continue;
      std::vector<ExactValue> values;
      for (const auto& pc : k.parentColumns) {
        const int i = columnIndex(parent, pc);
        if (i < 0 || static_cast<size_t>(i) >= r.old.size()) break;
        // An INTEGER PRIMARY KEY is the rowid.
        values.push_back(exactFromJson(r.old[i], "a parent key"));
      }
      if (values.size() != k.parentColumns.size() ||
          std::any_of(values.begin(), values.end(), [](const ExactValue& v) { return v.type == SQLITE_NULL; })) {
        continue;
      }
      if (++probes > kMaxRefusalProbes) return std::nullopt;
      auto child = children.find(lower(k.table));
      if (child == children.end()) child = children.emplace(lower(k.table), tableShape(db, k.table)).first;
      const TableShape& c = child->second;
      if (c.keyColumns.empty()) continue;
      std::string sql = "SELECT ";
      for (size_t i = 0; i < c.keyColumns.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(c.keyColumns[i]);
      sql += " FROM main." + quoteIdentifier(c.name) + " WHERE ";
      for (size_t i = 0; i < k.columns.size(); ++i) sql += (i ? " AND " : "") + quoteIdentifier(k.columns[i]) + " = ?";
      Stmt find(db, sql);
      for (size_t i = 0; i < values.size(); ++i) bindExact(find, static_cast<int>(i) + 1, values[i]);
      json rows = json::array();
      bool more = false;
      while (find.step()) {
        std::string key;
        appendRowKey(key, find.get(), 0, static_cast<int>(c.keyColumns.size()));
        if (gone.count({lower(c.name), dump(json::parse(key))})) continue;
        if (rows.size() == kMaxRefusalRows) {
          more = true;
          break;
        }
        rows.push_back(json::parse(key));
      }
      if (rows.empty()) continue;
      std::string list;
      for (const auto& key : rows) list += (list.empty() ? "" : ", ") + keyText(key);
      const std::string keyName = c.withoutRowid ? "key" : c.rowidAlias.empty() ? c.keyColumns[0] : c.rowidAlias;
      const std::string message =
          "FOREIGN KEY constraint failed: " + c.name + "(" + joined(k.columns) + ") refers to " + k.parent + "(" +
          joined(k.parentColumns) + ") with ON DELETE " + k.onDelete + ", and rows of " + c.name +
          " still refer to " + (r.depth == 0 ? "a row to delete" : "a row of " + parent.name + " the delete would remove") +
          " (" + keyName + " " + list + (more ? ", …" : "") + "): delete or change them first";
      return json{{"error", message},
                  {"foreignKey", {{"table", c.name}, {"columns", k.columns}, {"parent", k.parent}, {"parentColumns", k.parentColumns}, {"onDelete", k.onDelete}}},
                  {"rows", rows},
                  {"more", more}};
    }
  }
  return std::nullopt;
}

}  // namespace plovex
