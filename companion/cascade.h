#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "companion/relations.h"
#include "companion/sqlite.h"

namespace plovex {

// What SQLite's foreign-key actions do while rows of one table are deleted: the rows other
// tables (or the same one) lose by ON DELETE CASCADE, and the rows whose key columns ON DELETE
// SET NULL / SET DEFAULT change, with what putting them back needs. It watches the connection
// (SQLite's pre-update hook) from construction to destruction; rows of tables no key action
// reaches (a trigger's work, a full-text index) are not its business and are not recorded.
class CascadeRecorder {
 public:
  CascadeRecorder(Db& db, const std::string& table);
  ~CascadeRecorder();
  CascadeRecorder(const CascadeRecorder&) = delete;
  CascadeRecorder& operator=(const CascadeRecorder&) = delete;

  // Whether a key action can reach another row at all (nothing is recorded otherwise).
  bool reachesOtherRows() const { return !actions_.empty(); }

  // {"deleted": N, "updated": N, "tables": {NAME: N}, "undoable": bool, "why"?: "...",
  //  "restore": [{"object", "values": {COL: EXACT}}], "reset": [{"object", "key": KEY,
  //  "values": {COL: EXACT}, "seen": {COL: SEEN}}]}: rows to insert again, in the order they
  // went (parents before their children), then key columns to write back. Null when the key
  // actions touched nothing.
  nlohmann::json answer() const;

  // After the delete failed on a foreign key (the statement rolled back): the key that refused it
  // and the rows still holding it, found among the children of every row the delete would have
  // removed. Nullopt when they cannot be told (the answer then is SQLite's message alone).
  // {"error", "foreignKey": {"table","columns","parent","parentColumns","onDelete"},
  //  "rows": [KEY] (at most 10), "more": bool}
  std::optional<nlohmann::json> refusal(const Db& db) const;

  struct Shape;
  struct Row {
    const Shape* shape;
    bool deleted;  // else updated
    int depth;     // 0: the statement's own row
    std::vector<nlohmann::json> old, now;  // each stored column, in the table's order
    sqlite3_int64 rowid = 0, newRowid = 0;
  };

 private:
  static void hook(void* self, sqlite3* db, int op, const char* schema, const char* table,
                   sqlite3_int64 oldRowid, sqlite3_int64 newRowid);

  Db& db_;
  std::vector<ForeignKey> keys_;
  std::vector<const ForeignKey*> actions_;  // keys whose ON DELETE action reaches other rows
  std::map<std::string, std::unique_ptr<Shape>> shapes_;  // the tables watched, by lower-case name
  std::vector<Row> rows_;
  size_t skipped_ = 0;  // rows that could not be recorded (too many, or unreadable columns)
  std::int64_t bytes_ = 0;  // of the values recorded
};

}  // namespace plovex
