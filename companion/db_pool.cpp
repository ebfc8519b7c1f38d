/*
 * Lends SQLite connections by file path and reuses one only while the file's identity equals the
 * one taken before it was opened. A lease pops idle handles until one matches, or opens a new one;
 * its destructor passes the handle to giveBack, which resets it and then stores or closes it. The
 * mutex guards only the idle map, and files are opened outside it. Leases hold a plain pointer to
 * the pool, so the pool must outlive them.
 */
#include "companion/db_pool.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "companion/api_error.h"

namespace plovex {

namespace {

[[noreturn]] void throwFileGone(const std::string& path) {
  throw ApiError(410, "the database file is gone (deleted or moved away): " + path);
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a folder on the way is now a file, so the database is gone too.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw SqliteError(SQLITE_CANTOPEN, "cannot open " + path + ": " + std::strerror(errno));
  }
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::vector<std::string> lockHolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  char device[64];
  // This is compared as text, so it must match the form in /proc/locks: hexadecimal device numbers
  // and a decimal inode.
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::set<long> pids;
  // "1: POSIX  ADVISORY  WRITE 4242 fe:00:10954273 1073741824 1073742335"
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    // The line of a waiting process has an extra "->" field, which shifts the others, so it does
    // not match and only holders are listed.
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || file != device) continue;
    const long p = std::strtol(pid.c_str(), nullptr, 10);
    // Locks not owned by a process show pid -1. The set names a program once, however many locks
    // it has.
    if (p > 0 && p != ::getpid()) pids.insert(p);
  }
  std::vector<std::string> out;
  for (const long p : pids) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back((name.empty() ? std::string("a program") : name) + " (pid " + std::to_string(p) + ")");
  }
  return out;
}

std::unique_ptr<Db> openForReading(const std::string& path) {
  if (!identityOf(path)) throwFileGone(path);
  return std::make_unique<Db>(path, OpenMode::ReadOnly);
}

DbPool::Lease::~Lease() {
  watch_.reset();
  // A moved-from lease has a null db_, so a handle goes back only once.
  if (pool_ && db_) pool_->giveBack(path_, std::move(db_), opened_);
}

DbPool::Lease DbPool::lease(const std::string& path, http::WorkToken* token, bool foreignKeys) {
  Lease lease = leaseAsOpened(path, token);
  lease->setForeignKeys(foreignKeys);  // a handle given back is outside any transaction
  return lease;
}

DbPool::Lease DbPool::leaseAsOpened(const std::string& path, http::WorkToken* token) {
  const auto now = identityOf(path);
  std::vector<Idle> stale;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(path);
    if (it != idle_.end()) {
      auto& list = it->second;
      // The handle given back last is tried first. When the file is gone none matches, so the list
      // is emptied before the 410.
      while (!list.empty()) {
        Idle idle = std::move(list.back());
        list.pop_back();
        if (now && idle.opened == *now) return Lease(this, path, std::move(idle.db), idle.opened, token);
        stale.push_back(std::move(idle));
      }
    }
  }
  if (!now) throwFileGone(path);
  // The identity is taken before the open: should the file be replaced in between, the handle is
  // newer than its identity says and is merely reopened next time, never kept when stale.
  return Lease(this, path, std::make_unique<Db>(path, OpenMode::ReadWrite), *now, token);
}

void DbPool::giveBack(const std::string& path, std::unique_ptr<Db> db, FileIdentity opened) {
  sqlite3_progress_handler(db->get(), 0, nullptr, nullptr);
  // A transaction left open would keep its locks while the handle sits idle.
  if (!sqlite3_get_autocommit(db->get())) {
    try {
      db->exec("ROLLBACK");
    } catch (const SqliteError&) {
      return;  // a handle in an unknown state is closed, not reused
    }
  }
  std::lock_guard lock(mutex_);
  auto& list = idle_[path];
  // The identity is still the one from the opening, so a file changed during the lease means a
  // fresh open next time. With 8 already idle, the handle is closed on return, after the mutex is
  // released.
  if (list.size() < kMaxIdlePerFile) list.push_back({std::move(db), opened});
}

void DbPool::drop(const std::string& path) {
  // Declared before the lock, so the connections close after the mutex is released.
  std::vector<Idle> gone;
  std::lock_guard lock(mutex_);
  auto it = idle_.find(path);
  if (it != idle_.end()) {
    gone = std::move(it->second);
    idle_.erase(it);
  }
}

}  // namespace plovex
