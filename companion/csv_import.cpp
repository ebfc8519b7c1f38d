#include "companion/csv_import.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "companion/api_error.h"
#include "companion/browse.h"
#include "companion/edit.h"
#include "companion/transaction.h"

namespace plovex {

namespace {

using nlohmann::json;

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string lineError(std::int64_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Numbers with leading zeros ("007", a code) are text: a number column would drop the zeros.
bool leadingZero(std::string_view t) {
  const size_t d = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  return t.size() > d + 1 && t[d] == '0' && t[d + 1] >= '0' && t[d + 1] <= '9';
}

bool isInteger(std::string_view t) {
  if (leadingZero(t)) return false;
  std::int64_t v = 0;
  const char* b = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, t.data() + t.size(), v);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool isReal(std::string_view t) {
  if (leadingZero(t)) return false;
  double v = 0;
  const char* b = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, t.data() + t.size(), v);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// The type a new column gets from the values seen in it.
class TypeGuess {
 public:
  void see(const CsvReader::Field& f) {
    if (f.text.empty()) return;
    any_ = true;
    if (integer_ && !isInteger(f.text)) integer_ = false;
    if (!integer_ && real_ && !isReal(f.text)) real_ = false;
  }
  std::string type() const {
    if (!any_) return "TEXT";
    return integer_ ? "INTEGER" : real_ ? "REAL" : "TEXT";
  }

 private:
  bool any_ = false, integer_ = true, real_ = true;
};

// Column names from a header record: blanks named by position, repeats made unique.
std::vector<std::string> columnNames(const std::vector<std::string>* header, size_t count) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (size_t i = 0; i < count; ++i) {
    std::string name = header && i < header->size() ? (*header)[i] : "";
    if (name.empty()) name = "column " + std::to_string(i + 1);
    // Column names are unique without regard to case.
    auto lower = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      return text;
    };
    std::string unique = name;
    for (int n = 2; taken.count(lower(unique)); ++n) unique = name + "_" + std::to_string(n);
    taken.insert(lower(unique));
    names.push_back(unique);
  }
  return names;
}

const std::set<std::string> kColumnTypes = {"INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC", ""};

}  // namespace

// --- Reader ------------------------------------------------------------------------------------

void CsvReader::feed(std::string_view part) {
  if (carry_.empty()) {
    const size_t used = parse(part, false);
    carry_.assign(part.substr(used));
    return;
  }
  carry_.append(part);
  const size_t used = parse(carry_, false);
  carry_.erase(0, used);
}

void CsvReader::finish() {
  const std::string rest = std::move(carry_);
  carry_.clear();
  parse(rest, true);
}

size_t CsvReader::parse(std::string_view text, bool last) {
  const char delim = dialect_.delimiter;
  const char quote = dialect_.quote;
  const char* const base = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const size_t start = pos;
    std::int64_t line = line_;
    fields_.clear();
    scratch_.clear();
    unescaped_.clear();
    size_t p = pos;
    bool complete = false;
    for (;;) {
      if (quote && p < n && base[p] == quote) {
        // A quoted field: up to the closing quote; a doubled quote stands for one.
        size_t q = p + 1;
        size_t from = q;
        bool escaped = false;
        size_t offset = scratch_.size();
        for (;;) {
          const void* hit = q < n ? std::memchr(base + q, quote, n - q) : nullptr;
          if (!hit) {
            if (!last) return start;
            throw ApiError(400, lineError(line_, "a quoted field is not closed"));
          }
          const size_t at = static_cast<const char*>(hit) - base;
          line += std::count(base + q, base + at, '\n');
          if (at + 1 < n && base[at + 1] == quote) {
            if (!escaped) offset = scratch_.size();
            escaped = true;
            scratch_.append(base + from, at + 1 - from);  // keeps one quote
            q = from = at + 2;
            continue;
          }
          if (at + 1 >= n && !last) return start;  // a doubled quote may follow in the next part
          if (escaped) {
            scratch_.append(base + from, at - from);
            unescaped_.emplace_back(fields_.size(), offset);
            fields_.push_back({std::string_view(nullptr, scratch_.size() - offset), true});
          } else {
            fields_.push_back({std::string_view(base + p + 1, at - p - 1), true});
          }
          p = at + 1;
          break;
        }
        if (p >= n) {
          if (!last) return start;
          complete = true;
          break;
        }
        const char c = base[p];
        if (c == delim) {
          ++p;
          continue;
        }
        if (c == '\n' || (c == '\r' && p + 1 < n && base[p + 1] == '\n')) {
          p += c == '\r' ? 2 : 1;
          ++line;
          complete = true;
          break;
        }
        if (c == '\r' && p + 1 >= n && !last) return start;
        throw ApiError(400, lineError(line, "unexpected text after a closing quote"));
      }
      // A bare field: up to the delimiter or the end of the line.
      size_t q = p;
      while (q < n && base[q] != delim && base[q] != '\n') ++q;
      if (q >= n && !last) return start;
      size_t end = q;
      if (end > p && base[end - 1] == '\r' && (q >= n || base[q] == '\n')) --end;
      fields_.push_back({std::string_view(base + p, end - p), false});
      if (q >= n) {
        p = q;
        complete = true;
        break;
      }
      if (base[q] == delim) {
        p = q + 1;
        continue;
      }
      p = q + 1;
      ++line;
      complete = true;
      break;
    }
    if (!complete) return start;
    for (const auto& [field, offset] : unescaped_) {
      fields_[field].text = std::string_view(scratch_.data() + offset, fields_[field].text.size());
    }
    const bool blank = fields_.size() == 1 && !fields_[0].quoted && fields_[0].text.empty();
    const std::int64_t first = line_;
    line_ = line;
    pos = p;
    if (!blank) onRecord_(fields_, first);
  }
  return pos;
}

