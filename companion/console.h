#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/http/work.h"
#include "companion/sqlite.h"

namespace plovex {

// Running console queries by their client-chosen id, so another request can cancel one.
class QueryRegistry {
 public:
  // False when a query with that id is already running.
  bool start(const std::string& id, std::shared_ptr<http::WorkToken> token);
  void finish(const std::string& id);
  // Stops the query's token, which interrupts its statement.
  bool cancel(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<http::WorkToken>> running_;
};

struct QueryOptions {
  std::string sql;
  int maxRows = 1000;
  int timeoutMs = 10000;
  size_t maxBytes = 64u << 20;  // rows stop (truncated) before the reply grows past this
};

// What a run came to, for the console's history.
struct RunSummary {
  int statements = 0;  // that completed
  std::int64_t rows = 0;
  std::int64_t changes = 0;
  std::optional<std::string> error;
};

// Runs the statements of options.sql in order until one fails:
// {"results":[{"sql","columns","rows","truncated","changes","elapsedMs"}],"error"?:{...}}.
// The token's deadline is set to the time limit, which covers the whole batch; whatever stops the
// token (cancel, the client leaving, shutdown) interrupts it too. The caller watches db with it.
std::string runQueries(const Db& db, const QueryOptions& options, http::WorkToken& token,
                       RunSummary* summary = nullptr);

// SQLite's message with a plain explanation for the states a user can act on.
std::string describeSqliteError(const Db& db, int code, const std::string& message);

}  // namespace plovex
