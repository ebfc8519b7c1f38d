#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "companion/browse.h"
#include "companion/sqlite.h"
#include "companion/statement_watch.h"

namespace plovex {

enum class ExportFormat { Csv, Json };

// One export, read row by row from its own read-only connection, so a large result is never held
// in memory and nothing it runs can write. CSV: a header line, RFC 4180 quoting, LF line ends
// (as sqlite3 -csv writes them), NULL empty, BLOBs as hex. JSON: an array of objects, one per line,
// cells as in the rows API except that BLOBs carry all their bytes in hex.
class Exporter {
 public:
  // Throws ApiError (unknown object, a statement that writes, several statements) or SqliteError.
  // The rows of a table or view that the grid's filters select, in the grid's order.
  static std::unique_ptr<Exporter> forRows(const std::string& path, const RowSelection& selection,
                                           ExportFormat format, http::WorkToken* token);
  static std::unique_ptr<Exporter> forSql(const std::string& path, const std::string& sql,
                                          ExportFormat format, http::WorkToken* token);
  ~Exporter();

  // Appends about `budget` bytes of output; false when this was the last of it. Throws SqliteError
  // when a row cannot be read (the stream then ends early).
  bool fill(std::string& out, size_t budget);

  const char* contentType() const;
  const char* extension() const { return format_ == ExportFormat::Csv ? "csv" : "json"; }

 private:
  Exporter(std::unique_ptr<Db> db, ExportFormat format, http::WorkToken* token);
  void begin(sqlite3_stmt* stmt);

  std::unique_ptr<Db> db_;
  StatementWatch watch_;  // the request's stop interrupts the export
  std::unique_ptr<Stmt> stmt_;
  ExportFormat format_;
  std::vector<std::string> keys_;  // JSON: "\"name\":" per column
  bool started_ = false;
  bool done_ = false;
  bool any_ = false;
};

}  // namespace plovex
