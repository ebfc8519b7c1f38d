/*
 * Wraps the SQLite C interface so that handles are released by destructors and failed opens,
 * prepares, steps and execs become exceptions. Db owns a connection and builds errors from its
 * last failure; Stmt borrows a Db to report its own errors, so the Db must stay in place and
 * outlive it. Error codes are extended ones, which callers reduce to the primary code to tell
 * kinds of failure apart.
 */
#include "companion/sqlite.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace plovex {

bool SqliteError::diskFull() const {
  if (primaryCode() == SQLITE_FULL) return true;
  const bool io = primaryCode() == SQLITE_IOERR || primaryCode() == SQLITE_CANTOPEN;
  return io && (systemErrno_ == ENOSPC || systemErrno_ == EDQUOT);
}

bool SqliteError::diskFull(const std::string& dbPath) const {
  if (diskFull()) return true;
  const bool io = primaryCode() == SQLITE_IOERR || primaryCode() == SQLITE_CANTOPEN;
  if (!io || dbPath.empty()) return false;
  const auto slash = dbPath.rfind('/');
  // "a.db" gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : dbPath.substr(0, slash);
  struct statvfs fs {};
  // Some file systems have no fixed number of inodes and report a total of 0, so no free inodes
  // means full only when the total is above 0.
  return ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_bavail == 0 || (fs.f_files > 0 && fs.f_favail == 0));
}

Db::Db(const std::string& path, OpenMode mode) {
  const int flags = (mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the error lives in it.
    // Everything is copied out before the close, which is done here because a throwing constructor
    // gets no destructor call.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    const int error = db_ ? sqlite3_system_errno(db_) : 0;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(code, message, error);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  // Wait up to a second for another connection's lock before failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 1000);
}

Db::~Db() {
  sqlite3_close_v2(db_);
}

bool Db::readOnly() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

void Db::setForeignKeys(bool on) {
  if (!sqlite3_get_autocommit(db_)) {
    throw SqliteError(SQLITE_MISUSE, "foreign keys cannot be switched inside a transaction");
  }
  int now = -1;
  // SQLite writes the setting now in force to now, which shows whether the switch took effect.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, on ? 1 : 0, &now);
  if (now != (on ? 1 : 0)) throw SqliteError(SQLITE_ERROR, "SQLite did not switch foreign keys");
}

void Db::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is SQLite's own allocation: copied first, then freed, before the throw.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(db_), text, sqlite3_system_errno(db_));
  }
}

// Must be called before anything else uses the connection, as a later call replaces the error.
SqliteError Db::lastError() const {
  return SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sqlite3_system_errno(db_));
}

void Db::fail() const {
  throw lastError();
}

// Only the first statement in sql is compiled. The length is passed, so the text needs no
// terminating NUL.
Stmt::Stmt(const Db& db, std::string_view sql) : db_(&db) {
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    db.fail();
  }
}

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

bool Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail();
}

void Stmt::reset() {
  // Bound values survive a reset.
  sqlite3_reset(stmt_);
}

void Stmt::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}
void Stmt::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
}
void Stmt::bind(int index, std::string_view text) {
  // Indexes count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may
  // go away at once.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::bindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}
void Stmt::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
}

std::string Stmt::columnName(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? name : "";
}

std::string Stmt::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The length is asked for after the text, since reading the text may convert the value. Using it
  // keeps NUL bytes inside the text; a null value gives an empty string.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

void configureSqliteForServer() {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  sqlite3_enable_shared_cache(0);
  sqlite3_initialize();
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace plovex
