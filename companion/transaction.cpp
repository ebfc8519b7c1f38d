/*
 * Keeps one process-wide table of the files our own jobs are writing to, guarded by a single
 * mutex. A Registration adds its entry and removes it when destroyed, while OwnWriters::of looks a
 * file up so that busyExplanation can name the job.
 */
#include "companion/transaction.h"

#include <sys/stat.h>

#include <mutex>

namespace plovex {

namespace {

std::mutex& writersMutex() {
  static std::mutex m;
  return m;
}

std::multimap<OwnWriters::Key, std::string>& writers() {
  static auto* w = new std::multimap<OwnWriters::Key, std::string>();  // outlives work threads
  return *w;
}

// Device and inode identify the file itself, so two paths or links to it give the same key. An
// in-memory database has no file name and gets none.
std::optional<OwnWriters::Key> keyOf(const char* path) {
  struct stat st {};
  if (!path || !*path || ::stat(path, &st) != 0) return std::nullopt;
  return OwnWriters::Key(st.st_dev, st.st_ino);
}

}  // namespace

std::optional<std::string> OwnWriters::of(const std::string& path) {
  const auto key = keyOf(path.c_str());
  if (!key) return std::nullopt;
  std::lock_guard lock(writersMutex());
  const auto it = writers().find(*key);
  if (it == writers().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> OwnWriters::of(const Db& db) {
  const char* path = sqlite3_db_filename(db.get(), "main");
  return path ? of(std::string(path)) : std::nullopt;
}

OwnWriters::Registration::Registration(const Db& db, const char* job) {
  const auto key = keyOf(sqlite3_db_filename(db.get(), "main"));
  if (!key) return;
  std::lock_guard lock(writersMutex());
  // Multimap iterators survive other insertions and erasures, so the destructor removes exactly
  // this entry.
  entry_ = writers().emplace(*key, job);
}

OwnWriters::Registration::~Registration() {
  if (!entry_) return;
  std::lock_guard lock(writersMutex());
  writers().erase(*entry_);
}

std::string busyExplanation(const std::optional<std::string>& ownJob) {
  if (ownJob) return *ownJob + " in this window is writing to this database; try again when it is done";
  return "another program is using the database; try again when it is done";
}

}  // namespace plovex
