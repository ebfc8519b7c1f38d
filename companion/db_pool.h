#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/sqlite.h"

namespace plovex {

// Idle read-write connections per database file. A request leases one for its duration, so no
// two threads ever use one handle at once, and a warm page cache and parsed schema are reused.
class DbPool {
 public:
  class Lease {
   public:
    Lease(DbPool* pool, std::string path, std::unique_ptr<Db> db)
        : pool_(pool), path_(std::move(path)), db_(std::move(db)) {}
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
  };

  Lease lease(const std::string& path);
  // Drops the idle connections of a file (after the user forgot it).
  void drop(const std::string& path);

 private:
  void giveBack(const std::string& path, std::unique_ptr<Db> db);

  static constexpr size_t kMaxIdlePerFile = 8;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Db>>> idle_;
};

}  // namespace plovex
