#include "companion/relations.h"

#include <algorithm>
#include <map>
#include <optional>

namespace plovex {

namespace {

struct TableColumns {
  std::string name;  // as the schema names it
  std::vector<std::string> columns;
  std::vector<std::string> primaryKey;  // in key order; empty for a rowid table without one
};

bool sameName(const std::string& a, const std::string& b) {
  return sqlite3_stricmp(a.c_str(), b.c_str()) == 0;
}

TableColumns tableColumns(const Db& db, const std::string& table) {
  TableColumns t{table, {}, {}};
  std::vector<std::pair<std::int64_t, std::string>> pk;
  Stmt stmt(db, "SELECT name, pk FROM pragma_table_info(?)");
  stmt.bind(1, std::string_view(table));
  while (stmt.step()) {
    t.columns.push_back(stmt.text(0));
    // pk is 0 outside the primary key, else the column's place in it, from 1. For PRIMARY KEY (b,
    // a) the pairs (2, a) and (1, b) sort to b, a.
    if (stmt.int64(1) > 0) pk.emplace_back(stmt.int64(1), stmt.text(0));
  }
  std::sort(pk.begin(), pk.end());
  for (auto& [order, name] : pk) t.primaryKey.push_back(name);
  return t;
}

// The result points into the vector, so it holds only while the vector is left unchanged.
const TableColumns* findTable(const std::vector<TableColumns>& tables, const std::string& name) {
  const auto it = std::find_if(tables.begin(), tables.end(),
                               [&](const TableColumns& t) { return sameName(t.name, name); });
  return it == tables.end() ? nullptr : &*it;
}

// Resolves the parent side of a key against the tables that exist.
void resolveParent(ForeignKey& key, const std::vector<bool>& parentGiven,
                   const std::vector<TableColumns>& tables) {
  const TableColumns* parent = findTable(tables, key.parent);
  if (!parent) {
    key.dangling = true;
    return;
  }
  key.parent = parent->name;
  const bool implicit = std::none_of(parentGiven.begin(), parentGiven.end(), [](bool b) { return b; });
  if (implicit) {
    // A bare REFERENCES t pairs with the primary key by position, so the counts must agree. On a
    // mismatch the parent columns stay empty strings.
    if (parent->primaryKey.size() != key.columns.size()) {
      key.dangling = true;
      return;
    }
    key.parentColumns = parent->primaryKey;
    return;
  }
  for (auto& column : key.parentColumns) {
    const auto it = std::find_if(parent->columns.begin(), parent->columns.end(),
                                 [&](const std::string& c) { return sameName(c, column); });
    if (it == parent->columns.end()) {
      // The loop goes on after a miss, so the remaining columns still get the schema's spelling.
      key.dangling = true;
      continue;
    }
    column = *it;
  }
}

}  // namespace

std::vector<ForeignKey> allForeignKeys(const Db& db) {
  std::vector<TableColumns> tables;
  {
    Stmt stmt(db,
              "SELECT name FROM main.sqlite_schema WHERE type = 'table' ORDER BY name");
    while (stmt.step()) tables.push_back({stmt.text(0), {}, {}});
  }
  for (auto& t : tables) {
    try {
      // If this throws, t keeps its name and empty column lists, so a key that refers to it has
      // its parent table but dangles.
      t = tableColumns(db, t.name);
    } catch (const SqliteError&) {
      // A table SQLite cannot describe (a missing virtual table module) has no keys to show.
    }
  }

  std::vector<ForeignKey> keys;
  for (const auto& t : tables) {
    std::optional<Stmt> stmt;
    try {
      stmt.emplace(db,
                   "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete "
                   "FROM pragma_foreign_key_list(?) ORDER BY id, seq");
      stmt->bind(1, std::string_view(t.name));
    } catch (const SqliteError&) {
      continue;
    }
    std::int64_t currentId = -1;
    std::vector<bool> parentGiven;
    // keys is shared by all tables; the test of currentId keeps a table without keys from
    // resolving the previous table's last key again.
    auto finish = [&] {
      if (currentId >= 0) resolveParent(keys.back(), parentGiven, tables);
    };
    while (stmt->step()) {
      const std::int64_t id = stmt->int64(0);
      if (id != currentId) {
        finish();
        currentId = id;
        parentGiven.clear();
        keys.push_back({t.name, {}, stmt->text(1), {}, stmt->text(4), stmt->text(5), false});
      }
      keys.back().columns.push_back(stmt->text(2));
      parentGiven.push_back(!stmt->isNull(3));
      keys.back().parentColumns.push_back(stmt->isNull(3) ? std::string() : stmt->text(3));
    }
    finish();
  }
  return keys;
}

}  // namespace plovex