CsvDialect detectDialect(std::string_view sample) {
  CsvDialect d;
  const std::string_view firstLine = sample.substr(0, sample.find('\n'));
  size_t best = 0;
  for (char c : {',', '\t', ';', '|'}) {
    const size_t count = static_cast<size_t>(std::count(firstLine.begin(), firstLine.end(), c));
    if (count > best) {
      best = count;
      d.delimiter = c;
    }
  }
  // A header names its columns: no field of the first record is empty or a number.
  bool header = true, seen = false;
  CsvReader reader(d, [&](const std::vector<CsvReader::Field>& fields, std::int64_t) {
    if (seen) return;
    seen = true;
    for (const auto& f : fields) {
      if (f.text.empty() || isReal(f.text)) header = false;
    }
  });
  try {
    reader.feed(sample.substr(0, std::min(sample.size(), firstLine.size() + 1)));
    reader.finish();
  } catch (const ApiError&) {
    header = false;
  }
  d.header = header && seen;
  return d;
}

std::string csvPreviewJson(std::string_view sample, const CsvDialect& dialect, bool complete,
                           size_t maxRows) {
  std::vector<std::string> header;
  bool haveHeader = false;
  std::vector<std::vector<json>> rows;
  std::vector<TypeGuess> guesses;
  size_t width = 0;
  CsvReader reader(dialect, [&](const std::vector<CsvReader::Field>& fields, std::int64_t) {
    if (dialect.header && !haveHeader) {
      haveHeader = true;
      for (const auto& f : fields) header.emplace_back(f.text);
      width = std::max(width, fields.size());
      return;
    }
    width = std::max(width, fields.size());
    if (guesses.size() < fields.size()) guesses.resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) guesses[i].see(fields[i]);
    if (rows.size() >= maxRows) return;
    std::vector<json> row;
    for (const auto& f : fields) row.push_back(!f.quoted && f.text.empty() ? json(nullptr) : json(std::string(f.text)));
    rows.push_back(std::move(row));
  });
  std::string error;
  try {
    reader.feed(sample);
    if (complete) reader.finish();
  } catch (const ApiError& e) {
    error = e.what();
  }
  guesses.resize(width);
  json types = json::array();
  for (const auto& g : guesses) types.push_back(g.type());
  json out = {{"delimiter", std::string(1, dialect.delimiter)},
              {"quote", dialect.quote ? std::string(1, dialect.quote) : std::string()},
              {"header", dialect.header},
              {"columns", columnNames(haveHeader ? &header : nullptr, width)},
              {"types", types},
              {"rows", rows}};
  if (!error.empty()) out["error"] = error;
  return dump(out);
}

// --- Registry ------------------------------------------------------------------------------------

