/*
 * Turns the rows of one SQLite statement into CSV or JSON text, a piece at a time. A factory opens
 * the connection, prepares the statement and calls begin(), which fixes the column count and the
 * JSON keys that fill() relies on. Each fill() goes on from the row where the last one stopped,
 * with started_, any_ and done_ carrying the place in the output between calls.
 */
#include "companion/exporter.h"

#include "companion/api_error.h"
#include "companion/browse.h"
#include "companion/cells.h"
#include "companion/db_pool.h"

namespace plovex {

// watch_ is built from db_->get(), so db_ has to stay declared before watch_ in the class.
Exporter::Exporter(std::unique_ptr<Db> db, ExportFormat format, http::WorkToken* token)
    : db_(std::move(db)), watch_(db_->get(), token), format_(format) {}

Exporter::~Exporter() = default;

std::unique_ptr<Exporter> Exporter::forRows(const std::string& path, const RowSelection& selection,
                                            ExportFormat format, http::WorkToken* token) {
  std::unique_ptr<Exporter> e(new Exporter(openForReading(path), format, token));
  e->stmt_ = std::make_unique<Stmt>(selectRows(*e->db_, selection));
  e->begin(e->stmt_->get());
  return e;
}

std::unique_ptr<Exporter> Exporter::forSql(const std::string& path, const std::string& sql,
                                           ExportFormat format, http::WorkToken* token) {
  // SQLite stops reading at a NUL, so text behind one would go unseen by the single-statement
  // check below.
  refuseNulBytes(sql, "the SQL");
  auto db = openForReading(path);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db->get(), sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) !=
      SQLITE_OK) {
    throw ApiError(400, sqlite3_errmsg(db->get()));
  }
  // Empty text or a lone comment prepares with SQLITE_OK but yields no statement.
  if (!raw) throw ApiError(400, "no statement to export");
  std::unique_ptr<Exporter> e(new Exporter(std::move(db), format, token));
  e->stmt_ = std::make_unique<Stmt>(*e->db_, raw);
  if (!sqlite3_stmt_readonly(raw) || sqlite3_column_count(raw) == 0) {
    throw ApiError(400, "an export runs one statement that reads rows (SELECT, VALUES, WITH)");
  }
  // Compiles what follows the first statement: "SELECT 1; -- note" leaves rest null and passes,
  // "SELECT 1; SELECT 2" does not. After the finalize, rest is only compared with null.
  sqlite3_stmt* rest = nullptr;
  const int rc = sqlite3_prepare_v2(e->db_->get(), tail, -1, &rest, nullptr);
  sqlite3_finalize(rest);
  if (rc != SQLITE_OK || rest) throw ApiError(400, "an export runs one statement, not several");
  e->begin(raw);
  return e;
}

void Exporter::begin(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    std::string key;
    appendJsonString(key, name ? name : "");
    key += ':';
    keys_.push_back(std::move(key));
  }
}

const char* Exporter::contentType() const {
  return format_ == ExportFormat::Csv ? "text/csv; charset=utf-8"
                                      : "application/json; charset=utf-8";
}

bool Exporter::fill(std::string& out, size_t budget) {
  if (done_) return false;
  sqlite3_stmt* stmt = stmt_->get();
  const int n = static_cast<int>(keys_.size());
  if (!started_) {
    started_ = true;
    if (format_ == ExportFormat::Csv) {
      for (int c = 0; c < n; ++c) {
        if (c) out += ',';
        appendCsvText(out, sqlite3_column_name(stmt, c) ? sqlite3_column_name(stmt, c) : "");
      }
      out += '\n';
    } else {
      out += '[';
    }
  }
  // The size is tested between rows and a row is never split: with a budget of 100 and 90 bytes in
  // out, a 50-byte row is still added whole.
  while (out.size() < budget) {
    if (!stmt_->step()) {
      done_ = true;
      // No rows give "[]"; after a row, the bracket goes on its own line.
      if (format_ == ExportFormat::Json) out += any_ ? "\n]\n" : "]\n";
      return false;
    }
    if (format_ == ExportFormat::Csv) {
      for (int c = 0; c < n; ++c) {
        if (c) out += ',';
        appendCsvCell(out, stmt, c);
      }
      out += '\n';
    } else {
      out += any_ ? ",\n{" : "\n{";
      for (int c = 0; c < n; ++c) {
        if (c) out += ',';
        out += keys_[static_cast<size_t>(c)];
        appendJsonCell(out, stmt, c, CellSize::Whole);
      }
      out += '}';
    }
    any_ = true;
  }
  return true;
}

}  // namespace plovex
