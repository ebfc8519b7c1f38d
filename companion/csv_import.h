#pragma once

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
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

// Bytes in one block of malloc'd memory, grown with realloc: a large block is moved by the
// kernel (mremap) rather than copied, so a huge field is held once, not twice while it grows.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }
  void append(const char* bytes, size_t n);
  void clear() { size_ = 0; }
  // Gives the memory back (after a large record).
  void release();
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// Splits CSV or TSV text into records. Fed in parts of any size; every byte is looked at once:
// records whole within a part are read in place, and one that a part leaves unfinished is
// carried on byte by byte into a buffer of its own fields' bytes (so a field of any size is held
// once). RFC 4180 quoting: a quoted field may hold delimiters, line breaks and doubled quotes.
// Lines end with \n or \r\n; a CR alone outside quotes is refused (CR-only line ends). A UTF-8
// byte order mark at the start is dropped.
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
  // Reads the records of text that end within it, in place; the bytes used.
  size_t parse(std::string_view text);
  // Carries the unfinished record on with text; the bytes used (all of them unless it ended).
  size_t carry(std::string_view text);
  void endCarriedField();
  void emitCarried();
  void feedData(std::string_view part);

  enum class State { FieldStart, Bare, Quoted, QuoteInQuoted, AfterQuote, CarriageReturn };

  CsvDialect dialect_;
  OnRecord onRecord_;
  std::vector<Field> fields_;
  std::string scratch_;
  std::vector<std::pair<size_t, size_t>> unescaped_;  // (field, offset in scratch_)
  std::int64_t line_ = 1;
  // The record under way across parts.
  bool carrying_ = false;
  State state_ = State::FieldStart;
  ByteBuffer record_;
  std::vector<std::pair<size_t, bool>> ends_;  // (end in record_, quoted) of each field
  std::int64_t carriedLine_ = 0, carriedLines_ = 0;
  bool fieldQuoted_ = false;
  size_t bomSeen_ = 0;  // bytes of a byte order mark matched at the start, 3 once decided
  bool bomDone_ = false;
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
  // For new tables: column types (as a new column's type is checked); guessed from the first
  // rows when empty.
  std::vector<std::string> types;
  // For appends: the table column each file column goes into ("" skips it). Without it, a header
  // that names the table's columns maps them by name; anything else is refused unless byPosition.
  std::optional<std::vector<std::string>> columns;
  bool byPosition = false;
  // A line with fewer fields than the header (or, without one, the first line) gets NULL for the
  // rest; else it is refused. More fields are always refused.
  bool pad = false;
  // An empty bare field is the empty string; else NULL.
  bool emptyIsText = false;
};

// The next part of the data, moved into out; false after the last part.
using ReadPart = std::function<bool(std::string& out)>;

// Imports data, read part by part, into a new or an existing table in one transaction: all rows
// or none. Values bind as text, so the columns' affinity gives them their types. stop() is asked
// now and then; true abandons the import. {"table","rows","created","undo"|"cannotUndo"}: undo
// is what undoImport needs to remove exactly the rows added (a rowid range, their count and a
// digest of their values), cannotUndo says why there is none. Throws ApiError 400 "line N: ..."
// for a bad record or a file whose columns do not map, 409 when a new table's name is taken;
// what next throws ends the import the same way.
std::string importCsv(Db& db, const ImportRequest& request, const ReadPart& next,
                      ImportProgress* progress, const std::function<bool()>& stop);
// The same for data held in memory.
std::string importCsv(Db& db, const ImportRequest& request, std::string_view data,
                      ImportProgress* progress, const std::function<bool()>& stop);

// Removes the rows an import added, given its "undo" and "table", only while they hold what the
// import wrote (409 otherwise, nothing removed); a table the import created is dropped.
// {"removed":N,"dropped":bool}.
std::string undoImport(Db& db, const nlohmann::json& request);

}  // namespace plovex