std::shared_ptr<ImportProgress> ImportRegistry::start(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (running_.count(id)) return nullptr;
  auto progress = std::make_shared<ImportProgress>();
  running_[id] = progress;
  return progress;
}

std::shared_ptr<ImportProgress> ImportRegistry::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

void ImportRegistry::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

// --- Import --------------------------------------------------------------------------------------

namespace {

constexpr size_t kSampleRecords = 1000;
constexpr size_t kPartBytes = 1 << 20;

class Importer {
 public:
  Importer(Db& db, const ImportRequest& request) : db_(db), request_(request) {}

  void record(const std::vector<CsvReader::Field>& fields, std::int64_t line) {
    if (!insert_) {
      if (request_.dialect.header && !headerSeen_) {
        headerSeen_ = true;
        for (const auto& f : fields) header_.emplace_back(f.text);
        if (request_.mode == ImportMode::Append) prepareAppend();
        return;
      }
      if (request_.mode == ImportMode::Create) {
        // The first rows decide the new columns' types, unless the request names them.
        sample_.push_back({line, {}});
        for (const auto& f : fields) sample_.back().second.push_back({std::string(f.text), f.quoted});
        if (request_.types.empty() && sample_.size() < kSampleRecords) return;
        create();
        flushSample();
        return;
      }
      prepareAppend();
    }
    insert(fields, line);
  }

  // After the last record: a new table is made even when there were no rows.
  void end() {
    if (insert_) return;
    if (request_.mode == ImportMode::Create) {
      create();
      flushSample();
    } else {
      prepareAppend();
    }
  }

  std::int64_t rows() const { return rows_; }

 private:
  void create() {
    // The header says how many columns there are; without one, the widest of the first rows.
    size_t width = header_.size();
    if (!request_.dialect.header) {
      for (const auto& [line, fields] : sample_) width = std::max(width, fields.size());
    }
    if (width == 0) throw ApiError(400, "the file has no columns");
    std::vector<std::string> types = request_.types;
    if (types.empty()) {
      std::vector<TypeGuess> guesses(width);
      for (const auto& [line, fields] : sample_) {
        // A record longer than the header is refused when it is inserted; its extra fields count for nothing.
        for (size_t i = 0; i < fields.size() && i < width; ++i) guesses[i].see({fields[i].first, fields[i].second});
      }
      for (const auto& g : guesses) types.push_back(g.type());
    }
    if (types.size() != width) {
      throw ApiError(400, "types name " + std::to_string(types.size()) + " columns; the file has " +
                              std::to_string(width));
    }
    for (auto& t : types) {
      std::transform(t.begin(), t.end(), t.begin(), ::toupper);
      if (!kColumnTypes.count(t)) throw ApiError(400, "not a column type: " + t);
    }
    {
      Stmt exists(db_, "SELECT 1 FROM main.sqlite_schema WHERE lower(name) = lower(?)");
      exists.bind(1, std::string_view(request_.table));
      if (exists.step()) throw ApiError(409, "a table or view named " + request_.table + " exists already");
    }
    const auto names = columnNames(request_.dialect.header ? &header_ : nullptr, width);
    std::string sql = "CREATE TABLE main." + quoteIdentifier(request_.table) + " (";
    for (size_t i = 0; i < width; ++i) {
      sql += (i ? ", " : "") + quoteIdentifier(names[i]) + (types[i].empty() ? "" : " " + types[i]);
    }
    db_.exec((sql + ")").c_str());
    prepare(names);
  }

  void prepareAppend() {
    if (insert_) return;
    const TableShape t = writableTable(db_, request_.table);
    std::vector<std::string> columns;
    for (const auto& c : t.columns) {
      if (!c.generated) columns.push_back(c.name);
    }
    // A header that names the table's columns maps fields to them by name, else by position.
    bool byName = !header_.empty() && header_.size() <= columns.size();
    for (const auto& h : header_) {
      byName = byName && std::any_of(columns.begin(), columns.end(), [&](auto& c) {
                 return strcasecmp(c.c_str(), h.c_str()) == 0;
               });
    }
    if (byName) {
      std::vector<std::string> mapped;
      for (const auto& h : header_) {
        mapped.push_back(*std::find_if(columns.begin(), columns.end(),
                                       [&](auto& c) { return strcasecmp(c.c_str(), h.c_str()) == 0; }));
      }
      columns = mapped;
    }
    prepare(columns);
  }

