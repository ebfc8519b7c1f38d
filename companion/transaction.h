#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "companion/http/body_pipe.h"
#include "companion/sqlite.h"

namespace plovex {

// The server's own long writes (an import, a BLOB written as it arrives) by the file whose write
// transaction they hold, so that a write the lock turns away is told it waits for one of ours and
// not for another program.
class OwnWriters {
 public:
  using Key = std::pair<unsigned long, unsigned long>;  // device and inode
  using Entry = std::multimap<Key, std::string>::iterator;

  // What holds the write transaction on that file ("an import"), when it is one of ours.
  static std::optional<std::string> of(const std::string& path);
  static std::optional<std::string> of(const Db& db);

  // Records job as writing to db's file until the registration ends.
  class Registration {
   public:
    Registration(const Db& db, const char* job);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    std::optional<Entry> entry_;
  };
};

// Why a write found the database locked, for its error: our own job that holds the lock, or
// another program.
std::string busyExplanation(const std::optional<std::string>& ownJob);

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Immediate, so that what a write
// checks first (a value, a table's shape) cannot change before it writes. A job named ("an
// import") is known as the file's writer while the transaction is open, and an upload read
// meanwhile is held to the minimum rate of one that holds the write lock.
class WriteTransaction {
 public:
  explicit WriteTransaction(Db& db, const char* job = nullptr) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
    if (job) writer_.emplace(db_, job);
  }
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    db_.exec("COMMIT");
    open_ = false;
    writer_.reset();
    holding_.reset();
  }

 private:
  Db& db_;
  bool open_ = true;
  std::optional<OwnWriters::Registration> writer_;  // ends after the rollback
  std::optional<http::HoldingWriteLock> holding_{std::in_place};
};

}  // namespace plovex
