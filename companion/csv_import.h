#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/sqlite.h"

namespace plovex {

struct CsvDialect {
  char delimiter = ',';
  char quote = '"';  // '\0': fields are never quoted
  bool header = true;
};

// Splits CSV or TSV text into records. Fed in parts of any size; a record that a part leaves
// unfinished is kept until the next one. RFC 4180 quoting: a quoted field may hold delimiters,
// line breaks and doubled quotes. Lines end with \n or \r\n.
class CsvReader {
 public:
  struct Field {
    std::string_view text;
    bool quoted = false;  // an empty quoted field is the empty string, an empty bare one NULL
  };
  // Called with each record and the line it starts on; valid only during the call.
  using OnRecord = std::function<void(const std::vector<Field>& fields, std::int64_t line)>;

  CsvReader(CsvDialect dialect, OnRecord onRecord) : dialect_(dialect), onRecord_(std::move(onRecord)) {}
  void feed(std::string_view part);
  // Ends the input; throws ApiError 400 naming the line of an unterminated quoted field.
  void finish();
  std::int64_t lines() const { return line_; }

 private:
  // Parses the records of text that end before its end (all of them when last); the bytes used.
  size_t parse(std::string_view text, bool last);

  CsvDialect dialect_;
  OnRecord onRecord_;
  std::string carry_;
  std::string scratch_;
  std::vector<Field> fields_;
  std::vector<std::pair<size_t, size_t>> unescaped_;  // (field, offset in scratch_)
  std::int64_t line_ = 1;
};

// Guesses the delimiter and whether the first line is a header from the start of a file.
CsvDialect detectDialect(std::string_view sample);

// {"delimiter","quote","header","columns":[names],"types":[...],"rows":[[...]],"lines"}: the
// first rows of sample as they would be imported, with the type each new column would get.
std::string csvPreviewJson(std::string_view sample, const CsvDialect& dialect, bool complete,
                           size_t maxRows);

struct ImportProgress {
  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int64_t> totalBytes{0};
  std::atomic<std::int64_t> rows{0};
  std::atomic<bool> done{false};
};

// Imports under a client-chosen id, so that another request can follow one.
class ImportRegistry {
 public:
  std::shared_ptr<ImportProgress> start(const std::string& id);
  std::shared_ptr<ImportProgress> find(const std::string& id);
  void finish(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ImportProgress>> running_;
};

enum class ImportMode { Create, Append };

struct ImportRequest {
  std::string table;
  ImportMode mode = ImportMode::Create;
  CsvDialect dialect;
  // For new tables: column types (INTEGER, REAL, TEXT, BLOB, NUMERIC or ""); guessed from the
  // first rows when empty.
  std::vector<std::string> types;
};

// The next part of the data, moved into out; false after the last part.
using ReadPart = std::function<bool(std::string& out)>;

// Imports data, read part by part, into a new or an existing table in one transaction: all rows
// or none. Values bind as text, so the columns' affinity gives them their types; an empty bare
// field is NULL. stop() is asked now and then; true abandons the import. {"table","rows",
// "created"}. Throws ApiError 400 "line N: ..." for a bad record, 409 when a new table's name is
// taken; what next throws ends the import the same way.
std::string importCsv(Db& db, const ImportRequest& request, const ReadPart& next,
                      ImportProgress* progress, const std::function<bool()>& stop);
// The same for data held in memory.
std::string importCsv(Db& db, const ImportRequest& request, std::string_view data,
                      ImportProgress* progress, const std::function<bool()>& stop);

}  // namespace plovex