  void prepare(const std::vector<std::string>& columns) {
    std::string names, marks;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + quoteIdentifier(columns[i]);
      marks += i ? ", ?" : "?";
    }
    width_ = columns.size();
    insert_ = std::make_unique<Stmt>(db_, "INSERT INTO main." + quoteIdentifier(request_.table) +
                                               " (" + names + ") VALUES (" + marks + ")");
  }

  void flushSample() {
    std::vector<CsvReader::Field> fields;
    for (const auto& [line, values] : sample_) {
      fields.clear();
      for (const auto& [text, quoted] : values) fields.push_back({text, quoted});
      insert(fields, line);
    }
    sample_.clear();
  }

  void insert(const std::vector<CsvReader::Field>& fields, std::int64_t line) {
    // Short records get NULL for their missing fields, as the sqlite3 command does; long ones
    // are refused rather than cut.
    if (fields.size() > width_) {
      throw ApiError(400, lineError(line, std::to_string(fields.size()) + " fields where the table takes " +
                                              std::to_string(width_)));
    }
    sqlite3_stmt* s = insert_->get();
    for (size_t i = 0; i < width_; ++i) {
      const int at = static_cast<int>(i + 1);
      if (i >= fields.size() || (!fields[i].quoted && fields[i].text.empty())) {
        sqlite3_bind_null(s, at);
      } else {
        sqlite3_bind_text64(s, at, fields[i].text.data(), fields[i].text.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      if ((rc & 0xff) == SQLITE_INTERRUPT) db_.fail();
      throw ApiError(400, lineError(line, sqlite3_errmsg(db_.get())));
    }
    ++rows_;
  }

  Db& db_;
  const ImportRequest& request_;
  std::vector<std::string> header_;
  bool headerSeen_ = false;
  std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, bool>>>> sample_;
  std::unique_ptr<Stmt> insert_;
  size_t width_ = 0;
  std::int64_t rows_ = 0;
};

}  // namespace

std::string importCsv(Db& db, const ImportRequest& request, const ReadPart& next,
                      ImportProgress* progress, const std::function<bool()>& stop) {
  if (request.table.empty()) throw ApiError(400, "give the table to import into");
  requireWritable(db);
  // A page cache that holds what the import writes keeps SQLite from spilling pages to the file
  // (and syncing its journal) before the commit; the connection's own setting comes back after.
  struct CacheSize {
    Db& db;
    std::int64_t before = 0;
    explicit CacheSize(Db& d) : db(d) {
      Stmt get(db, "PRAGMA cache_size");
      if (get.step()) before = get.int64(0);
      db.exec("PRAGMA cache_size = -262144");
    }
    ~CacheSize() {
      const std::string sql = "PRAGMA cache_size = " + std::to_string(before);
      sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
    }
  } cache(db);
  WriteTransaction tx(db);
  Importer importer(db, request);
  CsvReader reader(request.dialect, [&](const std::vector<CsvReader::Field>& f, std::int64_t line) {
    importer.record(f, line);
  });
  std::string part;
  std::int64_t bytes = 0;
  for (;;) {
    if (stop && stop()) throw ApiError(503, "the import was stopped; nothing was imported");
    if (!next(part)) break;
    reader.feed(part);
    bytes += static_cast<std::int64_t>(part.size());
    if (progress) {
      progress->bytes = bytes;
      progress->rows = importer.rows();
    }
  }
  reader.finish();
  importer.end();
  tx.commit();
  if (progress) {
    progress->rows = importer.rows();
    progress->done = true;
  }
  return dump(json{{"table", request.table}, {"rows", importer.rows()},
                   {"created", request.mode == ImportMode::Create}});
}

std::string importCsv(Db& db, const ImportRequest& request, std::string_view data,
                      ImportProgress* progress, const std::function<bool()>& stop) {
  if (progress) progress->totalBytes = static_cast<std::int64_t>(data.size());
  size_t at = 0;
  auto next = [&](std::string& out) {
    if (at >= data.size()) return false;
    out.assign(data.substr(at, kPartBytes));
    at += out.size();
    return true;
  };
  return importCsv(db, request, next, progress, stop);
}

}  // namespace plovex
