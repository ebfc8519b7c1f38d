#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/sqlite.h"
#include "companion/statement_watch.h"

namespace plovex {

// What tells one version of a file from another: a file replaced by a rename has another inode,
// one rewritten in place another size or modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

// The identity of the file at path; nullopt when nothing is there (deleted or moved away).
// Throws SqliteError for other failures (a folder on the way that cannot be searched, ...).
std::optional<FileIdentity> identityOf(const std::string& path);

// The programs holding a lock on the file (from /proc/locks: the process and its name, as
// "sqlite3 (pid 4242)"), this one left out; empty when none is found.
std::vector<std::string> lockHolders(const std::string& path);

// A read-only connection outside the pool (exports, read-only console runs). Throws ApiError 410
// when the file is gone, as a lease does, SqliteError when it cannot be opened.
std::unique_ptr<Db> openForReading(const std::string& path);

// Idle read-write connections per database file. A request leases one for its duration, so no
// two threads ever use one handle at once, and a warm page cache and parsed schema are reused.
// A handle is reused only while the file is the one it opened: one replaced or changed under us
// is opened afresh, and one that is gone is reported instead of read from its unlinked inode.
class DbPool {
 public:
  class Lease {
   public:
    Lease(DbPool* pool, std::string path, std::unique_ptr<Db> db, FileIdentity opened,
          http::WorkToken* token)
        : pool_(pool),
          path_(std::move(path)),
          db_(std::move(db)),
          opened_(opened),
          watch_(std::make_unique<StatementWatch>(db_->get(), token)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Db& operator*() const { return *db_; }
    Db* operator->() const { return db_.get(); }

   private:
    DbPool* pool_;
    std::string path_;
    std::unique_ptr<Db> db_;
    FileIdentity opened_;
    std::unique_ptr<StatementWatch> watch_;  // ends before the handle goes back
  };

  // A connection for the request whose token is given: stopping the token interrupts its
  // statements. foreignKeys: the file's setting, given to every lease (a console run may have
  // switched it on the handle). Throws ApiError 410 when the file is gone, SqliteError when it
  // cannot be opened.
  Lease lease(const std::string& path, http::WorkToken* token, bool foreignKeys);
  // Drops the idle connections of a file (after the user forgot it).
  void drop(const std::string& path);

 private:
  struct Idle {
    std::unique_ptr<Db> db;
    FileIdentity opened;
  };
  Lease leaseAsOpened(const std::string& path, http::WorkToken* token);
  void giveBack(const std::string& path, std::unique_ptr<Db> db, FileIdentity opened);

  static constexpr size_t kMaxIdlePerFile = 8;
  std::mutex mutex_;
  std::map<std::string, std::vector<Idle>> idle_;
};

}  // namespace plovex
