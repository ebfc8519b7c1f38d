#pragma once

#include <sqlite3.h>

#include "companion/http/work.h"

namespace plovex {

// Ties a SQLite connection to the request it works for, while alive: when the request is stopped
// (its client went, its deadline passed, it was cancelled, the server stops) the running statement
// is interrupted at once, and any statement started after that fails with SQLITE_INTERRUPT.
// A null token watches nothing.
class StatementWatch {
 public:
  StatementWatch(sqlite3* db, http::WorkToken* token);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

 private:
  sqlite3* db_;
  http::WorkToken* token_;
  http::WorkToken::Interrupter interrupter_;
};

}  // namespace plovex
