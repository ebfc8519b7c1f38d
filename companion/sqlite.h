#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plovex {

// A failed SQLite call: SQLite's message, its (extended) result code, and the errno of the system
// call that failed when it was one (sqlite3_system_errno).
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message, int systemErrno = 0)
      : std::runtime_error(message), code_(code), systemErrno_(systemErrno) {}
  int code() const { return code_; }
  int primaryCode() const { return code_ & 0xff; }
  // Whether the disk had no room: SQLITE_FULL, or an I/O error or a file that could not be
  // created because of ENOSPC or EDQUOT (a journal, the WAL index growing).
  bool diskFull() const;
  // The same, or an I/O error or a file it could not create (SQLite may report the errno of a
  // later attempt) while the file system that holds dbPath has no block or inode left.
  bool diskFull(const std::string& dbPath) const;

 private:
  int code_;
  int systemErrno_;
};

enum class OpenMode { ReadWrite, ReadOnly };

// One sqlite3 connection. Opened without SQLITE_OPEN_CREATE (a missing file is an error), with
// extension loading switched off and foreign keys enforced.
class Db {
 public:
  Db(const std::string& path, OpenMode mode);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }
  bool readOnly() const;
  // Whether SQLite enforces foreign keys on this connection. Outside a transaction only (inside
  // one SQLite would keep the old setting): throws SqliteError otherwise.
  void setForeignKeys(bool on);
  // Runs statements that return no rows.
  void exec(const char* sql);
  // The connection's last error, and that error thrown.
  SqliteError lastError() const;
  [[noreturn]] void fail() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement; step() returns true while there is a row.
class Stmt {
 public:
  Stmt(const Db& db, std::string_view sql);
  // Takes ownership of an already prepared statement.
  Stmt(const Db& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  bool step();
  void reset();

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  void bindBlob(int index, std::string_view bytes);
  void bindNull(int index);

  int columnCount() const { return sqlite3_column_count(stmt_); }
  std::string columnName(int i) const;
  std::int64_t int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string text(int i) const;
  bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  const Db* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// SQLite set up for a server with many threads, each using its own connections: no global memory
// statistics (whose one mutex every allocation would take), multi-thread mode (a connection is
// never used by two threads at once, so its own mutexes are not needed), and no shared cache, so
// each connection keeps its own page cache. Called once, before any other SQLite call.
void configureSqliteForServer();

// Double quotes an identifier for SQL text.
std::string quoteIdentifier(std::string_view name);

}  // namespace plovex
