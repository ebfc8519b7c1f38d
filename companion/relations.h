#pragma once

#include <string>
#include <vector>

#include "companion/sqlite.h"

namespace plovex {

// One foreign key of a table: its columns and the columns of the table they refer to, pair by
// pair. A key written without parent columns refers to the parent's primary key, which is filled
// in here, so every key names its parent columns.
struct ForeignKey {
  std::string table;  // the child: the table that holds the key
  std::vector<std::string> columns;
  std::string parent;  // as the schema names it when that table exists, else as written
  std::vector<std::string> parentColumns;
  std::string onUpdate;
  std::string onDelete;
  // The parent table is missing, or does not have the parent columns (or, for a key without
  // parent columns, a primary key of as many columns): SQLite reports such a key as a mismatch
  // when a row is written.
  bool dangling = false;
};

// Every foreign key of every table in the main schema, by table name and then key order.
std::vector<ForeignKey> allForeignKeys(const Db& db);

}  // namespace plovex
