#pragma once

#include "companion/sqlite.h"

namespace plovex {

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Immediate, so that what a write
// checks first (a value, a table's shape) cannot change before it writes.
class WriteTransaction {
 public:
  explicit WriteTransaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    db_.exec("COMMIT");
    open_ = false;
  }

 private:
  Db& db_;
  bool open_ = true;
};

}  // namespace plovex
