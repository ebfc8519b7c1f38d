/*
 * Runs a batch of SQL statements on one connection and builds the JSON reply as text, with a
 * registry through which another request can stop a running batch. runQueries() prepares, steps
 * and reports one statement at a time, moving on by the tail SQLite returns, and stops at the
 * first failure while keeping the earlier results. The WorkToken links the two halves: the
 * registry stops it, runQueries() sets its deadline and later asks it why a statement was
 * interrupted. The registry's map is shared between threads and guarded by its mutex.
 */
#include "companion/console.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "companion/api_error.h"
#include "companion/cells.h"
#include "companion/transaction.h"

namespace plovex {

bool QueryRegistry::start(const std::string& id, std::shared_ptr<http::WorkToken> token) {
  // A query without an id runs unregistered: it never clashes with another and cannot be cancelled
  // by id. For a taken id emplace leaves the first token in place and gives false.
  if (id.empty()) return true;
  std::lock_guard lock(mutex_);
  return running_.emplace(id, std::move(token)).second;
}

// Call it only after a start() that returned true. After a refused start it would remove the entry
// of the query that holds the id.
void QueryRegistry::finish(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

bool QueryRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(id);
  if (it == running_.end()) return false;
  // The entry stays in the map until finish() removes it, so a second cancel of a query that is
  // still winding down also returns true.
  it->second->stop(http::StopReason::Cancelled);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string describeSqliteError(const Db& db, int code, const std::string& message) {
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  switch (code & 0xff) {
    case SQLITE_BUSY:
      return message + " (" + busyExplanation(OwnWriters::of(db)) + ")";
    case SQLITE_LOCKED:
      return message + " (a table is locked by another statement on this connection)";
    case SQLITE_READONLY:
      return db.readOnly() ? message + " (the database is open read-only)" : message;
    default:
      return message;
  }
}

std::string runQueries(const Db& db, const QueryOptions& options, http::WorkToken& token,
                       RunSummary* summary) {
  // SQLite stops reading at a NUL byte, so whatever followed one would silently not run.
  refuseNulBytes(options.sql, "the SQL");
  RunSummary local;
  RunSummary& sum = summary ? *summary : local;
  token.setDeadline(Clock::now() + std::chrono::milliseconds(options.timeoutMs));
  sqlite3* h = db.get();

  std::string out = "{\"results\":[";
  const std::string& sql = options.sql;
  const char* begin = sql.c_str();
  const char* p = begin;
  const char* end = begin + sql.size();
  int index = 0;
  bool first = true;
  std::string error;
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const auto started = Clock::now();
    int rc = sqlite3_prepare_v2(h, p, static_cast<int>(end - p), &raw, &tail);
    const char* stmtStart = p;
    if (rc == SQLITE_OK && !raw) {  // only white space or a comment
      // No progress would mean an endless loop. Otherwise the blank part is skipped without a
      // result and without counting in index.
      if (tail == p) break;
      p = tail;
      continue;
    }
    Stmt stmt(db, raw);
    std::string result;
    if (rc == SQLITE_OK) {
      result = "{\"sql\":" + dump(trimmed(std::string_view(stmtStart, tail - stmtStart)));
      const int columns = sqlite3_column_count(raw);
      nlohmann::json names = nlohmann::json::array();
      for (int c = 0; c < columns; ++c) names.push_back(stmt.columnName(c));
      result += ",\"columns\":" + dump(names) + ",\"rows\":[";
      int rows = 0;
      RealTexts reals;
      bool truncated = false;
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // Tested only once a further row has arrived, so truncated means there was more. With
        // maxRows 2, a query of two rows ends in SQLITE_DONE and is complete, while a third row
        // sets the flag and is dropped.
        if (rows == options.maxRows || out.size() + result.size() >= options.maxBytes) {
          truncated = true;
          break;
        }
        if (rows) result += ',';
        result += '[';
        for (int c = 0; c < columns; ++c) {
          if (c) result += ',';
          appendJsonCell(result, raw, c, CellSize::Preview);
        }
        result += ']';
        reals.addRow(rows, raw, 0, columns);
        ++rows;
      }
      // SQLITE_ROW gets here when the row loop stopped at a limit; that counts as success just
      // like SQLITE_DONE.
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        rc = SQLITE_OK;
        // SQLite keeps the count of the last change, so a SELECT after an UPDATE of 3 rows would
        // otherwise report 3 as well.
        const auto changes = sqlite3_stmt_readonly(raw) ? 0 : sqlite3_changes64(h);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        result += ']';
        reals.appendField(result);
        result += ",\"truncated\":" + std::string(truncated ? "true" : "false");
        result += ",\"changes\":" + std::to_string(changes);
        sum.rows += rows;
        sum.changes += changes;
        // Rounded to hundredths: 1.23456 becomes 123.456, then 123, then 1.23.
        result += ",\"elapsedMs\":" + formatReal(std::round(ms * 100) / 100);
        result += '}';
      }
    }
    if (rc != SQLITE_OK) {
      // Code, message and offset describe the latest call on this connection, so they are fetched
      // before anything else uses it.
      const int code = sqlite3_extended_errcode(h);
      std::string message = sqlite3_errmsg(h);
      const int offset = sqlite3_error_offset(h);
      nlohmann::json e = {{"statementIndex", index}};
      if (raw) e["sql"] = trimmed(std::string_view(stmtStart, tail - stmtStart));
      if ((code & 0xff) == SQLITE_INTERRUPT) {
        // SQLite says only that it was interrupted; the token knows why. With no reason, or with
        // the client gone, SQLite's own message stands.
        switch (token.reason()) {
          case http::StopReason::Deadline:
            message = "query timed out after " + std::to_string(options.timeoutMs) + " ms";
            e["kind"] = "timeout";
            break;
          case http::StopReason::Cancelled:
            message = "query cancelled";
            e["kind"] = "cancelled";
            break;
          case http::StopReason::ShuttingDown:
            message = "the server is shutting down";
            e["kind"] = "stopping";
            break;
          case http::StopReason::ClientGone:
          case http::StopReason::None:
            break;
        }
      } else {
        message = describeSqliteError(db, code, message);
        if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) e["kind"] = "busy";
        if ((code & 0xff) == SQLITE_READONLY) e["kind"] = "readonly";
        const char* file = sqlite3_db_filename(h, "main");
        // Tested last, so a full disk replaces the message and any kind set above.
        if (SqliteError(code, message, sqlite3_system_errno(h)).diskFull(file ? file : "")) {
          message = kDiskFullMessage;
          e["kind"] = "diskFull";
        }
      }
      e["message"] = message;
      sum.error = message;
      // SQLite counts bytes from the start of this statement and gives -1 when no place is known.
      // In "SELECT 1; SELEC 2" the second statement starts at byte 9 with its space, so offset 1
      // becomes 10.
      if (offset >= 0) e["offset"] = (stmtStart - begin) + offset;
      error = dump(e);
      break;
    }
    if (!first) out += ',';
    first = false;
    out += result;
    ++index;
    ++sum.statements;
    p = tail;
  }
  out += ']';
  if (!error.empty()) out += ",\"error\":" + error;
  // With autocommit off a transaction is still open, through a BEGIN without COMMIT or a failure
  // inside one. Left alone it would carry over to the next use of db. A transaction the caller had
  // open would be rolled back too, so db must come in without one.
  if (!sqlite3_get_autocommit(h)) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    out += ",\"warning\":\"a transaction left open by these statements was rolled back\"";
  }
  out += '}';
  return out;
}

}  // namespace plovex
