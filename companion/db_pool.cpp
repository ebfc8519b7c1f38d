#include "companion/db_pool.h"

namespace plovex {

DbPool::Lease::~Lease() {
  if (pool_ && db_) pool_->giveBack(path_, std::move(db_));
}

DbPool::Lease DbPool::lease(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(path);
    if (it != idle_.end() && !it->second.empty()) {
      auto db = std::move(it->second.back());
      it->second.pop_back();
      return Lease(this, path, std::move(db));
    }
  }
  return Lease(this, path, std::make_unique<Db>(path, OpenMode::ReadWrite));
}

void DbPool::giveBack(const std::string& path, std::unique_ptr<Db> db) {
  sqlite3_progress_handler(db->get(), 0, nullptr, nullptr);
  if (!sqlite3_get_autocommit(db->get())) {
    try {
      db->exec("ROLLBACK");
    } catch (const SqliteError&) {
      return;  // a handle in an unknown state is closed, not reused
    }
  }
  std::lock_guard lock(mutex_);
  auto& list = idle_[path];
  if (list.size() < kMaxIdlePerFile) list.push_back(std::move(db));
}

void DbPool::drop(const std::string& path) {
  std::vector<std::unique_ptr<Db>> gone;
  std::lock_guard lock(mutex_);
  auto it = idle_.find(path);
  if (it != idle_.end()) {
    gone = std::move(it->second);
    idle_.erase(it);
  }
}

}  // namespace plovex
