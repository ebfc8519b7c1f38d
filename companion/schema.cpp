#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/browse.h"
#include "companion/relations.h"

namespace plovex {

namespace {

using nlohmann::json;

json textOrNull(const Stmt& stmt, int col) {
  if (stmt.isNull(col)) return nullptr;
  return stmt.text(col);
}

json columnsOf(const Db& db, const std::string& name) {
  json columns = json::array();
  Stmt stmt(db,
            "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
            "FROM pragma_table_xinfo(?)");
  stmt.bind(1, std::string_view(name));
  while (stmt.step()) {
    const auto hidden = stmt.int64(6);
    if (hidden == 1) continue;
    json c = {{"cid", stmt.int64(0)},        {"name", stmt.text(1)},
              {"type", stmt.text(2)},        {"notnull", stmt.int64(3) != 0},
              {"dflt", textOrNull(stmt, 4)}, {"pk", stmt.int64(5)}};
    if (hidden == 2 || hidden == 3) c["generated"] = hidden == 2 ? "virtual" : "stored";
    columns.push_back(std::move(c));
  }
  return columns;
}

json indexesOf(const Db& db, const std::string& table) {
  json indexes = json::array();
  Stmt list(db,
            "SELECT il.name, il.\"unique\", il.origin, s.sql FROM pragma_index_list(?) il "
            "LEFT JOIN main.sqlite_schema s ON s.type = 'index' AND s.name = il.name "
            "ORDER BY il.name");
  list.bind(1, std::string_view(table));
  while (list.step()) {
    const std::string name = list.text(0);
    json cols = json::array();
    Stmt info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    info.bind(1, std::string_view(name));
    while (info.step()) cols.push_back(info.isNull(0) ? json("<expression>") : json(info.text(0)));
    indexes.push_back({{"name", name},
                       {"unique", list.int64(1) != 0},
                       {"origin", list.text(2)},
                       {"sql", textOrNull(list, 3)},
                       {"columns", cols}});
  }
  return indexes;
}

json triggersOf(const Db& db, const std::string& name) {
  json triggers = json::array();
  Stmt stmt(db,
            "SELECT name, sql FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = ? "
            "ORDER BY name");
  stmt.bind(1, std::string_view(name));
  while (stmt.step()) triggers.push_back({{"name", stmt.text(0)}, {"sql", textOrNull(stmt, 1)}});
  return triggers;
}

json keyJson(const ForeignKey& key, bool outgoing) {
  json j = {{"table", outgoing ? key.parent : key.table},
            {"columns", key.columns},
            {"parentColumns", key.parentColumns},
            {"onUpdate", key.onUpdate},
            {"onDelete", key.onDelete}};
  if (outgoing && key.dangling) j["dangling"] = true;
  return j;
}

// Tables that are SQLite's own (sqlite_sequence, sqlite_stat1, ...) or hold a virtual table's
// data, by name, each with the virtual table it serves ("" for SQLite's own). SQLite itself
// tells the shadow tables apart (pragma table_list asks each virtual table's module), so a user
// table named x_data beside no FTS table x stays ordinary.
std::map<std::string, std::string> internalTables(const Db& db) {
  std::map<std::string, std::string> internal;
  std::vector<std::string> virtuals;
  try {
    Stmt list(db, "SELECT name, type FROM pragma_table_list WHERE schema = 'main'");
    while (list.step()) {
      const std::string name = list.text(0);
      const std::string type = list.text(1);
      if (type == "shadow") internal[name];
      else if (type == "virtual") virtuals.push_back(name);
      else if (name.rfind("sqlite_", 0) == 0) internal[name] = "";
    }
  } catch (const SqliteError&) {
    return internal;  // every table is then shown as an ordinary one
  }
  // A shadow table is named after its virtual table, an underscore and its part; the longest
  // such name wins (a virtual table "a" beside "a_b" with the shadow "a_b_data").
  for (auto& [name, owner] : internal) {
    for (const auto& v : virtuals) {
      if (name.size() > v.size() + 1 && name.compare(0, v.size(), v) == 0 && name[v.size()] == '_' &&
          v.size() > owner.size()) {
        owner = v;
      }
    }
  }
  return internal;
}

}  // namespace

std::string schemaJson(const Db& db, bool withRowCounts) {
  json objects = json::array();
  std::vector<ForeignKey> keys;
  try {
    keys = allForeignKeys(db);
  } catch (const SqliteError&) {
    // Tables and views are still worth showing without their keys.
  }
  const auto internal = internalTables(db);
  Stmt stmt(db,
            "SELECT type, name, sql FROM main.sqlite_schema WHERE type IN ('table', 'view') "
            "ORDER BY type, name");
  while (stmt.step()) {
    const std::string type = stmt.text(0);
    const std::string name = stmt.text(1);
    json o = {{"type", type}, {"name", name}, {"sql", textOrNull(stmt, 2)}};
    if (const auto it = internal.find(name); type == "table" && it != internal.end()) {
      o["internal"] = true;
      if (!it->second.empty()) o["shadowOf"] = it->second;
    }
    // One broken object (a view over a dropped table, a missing virtual table module) must not
    // hide the rest of the schema.
    try {
      o["columns"] = columnsOf(db, name);
      o["indexes"] = type == "table" ? indexesOf(db, name) : json::array();
      o["triggers"] = triggersOf(db, name);
      if (type == "table") {
        o["withoutRowid"] = describeObject(db, name).withoutRowid;
        json out = json::array(), in = json::array();
        for (const auto& key : keys) {
          if (key.table == name) out.push_back(keyJson(key, true));
          if (key.parent == name && !key.dangling) in.push_back(keyJson(key, false));
        }
        o["foreignKeys"] = std::move(out);
        o["referencedBy"] = std::move(in);
      }
      // Tables only: counting a view runs its query, which may be slow or never end.
      if (withRowCounts && type == "table") {
        Stmt count(db, "SELECT count(*) FROM main." + quoteIdentifier(name));
        count.step();
        o["rowCount"] = count.int64(0);
      }
    } catch (const SqliteError& e) {
      o["error"] = e.what();
      if (!o.contains("columns")) o["columns"] = json::array();
      if (!o.contains("indexes")) o["indexes"] = json::array();
      if (!o.contains("triggers")) o["triggers"] = json::array();
    }
    objects.push_back(std::move(o));
  }
  return json{{"objects", objects}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace plovex
