#include "companion/statement_watch.h"

namespace plovex {

namespace {

// The deadline is only seen by polling; stop and cancel also call sqlite3_interrupt directly.
int checkToken(void* context) {
  return static_cast<http::WorkToken*>(context)->shouldStop() ? 1 : 0;
}

}  // namespace

StatementWatch::StatementWatch(sqlite3* db, http::WorkToken* token)
    : db_(db), token_(token), interrupter_(token, [db] { sqlite3_interrupt(db); }) {
  if (token_) sqlite3_progress_handler(db_, 1000, checkToken, token_);
}

StatementWatch::~StatementWatch() {
  if (token_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

}  // namespace plovex
