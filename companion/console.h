#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "companion/sqlite.h"

namespace plovex {

// Running console queries by their client-chosen id, so another request can cancel one.
class QueryRegistry {
 public:
  struct Running {
    std::atomic<bool> cancelled{false};
  };
  // nullptr when a query with that id is already running.
  std::shared_ptr<Running> start(const std::string& id);
  void finish(const std::string& id);
  bool cancel(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};

struct QueryOptions {
  std::string sql;
  int maxRows = 1000;
  int timeoutMs = 10000;
};

// Runs the statements of options.sql in order until one fails:
// {"results":[{"sql","columns","rows","truncated","changes","elapsedMs"}],"error"?:{...}}.
// The time limit covers the whole batch; cancellation and server shutdown interrupt it too.
std::string runQueries(const Db& db, const QueryOptions& options, const QueryRegistry::Running* run,
                       const std::atomic<bool>* stopping);

// SQLite's message with a plain explanation for the states a user can act on.
std::string describeSqliteError(const Db& db, int code, const std::string& message);

}  // namespace plovex
