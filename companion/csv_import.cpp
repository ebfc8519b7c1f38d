/*
 * Turns CSV bytes that arrive in parts of any size into rows of an SQLite table. importCsv pulls
 * parts into a CsvReader, which calls back once per non-blank record; Importer settles the target
 * table and its INSERT from the first records, then writes one row per record, all in one write
 * transaction. The field views handed to the callback last until it returns, so whatever is held
 * longer is copied. Before the commit the added rows are summed up as a rowid range, a count and a
 * digest, and undoImport removes them while the table still matches that. The preview and dialect
 * detection run the same reader over a sample, and the registry shares progress objects by id
 * under its mutex.
 */
#include "companion/csv_import.h"

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "companion/api_error.h"
#include "companion/browse.h"
#include "companion/edit.h"
#include "companion/structure.h"
#include "companion/transaction.h"

namespace plovex {

namespace {

using nlohmann::json;

// Bytes that are not valid UTF-8, which a CSV file can well hold, come out as the replacement
// character; the library's default would throw instead.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string lineError(std::int64_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Numbers with leading zeros ("007", a code) are text: a number column would drop the zeros.
bool leadingZero(std::string_view t) {
  // d steps over a sign, so "-007" counts as having leading zeros. "0" alone is too short and
  // "0.5" has no digit after the zero, so both can still be numbers.
  const size_t d = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  return t.size() > d + 1 && t[d] == '0' && t[d + 1] >= '0' && t[d + 1] <= '9';
}

// The whole text has to parse: "12x" stops early and fails. A number beyond 64 bits also fails, so
// 9223372036854775808 is left for isReal. from_chars takes no plus sign, hence the step over it.
bool isInteger(std::string_view t) {
  if (leadingZero(t)) return false;
  std::int64_t v = 0;
  const char* b = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, t.data() + t.size(), v);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// from_chars skips no blanks, so "1e3" is a real and " 1.5" is not. Plain integers pass as well,
// which TypeGuess relies on.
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
    // Empty fields, quoted or not, have no say in the type.
    if (f.text.empty()) return;
    any_ = true;
    // The guess moves one way, from INTEGER to REAL to TEXT, and the value that ends INTEGER is
    // tested for REAL in the next line. Earlier values need no second look, since integers are
    // reals too: "1", "2.5" gives REAL, and a later "x" makes it TEXT.
    if (integer_ && !isInteger(f.text)) integer_ = false;
    if (!integer_ && real_ && !isReal(f.text)) real_ = false;
  }
  std::string type() const {
    // Without this a column with nothing but empty fields would come out as INTEGER, as the flags
    // start out true.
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
    // count may exceed the header's length when later records are wider; those columns are named
    // by position too.
    std::string name = header && i < header->size() ? (*header)[i] : "";
    if (name.empty()) name = "column " + std::to_string(i + 1);
    // Column names are unique without regard to case.
    auto lower = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      return text;
    };
    std::string unique = name;
    // The number is added to the original name on each try. A header of a, A and an empty field
    // gives "a", "A_2" and "column 3".
    for (int n = 2; taken.count(lower(unique)); ++n) unique = name + "_" + std::to_string(n);
    taken.insert(lower(unique));
    names.push_back(unique);
  }
  return names;
}

}  // namespace

// --- Reader ------------------------------------------------------------------------------------

void ByteBuffer::append(const char* bytes, size_t n) {
  // Returns before memcpy, which must not be given the null pointer of a buffer that holds nothing
  // yet.
  if (n == 0) return;
  if (size_ + n > capacity_) {
    // Doubling keeps the copying in proportion to the record's size when it arrives in many parts.
    // A first append of 10 bytes allocates 4096; a full 4096 bytes and 1 more grow to 8192.
    const size_t wanted = std::max(size_ + n, capacity_ ? capacity_ * 2 : size_t{4096});
    void* grown = std::realloc(data_, wanted);
    // A failed realloc leaves the old block valid, and data_ still points to it, so nothing is
    // lost or leaked here.
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

// Leaves the buffer as if new: the next append passes a null pointer to realloc, which then
// allocates.
void ByteBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A buffer that held a record larger than this is given back once the record is read.
constexpr size_t kKeptRecordBytes = 1 << 20;

ApiError carriageReturnAlone(std::int64_t line) {
  return ApiError(400, lineError(line, "a line ends with a CR alone (the file's lines end with CR only?); "
                                       "save it with LF or CRLF line ends"));
}

}  // namespace

// The byte order mark may itself be split between parts, so bomSeen_ counts how many of its bytes
// have matched so far. Bytes that match are held back until the mark is complete or broken off.
void CsvReader::feed(std::string_view part) {
  if (!bomDone_) {
    while (bomSeen_ < kByteOrderMark.size() && !part.empty() && part[0] == kByteOrderMark[bomSeen_]) {
      part.remove_prefix(1);
      ++bomSeen_;
    }
    if (bomSeen_ < kByteOrderMark.size() && part.empty()) return;  // more of a mark may follow
    bomDone_ = true;
    // The start of a mark that did not go on was data.
    if (bomSeen_ < kByteOrderMark.size()) feedData(kByteOrderMark.substr(0, bomSeen_));
  }
  feedData(part);
}

// Records that lie wholly inside a part are parsed in place, without copying. One that is cut off
// by the part's end is carried: its bytes are copied into record_ by a state machine that can stop
// at any byte and go on with the next part.
void CsvReader::feedData(std::string_view part) {
  if (carrying_) {
    // First completes the record begun in an earlier part; what follows it in this part then goes
    // to parse.
    const size_t used = carry(part);
    if (carrying_) return;
    part.remove_prefix(used);
  }
  const size_t used = parse(part);
  if (used == part.size()) return;
  carrying_ = true;
  state_ = State::FieldStart;
  // parse moves line_ on with each complete record, so here it is the line on which the cut record
  // starts.
  carriedLine_ = line_;
  carriedLines_ = 0;
  // This cannot complete the record, since parse has just found that its end is not in this part;
  // it takes up the whole rest, so the returned count says nothing new.
  carry(part.substr(used));
}

void CsvReader::finish() {
  if (!bomDone_) {
    bomDone_ = true;
    if (bomSeen_ < kByteOrderMark.size()) feedData(kByteOrderMark.substr(0, bomSeen_));
  }
  // Nothing is carried when the data ended with a line end: the last record has been handed over
  // already.
  if (!carrying_) return;
  switch (state_) {
    case State::Quoted:
      // Names the line where the record starts, because an unclosed quote swallows everything up
      // to the end of the data.
      throw ApiError(400, lineError(carriedLine_, "a quoted field is not closed"));
    // Something has been carried, so FieldStart means the data ended right after a delimiter: "a,"
    // has a second, empty field. In QuoteInQuoted the last byte was a quote with nothing after it,
    // so it closed the field.
    case State::FieldStart:
    case State::Bare:
    case State::QuoteInQuoted:
      endCarriedField();
      break;
    // In these two states the last field was ended when the state was entered.
    case State::AfterQuote:
    case State::CarriageReturn:  // a CR at the very end ends the last line
      break;
  }
  emitCarried();
}

// Keeps the field's end as an offset and not a view, since record_ can move while later fields are
// appended.
void CsvReader::endCarriedField() {
  ends_.emplace_back(record_.size(), fieldQuoted_);
  fieldQuoted_ = false;
}

// Cuts record_ into views now that it has stopped growing. For ab,c it holds "abc" with ends 2 and
// 3, which gives "ab" and "c".
void CsvReader::emitCarried() {
  fields_.clear();
  size_t from = 0;
  for (const auto& [end, quoted] : ends_) {
    fields_.push_back({std::string_view(record_.data() + from, end - from), quoted});
    from = end;
  }
  // An empty line is one bare empty field and is skipped, though it still counts as a line. A line
  // with just a pair of quotes is a record with one empty text.
  const bool blank = fields_.size() == 1 && !fields_[0].quoted && fields_[0].text.empty();
  carrying_ = false;
  line_ = carriedLine_ + carriedLines_;
  if (!blank) onRecord_(fields_, carriedLine_);
  // The views handed to the callback point into record_, so the clearing has to wait until it has
  // returned.
  ends_.clear();
  record_.clear();
  if (record_.capacity() > kKeptRecordBytes) record_.release();
}

// Returns how many bytes of text belong to the record, its line end included, or all of them when
// the record goes on. state_ lives on between calls, so no carried byte has to be looked at again
// in the next part.
size_t CsvReader::carry(std::string_view text) {
  const char delim = dialect_.delimiter;
  const char quote = dialect_.quote;
  const char* const base = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = base[i];
    switch (state_) {
      case State::FieldStart:
        if (quote && c == quote) {
          fieldQuoted_ = true;
          state_ = State::Quoted;
          ++i;
        } else {
          // Changes state without consuming the byte: it may be a delimiter or a line end, and the
          // Bare case then ends an empty field there.
          state_ = State::Bare;
        }
        break;
      case State::Bare: {
        size_t j = i;
        while (j < n && base[j] != delim && base[j] != '\n' && base[j] != '\r') ++j;
        record_.append(base + i, j - i);
        i = j;
        // Out of text in the middle of a field: the state stays Bare and the next part goes on
        // with the same field.
        if (i >= n) break;
        endCarriedField();
        const char end = base[i++];
        if (end == delim) {
          state_ = State::FieldStart;
        } else if (end == '\r') {
          state_ = State::CarriageReturn;
        } else {
          ++carriedLines_;
          emitCarried();
          return i;
        }
        break;
      }
      case State::Quoted: {
        const void* hit = std::memchr(base + i, quote, n - i);
        const size_t j = hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : n;
        // Line ends inside quotes are data but still count as lines, so that later errors name the
        // right one.
        carriedLines_ += std::count(base + i, base + j, '\n');
        record_.append(base + i, j - i);
        i = j;
        if (i < n) {
          // A quote was met, but whether it closes the field or is half of a doubled one depends
          // on the next byte, which may be in the next part.
          state_ = State::QuoteInQuoted;
          ++i;
        }
        break;
      }
      case State::QuoteInQuoted:
        if (c == quote) {  // a doubled quote stands for one
          record_.append(&quote, 1);
          state_ = State::Quoted;
          ++i;
        } else {
          // The quote was the closing one. The byte after it is not consumed here but judged by
          // AfterQuote in the next round.
          endCarriedField();
          state_ = State::AfterQuote;
        }
        break;
      case State::AfterQuote:
        ++i;
        if (c == delim) {
          state_ = State::FieldStart;
        } else if (c == '\r') {
          state_ = State::CarriageReturn;
        } else if (c == '\n') {
          ++carriedLines_;
          emitCarried();
          return i;
        } else {
          throw ApiError(400, lineError(carriedLine_ + carriedLines_, "unexpected text after a closing quote"));
        }
        break;
      case State::CarriageReturn:
        // The LF may be the first byte of a later part, which is why a CR is a state of its own
        // and not a look at the next byte.
        if (c != '\n') throw carriageReturnAlone(carriedLine_ + carriedLines_);
        ++i;
        ++carriedLines_;
        emitCarried();
        return i;
    }
  }
  return n;
}

// Hands over each record that is complete in text and returns the offset of the first one that is
// not. It gives up with "return start" wherever the next byte would decide, and feedData then
// reads that record again through carry.
size_t CsvReader::parse(std::string_view text) {
  const char delim = dialect_.delimiter;
  const char quote = dialect_.quote;
  const char* const base = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const size_t start = pos;
    // A copy: line ends counted in a record that turns out to be cut off must not reach line_, as
    // carry counts them again.
    std::int64_t line = line_;
    fields_.clear();
    scratch_.clear();
    unescaped_.clear();
    size_t p = pos;
    for (;;) {
      if (quote && p < n && base[p] == quote) {
        // A quoted field: up to the closing quote; a doubled quote stands for one.
        size_t q = p + 1;
        size_t from = q;
        bool escaped = false;
        size_t offset = scratch_.size();
        for (;;) {
          const void* hit = q < n ? std::memchr(base + q, quote, n - q) : nullptr;
          // No closing quote in this part, so the record is not complete here.
          if (!hit) return start;
          const size_t at = static_cast<const char*>(hit) - base;
          line += std::count(base + q, base + at, '\n');
          if (at + 1 >= n) return start;  // a doubled quote may follow in the next part
          if (base[at + 1] == quote) {
            if (!escaped) offset = scratch_.size();
            escaped = true;
            // For "a""b" in quotes as written, the first pass copies a and one quote, then skips
            // the second quote; the last piece adds b, so scratch_ holds a"b.
            scratch_.append(base + from, at + 1 - from);  // keeps one quote
            q = from = at + 2;
            continue;
          }
          if (escaped) {
            scratch_.append(base + from, at - from);
            // scratch_ can still move while later fields of the record are added, so only the
            // length is stored now; the pointer is filled in once the record is complete.
            unescaped_.emplace_back(fields_.size(), offset);
            fields_.push_back({std::string_view(nullptr, scratch_.size() - offset), true});
          } else {
            // With no doubled quote the field is a plain stretch of the input and needs no copy.
            fields_.push_back({std::string_view(base + p + 1, at - p - 1), true});
          }
          p = at + 1;
          break;
        }
        const char c = base[p];
        // Going round again after a delimiter reads one more field even when the line ends there,
        // so a trailing delimiter gives a last, empty field.
        if (c == delim) {
          ++p;
          continue;
        }
        if (c == '\n') {
          ++p;
          ++line;
          break;
        }
        if (c == '\r') {
          if (p + 1 >= n) return start;
          if (base[p + 1] != '\n') throw carriageReturnAlone(line);
          p += 2;
          ++line;
          break;
        }
        throw ApiError(400, lineError(line, "unexpected text after a closing quote"));
      }
      // A bare field: up to the delimiter or the end of the line.
      size_t q = p;
      while (q < n && base[q] != delim && base[q] != '\n' && base[q] != '\r') ++q;
      // Without a delimiter or line end in sight the field may go on in the next part.
      if (q >= n) return start;
      if (base[q] == '\r') {
        if (q + 1 >= n) return start;
        if (base[q + 1] != '\n') throw carriageReturnAlone(line);
      }
      fields_.push_back({std::string_view(base + p, q - p), false});
      if (base[q] == delim) {
        p = q + 1;
        continue;
      }
      p = q + (base[q] == '\r' ? 2 : 1);
      ++line;
      break;
    }
    // All fields are in, so scratch_ stays put until the callback has returned and the views can
    // point into it.
    for (const auto& [field, offset] : unescaped_) {
      fields_[field].text = std::string_view(scratch_.data() + offset, fields_[field].text.size());
    }
    const bool blank = fields_.size() == 1 && !fields_[0].quoted && fields_[0].text.empty();
    // The callback gets the line the record starts on, while line_ already stands at the one after
    // it.
    const std::int64_t first = line_;
    line_ = line;
    pos = p;
    if (!blank) onRecord_(fields_, first);
  }
  return pos;
}

// Picks the candidate that occurs most often in the first line. A tie goes to the one listed
// first, and with none found the dialect keeps its default: "a;b;c,d" has two semicolons against
// one comma and gives the semicolon.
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
    // Feeds just the first line with its line end; the min covers a sample that has no line end at
    // all.
    reader.feed(sample.substr(0, std::min(sample.size(), firstLine.size() + 1)));
    reader.finish();
  } catch (const ApiError&) {
    // The first line cannot be read alone, for example when a quoted field runs on into the next
    // one; it is then taken as data.
    header = false;
  }
  // An empty first line yields no record and so no header.
  d.header = header && seen;
  return d;
}

// Runs the whole sample through the reader, so types and width come from every record read, while
// the answer carries at most maxRows rows. A syntax error goes into the answer beside the rows
// read before it and is not thrown.
std::string csvPreviewJson(std::string_view sample, const CsvDialect& dialect, bool complete,
                           size_t maxRows) {
  std::vector<std::string> header;
  bool haveHeader = false;
  std::vector<std::vector<json>> rows;
  std::vector<TypeGuess> guesses;
  size_t width = 0;
  size_t expectedWidth = 0;
  std::string uneven;
  CsvReader reader(dialect, [&](const std::vector<CsvReader::Field>& fields, std::int64_t line) {
    if (dialect.header && !haveHeader) {
      haveHeader = true;
      for (const auto& f : fields) header.emplace_back(f.text);
      width = std::max(width, fields.size());
      return;
    }
    // The first line whose fields do not match the header's (or the first line's) count.
    if (!expectedWidth) expectedWidth = haveHeader ? header.size() : fields.size();
    // Just the first mismatch is kept. It is a remark in the preview; an import decides by its own
    // rules whether to take such a line.
    if (uneven.empty() && fields.size() != expectedWidth) {
      uneven = lineError(line, std::to_string(fields.size()) + " fields where " +
                                   (haveHeader ? "the header has " : "the first line has ") + std::to_string(expectedWidth));
    }
    width = std::max(width, fields.size());
    if (guesses.size() < fields.size()) guesses.resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) guesses[i].see(fields[i]);
    if (rows.size() >= maxRows) return;
    std::vector<json> row;
    // An unquoted empty field shows as null and a quoted one as an empty text, the same
    // distinction the import makes by default.
    for (const auto& f : fields) row.push_back(!f.quoted && f.text.empty() ? json(nullptr) : json(std::string(f.text)));
    rows.push_back(std::move(row));
  });
  std::string error;
  try {
    reader.feed(sample);
    // A sample cut out of a larger file usually ends inside a record; leaving out finish() drops
    // that record, where reading it would show a false value or error.
    if (complete) reader.finish();
  } catch (const ApiError& e) {
    error = e.what();
  }
  // A header can be wider than the rows below it. The added guesses have seen nothing and say
  // TEXT, so types and columns have the same length.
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
  if (!uneven.empty()) out["uneven"] = uneven;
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

// Whoever got the progress from find() still holds it through the shared pointer; just the
// registry's entry goes.
void ImportRegistry::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

// --- Import --------------------------------------------------------------------------------------

namespace {

constexpr size_t kSampleRecords = 1000;
// The first rows are held to guess the types from, up to this many bytes.
constexpr size_t kSampleBytes = 1 << 20;
// The size of the slices in which data already in memory is fed to the reader; the stop check and
// the progress update come once per slice.
constexpr size_t kPartBytes = 1 << 20;
// A row this large is written with a small page cache, so SQLite spills its pages rather than
// holding them beside the row's bytes.
constexpr size_t kLargeRowBytes = 8 << 20;
constexpr int kLargeRowCacheKiB = 2048;
// 256 MiB; the value for large rows above is 2 MiB.
constexpr int kImportCacheKiB = 262144;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The comparison ignores case, as SQLite does for column names. The pointer goes into the caller's
// vector and is good until that vector changes.
const std::string* findColumn(const std::vector<std::string>& columns, const std::string& name) {
  for (const auto& c : columns) {
    if (strcasecmp(c.c_str(), name.c_str()) == 0) return &c;
  }
  return nullptr;
}

// One row's values mixed into 64 bits: each value's storage class, length and bytes, eight
// bytes at a time.
class RowHash {
 public:
  void add(sqlite3_value* v) {
    const int type = sqlite3_value_type(v);
    // With the storage class mixed in first, the integer 1 and the text "1" give different hashes.
    mix(static_cast<std::uint64_t>(type));
    if (type == SQLITE_INTEGER) {
      mix(static_cast<std::uint64_t>(sqlite3_value_int64(v)));
    } else if (type == SQLITE_FLOAT) {
      const double d = sqlite3_value_double(v);
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      mix(bits);
    } else if (type != SQLITE_NULL) {
      const auto* bytes = static_cast<const unsigned char*>(type == SQLITE_BLOB ? sqlite3_value_blob(v)
                                                                                : sqlite3_value_text(v));
      // Asked for after the text or blob call above, since fetching the value can convert it and
      // so change its length.
      const size_t size = static_cast<size_t>(sqlite3_value_bytes(v));
      // The length keeps neighbouring values apart: "ab", "c" and "a", "bc" have the same bytes
      // but not the same lengths.
      mix(size);
      size_t at = 0;
      for (; at + 8 <= size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, 8);
        mix(word);
      }
      // The bytes left after the full words, padded with zeros: 11 bytes make one word and a rest
      // of 3. The length mixed in before tells the padding from real zero bytes.
      std::uint64_t rest = 0;
      if (at < size) std::memcpy(&rest, bytes + at, size - at);
      mix(rest);
    }
  }
  std::uint64_t value() const { return h_ ^ (h_ >> 31); }

 private:
  // Each step depends on the ones before, so swapped values change the hash. A digest handed out
  // by an import is compared with one computed later, so another constant, shift or order here
  // makes earlier imports impossible to undo.
  void mix(std::uint64_t word) {
    h_ = (h_ ^ word) * 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_ = 0x243F6A8885A308D3ull;
};

// The sum wraps around at 64 bits. Being a sum, it also counts equal rows each time they occur,
// where an XOR would let a pair of them cancel out.
struct RowsSeen {
  std::int64_t count = 0;
  std::uint64_t sum = 0;  // of the rows' hashes: the same whatever order the rows come in
  // Sixteen hex digits and the terminating zero fill the buffer; a sum of 255 gives
  // 00000000000000ff. As text it passes through JSON readers that keep numbers as doubles.
  std::string digest() const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(sum));
    return buf;
  }
};

// The aggregate rows_digest(col, ...): one row's hash per step, so that reading the rows costs
// no call per row or value outside SQLite.
void rowsDigestStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // SQLite hands out this memory zeroed on the first step and no constructor runs, so RowsSeen has
  // to be a type for which all zeros means empty.
  auto* seen = static_cast<RowsSeen*>(sqlite3_aggregate_context(ctx, sizeof(RowsSeen)));
  if (!seen) return;
  RowHash h;
  for (int i = 0; i < argc; ++i) h.add(argv[i]);
  seen->sum += h.value();
  ++seen->count;
}

void rowsDigestFinal(sqlite3_context* ctx) {
  // Asking for 0 bytes gives null when no step has run, which is how an empty range ends up as a
  // zero digest with count 0.
  const auto* seen = static_cast<RowsSeen*>(sqlite3_aggregate_context(ctx, 0));
  const RowsSeen none;
  const std::string text = (seen ? *seen : none).digest() + ":" + std::to_string(seen ? seen->count : 0);
  // SQLITE_TRANSIENT makes SQLite copy the text, which goes away with this function.
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Tables wider than this are read row by row (a SQL function takes at most 127 arguments).
constexpr int kMaxAggregateArgs = 100;

// The rows of table with rowids in [first, last]: how many, and their digest.
RowsSeen rowsIn(Db& db, const TableShape& t, std::int64_t first, std::int64_t last) {
  // Takes the first key column as the rowid, so callers turn away WITHOUT ROWID tables before they
  // come here.
  const std::string rowid = quoteIdentifier(t.keyColumns[0]);
  const std::string range = " FROM main." + quoteIdentifier(t.name) + " WHERE " + rowid + " BETWEEN ? AND ?";
  RowsSeen seen;
  if (t.columns.size() <= kMaxAggregateArgs) {
    // Made again for each read: the function belongs to the connection, which the pool reuses.
    sqlite3_create_function_v2(db.get(), "plovex_rows_digest", -1, SQLITE_UTF8, nullptr, nullptr, rowsDigestStep,
                               rowsDigestFinal, nullptr);
    std::string args;
    for (const auto& c : t.columns) args += (args.empty() ? "" : ", ") + quoteIdentifier(c.name);
    Stmt s(db, "SELECT plovex_rows_digest(" + args + ")" + range);
    s.bind(1, first);
    s.bind(2, last);
    if (s.step()) {
      const std::string text = s.text(0);
      // The aggregate's answer is digest:count, the digest in hex: "00000000000000ff:3" is a sum
      // of 255 over 3 rows.
      const size_t colon = text.find(':');
      seen.sum = std::stoull(text.substr(0, colon), nullptr, 16);
      seen.count = std::stoll(text.substr(colon + 1));
    }
    return seen;
  }
  // The same hash per row as the aggregate computes, only with the loop on this side.
  Stmt s(db, "SELECT *" + range);
  s.bind(1, first);
  s.bind(2, last);
  while (s.step()) {
    RowHash h;
    for (int i = 0; i < s.columnCount(); ++i) h.add(sqlite3_column_value(s.get(), i));
    seen.sum += h.value();
    ++seen.count;
  }
  return seen;
}

// Writes the records of one import. insert_ stays null until the target table and the column
// mapping are settled, and record() does the settling with the first records. Then comes end(),
// and after it undo() while the transaction is still open. It keeps references to the database and
// the request, so both must outlive it.
class Importer {
 public:
  Importer(Db& db, const ImportRequest& request) : db_(db), request_(request) {}

  void record(const std::vector<CsvReader::Field>& fields, std::int64_t line) {
    if (!insert_) {
      if (request_.dialect.header && !headerSeen_) {
        headerSeen_ = true;
        for (const auto& f : fields) header_.emplace_back(f.text);
        width_ = header_.size();
        // With a header the mapping can be checked at once, so a file whose columns do not fit is
        // refused before any row is written.
        if (request_.mode == ImportMode::Append) prepareAppend();
        return;
      }
      if (width_ == 0) width_ = fields.size();  // without a header the first line says
      if (request_.mode == ImportMode::Create) {
        // The first rows decide the new columns' types, unless the request names them; a large
        // row ends the sample rather than being copied into it.
        size_t bytes = 0;
        for (const auto& f : fields) bytes += f.text.size();
        if (!request_.types.empty() || sampleBytes_ + bytes > kSampleBytes) {
          // The current record is not in the sample, so it is passed along to have its say in the
          // types. The sample is written first and this record after it, below, which keeps the
          // file's order.
          create(&fields);
          flushSample();
        } else {
          sampleBytes_ += bytes;
          sample_.push_back({line, {}});
          // Copies the text, since the reader's views end with this call.
          for (const auto& f : fields) sample_.back().second.push_back({std::string(f.text), f.quoted});
          if (sample_.size() < kSampleRecords) return;
          create(nullptr);
          flushSample();
          // This record went into the sample and has just been written with it; going on to
          // insert() below would add it twice.
          return;
        }
      } else {
        prepareAppend();
      }
    }
    insert(fields, line);
  }

  // After the last record: a new table is made even when there were no rows.
  void end() {
    // Reached when a new table's rows all fitted in the sample, or when the file had a header
    // alone or nothing. In an append the table is still checked.
    if (!insert_) {
      if (request_.mode == ImportMode::Create) {
        create(nullptr);
        flushSample();
      } else {
        prepareAppend();
      }
    }
    insert_.reset();
  }

  std::int64_t rows() const { return rows_; }

  // What undoing the import needs, or why it cannot be undone; read before the commit.
  json undo() {
    if (shape_.withoutRowid) {
      return {{"cannotUndo", "an import into a WITHOUT ROWID table cannot be undone"}};
    }
    if (inserted_ == 0 && request_.mode == ImportMode::Append) return {{"cannotUndo", "no rows were added"}};
    // Reads back everything between the lowest and highest rowid added. If the table had a row 5
    // and the import added 3 and 8, the range holds 3 rows against 2 added, and deleting by range
    // would take the old row too.
    const RowsSeen seen = inserted_ ? rowsIn(db_, shape_, first_, last_) : RowsSeen{};
    if (seen.count != inserted_) {
      return {{"cannotUndo", "the rows added are mixed with rows that were there (their rowids came from the file)"}};
    }
    // These fields come back to undoImport as they are. A new table without rows gets rows 0 and
    // an all-zero digest, and undoing it drops the table.
    return {{"undo", {{"first", first_}, {"last", last_}, {"rows", inserted_}, {"digest", seen.digest()},
                      {"created", request_.mode == ImportMode::Create}}}};
  }

 private:
  // pending is a record that is not in the sample but is about to be inserted; null when the
  // sample has them all.
  void create(const std::vector<CsvReader::Field>* pending) {
    if (width_ == 0) throw ApiError(400, "the file has no columns");
    std::vector<std::string> types = request_.types;
    if (types.empty()) {
      std::vector<TypeGuess> guesses(width_);
      for (const auto& [line, fields] : sample_) {
        // A record of another width is refused when it is inserted; its fields count for nothing.
        for (size_t i = 0; i < fields.size() && i < width_; ++i) guesses[i].see({fields[i].first, fields[i].second});
      }
      if (pending) {
        for (size_t i = 0; i < pending->size() && i < width_; ++i) guesses[i].see((*pending)[i]);
      }
      for (const auto& g : guesses) types.push_back(g.type());
    }
    if (types.size() != width_) {
      throw ApiError(400, "types name " + std::to_string(types.size()) + " columns; the file has " +
                              std::to_string(width_));
    }
    for (auto& t : types) {
      std::transform(t.begin(), t.end(), t.begin(), ::toupper);
      // The type is put into the CREATE TABLE text without quotes, so it has to pass this check
      // first.
      t = checkedColumnType(t);
    }
    {
      // Looks in sqlite_schema without regard to case, as SQLite compares names. The inner block
      // ends the query before the table is created.
      Stmt exists(db_, "SELECT 1 FROM main.sqlite_schema WHERE lower(name) = lower(?)");
      exists.bind(1, std::string_view(request_.table));
      if (exists.step()) throw ApiError(409, "a table or view named " + request_.table + " exists already");
    }
    const auto names = columnNames(request_.dialect.header ? &header_ : nullptr, width_);
    std::string sql = "CREATE TABLE main." + quoteIdentifier(request_.table) + " (";
    for (size_t i = 0; i < width_; ++i) {
      sql += (i ? ", " : "") + quoteIdentifier(names[i]) + (types[i].empty() ? "" : " " + types[i]);
    }
    db_.exec((sql + ")").c_str());
    // Read back from the new table, because undo() needs its key column and column list.
    shape_ = tableShape(db_, request_.table);
    std::vector<size_t> sources(width_);
    for (size_t i = 0; i < width_; ++i) sources[i] = i;
    prepare(names, sources);
  }

  void prepareAppend() {
    if (insert_) return;
    shape_ = writableTable(db_, request_.table);
    std::vector<std::string> columns;
    for (const auto& c : shape_.columns) {
      // SQLite refuses an INSERT that names a generated column.
      if (!c.generated) columns.push_back(c.name);
    }
    if (width_ == 0) return;  // no rows and no header: nothing to map
    std::vector<std::string> targets;
    std::vector<size_t> sources;
    const std::string file = request_.dialect.header ? "the file's columns (" + joined(header_) + ")"
                                                     : "the file's " + std::to_string(width_) + " unnamed columns (no header line)";
    // One entry per file column, an empty one meaning skip. With id, an empty entry and name, the
    // targets are id and name and the sources 0 and 2.
    if (request_.columns) {
      const auto& wanted = *request_.columns;
      if (wanted.size() != width_) {
        throw ApiError(400, "columns= names " + std::to_string(wanted.size()) + " file columns; the file has " +
                                std::to_string(width_));
      }
      for (size_t i = 0; i < width_; ++i) {
        if (wanted[i].empty()) continue;
        const std::string* c = findColumn(columns, wanted[i]);
        if (!c) throw ApiError(400, request_.table + " has no writable column " + wanted[i]);
        if (findColumn(targets, *c)) throw ApiError(400, "two file columns go into " + *c);
        targets.push_back(*c);
        sources.push_back(i);
      }
      if (targets.empty()) throw ApiError(400, "columns= skips every column of the file");
    } else if (request_.byPosition) {
      // A narrower file is fine: it fills the first columns, and the others get their defaults.
      if (width_ > columns.size()) {
        throw ApiError(400, "the file has " + std::to_string(width_) + " columns; " + request_.table + " takes " +
                                std::to_string(columns.size()) + " (" + joined(columns) + ")");
      }
      for (size_t i = 0; i < width_; ++i) {
        targets.push_back(columns[i]);
        sources.push_back(i);
      }
    } else {
      // A header that names the table's columns maps them by name; anything else is the user's
      // choice to make.
      for (size_t i = 0; i < header_.size(); ++i) {
        const std::string* c = findColumn(columns, header_[i]);
        if (!c || findColumn(targets, *c)) {
          // One unknown or repeated name gives up the whole mapping, so that no column of the file
          // is left out silently. Without a header the loop does not run, and the empty list leads
          // to the same error.
          targets.clear();
          break;
        }
        targets.push_back(*c);
        sources.push_back(i);
      }
      if (targets.empty()) {
        throw ApiError(400, file + " are not " + request_.table + "'s columns (" + joined(columns) +
                                "): say which column each goes into (columns=) or import by position (byPosition=1)");
      }
    }
    prepare(targets, sources);
  }

  // Parameter i + 1 of the INSERT belongs to columns[i] and takes its value from field sources[i].
  // Setting insert_ is also what tells record() and end() that the target is settled.
  void prepare(const std::vector<std::string>& columns, std::vector<size_t> sources) {
    std::string names, marks;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + quoteIdentifier(columns[i]);
      marks += i ? ", ?" : "?";
    }
    sources_ = std::move(sources);
    insert_ = std::make_unique<Stmt>(db_, "INSERT INTO main." + quoteIdentifier(request_.table) +
                                               " (" + names + ") VALUES (" + marks + ")");
  }

  void flushSample() {
    std::vector<CsvReader::Field> fields;
    for (const auto& [line, values] : sample_) {
      fields.clear();
      // The views point into sample_, which therefore stays untouched until the loop is over.
      for (const auto& [text, quoted] : values) fields.push_back({text, quoted});
      insert(fields, line);
    }
    sample_.clear();
    sample_.shrink_to_fit();
  }

  void insert(const std::vector<CsvReader::Field>& fields, std::int64_t line) {
    // Every line has as many fields as the header (or the first line); a short one is padded
    // with NULL only when asked.
    if (fields.size() > width_ || (fields.size() < width_ && !request_.pad)) {
      // A line that is too long is refused even with padding on, since its extra fields have no
      // column to go to.
      const std::string of = request_.dialect.header ? " where the header has " : " where the first line has ";
      throw ApiError(400, lineError(line, std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                                              of + std::to_string(width_) +
                                              (fields.size() < width_ ? " (or choose to pad short lines with NULL)" : "")));
    }
    sqlite3_stmt* s = insert_->get();
    size_t bytes = 0;
    for (size_t i = 0; i < sources_.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      const size_t from = sources_[i];
      if (from >= fields.size() || (!fields[from].quoted && fields[from].text.empty() && !request_.emptyIsText)) {
        sqlite3_bind_null(s, at);
      } else {
        const std::string_view text = fields[from].text;
        // A null pointer would bind NULL, so an empty text gets a real address. SQLITE_STATIC
        // means SQLite does not copy the bytes; they stay valid through the step and reset below.
        // Everything is bound as text, and the column's affinity turns "12" into a number in an
        // INTEGER column.
        sqlite3_bind_text64(s, at, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        bytes += text.size();
      }
    }
    const bool large = bytes > kLargeRowBytes;
    if (large) setCacheKiB(kLargeRowCacheKiB);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (large) setCacheKiB(kImportCacheKiB);
    if (rc != SQLITE_DONE) {
      // A stop, a full disk or an I/O error is no fault of the line.
      const SqliteError error = db_.lastError();
      // The low byte of an extended result code is its primary code: 778, a failed write, gives
      // 10, SQLITE_IOERR.
      const int primary = rc & 0xff;
      if (primary == SQLITE_INTERRUPT || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
          error.diskFull()) {
        throw error;
      }
      throw ApiError(400, lineError(line, error.what()));
    }
    ++rows_;
    // A row that the table's own ON CONFLICT IGNORE dropped changes nothing and leaves the last
    // rowid as it was, so it counts in rows_ but not in inserted_.
    if (sqlite3_changes(db_.get()) > 0 && !shape_.withoutRowid) {
      const std::int64_t rowid = sqlite3_last_insert_rowid(db_.get());
      // When the file fills an INTEGER PRIMARY KEY, the rowids come from it in whatever order it
      // has, so the range is kept as lowest and highest.
      first_ = inserted_ ? std::min(first_, rowid) : rowid;
      last_ = inserted_ ? std::max(last_, rowid) : rowid;
      ++inserted_;
    }
  }

  void setCacheKiB(int kib) {
    // A negative cache_size is in KiB, a positive one in pages.
    const std::string sql = "PRAGMA cache_size = -" + std::to_string(kib);
    db_.exec(sql.c_str());
  }

  Db& db_;
  const ImportRequest& request_;
  std::vector<std::string> header_;
  bool headerSeen_ = false;
  size_t width_ = 0;  // fields per line
  std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, bool>>>> sample_;
  size_t sampleBytes_ = 0;
  std::unique_ptr<Stmt> insert_;
  std::vector<size_t> sources_;  // the file column of each of the INSERT's parameters
  TableShape shape_;
  std::int64_t rows_ = 0;
  // first_ and last_ mean something once inserted_ is above 0.
  std::int64_t inserted_ = 0, first_ = 0, last_ = 0;
};

// Large imports leave SQLite's pages and the reader's buffers freed but held by malloc: they go
// back to the system.
void giveMemoryBack(Db& db) {
  // SQLite has to free its pages first; malloc_trim then returns what the heap no longer uses to
  // the system.
  sqlite3_db_release_memory(db.get());
  malloc_trim(0);
}

}  // namespace

// The cache setting surrounds the transaction: the inner block ends the transaction before the old
// setting comes back. An exception from reading, parsing or inserting leaves that block before the
// commit.
std::string importCsv(Db& db, const ImportRequest& request, const ReadPart& next,
                      ImportProgress* progress, const std::function<bool()>& stop) {
  if (request.table.empty()) throw ApiError(400, "give the table to import into");
  requireWritable(db);
  // A page cache that holds what the import writes keeps SQLite from spilling pages to the file
  // (and syncing its journal) before the commit; the connection's own setting comes back after,
  // and the memory goes back to the system.
  struct CacheSize {
    Db& db;
    std::int64_t before = 0;
    explicit CacheSize(Db& d) : db(d) {
      Stmt get(db, "PRAGMA cache_size");
      if (get.step()) before = get.int64(0);
      db.exec(("PRAGMA cache_size = -" + std::to_string(kImportCacheKiB)).c_str());
    }
    ~CacheSize() {
      // before is written back with the sign it was read with, so a size in pages stays in pages.
      const std::string sql = "PRAGMA cache_size = " + std::to_string(before);
      // Called directly because it reports failure by its return value, and an exception must not
      // leave a destructor.
      sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
      giveMemoryBack(db);
    }
  } cache(db);
  json answer;
  {
    WriteTransaction tx(db, "an import");
    Importer importer(db, request);
    CsvReader reader(request.dialect, [&](const std::vector<CsvReader::Field>& f, std::int64_t line) {
      importer.record(f, line);
    });
    std::string part;
    std::int64_t bytes = 0;
    for (;;) {
      // Looked at between parts, so a stop takes effect once the part in hand has been written.
      if (stop && stop()) throw ApiError(503, "the import was stopped; nothing was imported");
      if (!next(part)) break;
      reader.feed(part);
      bytes += static_cast<std::int64_t>(part.size());
      if (progress) {
        progress->bytes = bytes;
        // Stays at 0 while the first rows of a new table are held as a sample.
        progress->rows = importer.rows();
      }
    }
    // The last record may lack a line end, so the reader has to hand it over before end() settles
    // what is left.
    reader.finish();
    importer.end();
    answer = json{{"table", request.table}, {"rows", importer.rows()},
                  {"created", request.mode == ImportMode::Create}};
    // Read inside the transaction, so the digest covers the rows as the import wrote them, before
    // another connection can change them.
    answer.update(importer.undo());
    tx.commit();
    if (progress) {
      progress->rows = importer.rows();
      progress->done = true;
    }
  }
  return dump(answer);
}

// Feeds data that is already in memory through the same path, in slices. The total is known here,
// so it is set before the first slice.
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

// Removes what an import added if the table still holds exactly that. The checks and the removal
// share one write transaction, so nothing can change the rows in between.
std::string undoImport(Db& db, const json& request) {
  if (!request.is_object() || !request.contains("table") || !request["table"].is_string() ||
      !request.contains("undo") || !request["undo"].is_object()) {
    throw ApiError(400, "expected {\"table\", \"undo\"} as an import answered them");
  }
  const std::string table = request["table"];
  const json& u = request["undo"];
  for (const char* field : {"first", "last", "rows"}) {
    if (!u.contains(field) || !u[field].is_number_integer()) throw ApiError(400, std::string("undo.") + field + " must be an integer");
  }
  if (!u.contains("digest") || !u["digest"].is_string()) throw ApiError(400, "undo.digest must be a string");
  const bool created = u.value("created", false);
  const std::int64_t first = u["first"], last = u["last"], rows = u["rows"];
  requireWritable(db);
  WriteTransaction tx(db);
  const TableShape t = writableTable(db, table);
  if (t.withoutRowid) throw ApiError(400, "an import into a WITHOUT ROWID table cannot be undone");
  // With no rows there is no range to read, and the empty digest is the one undo() gave for such
  // an import.
  const RowsSeen seen = rows ? rowsIn(db, t, first, last) : RowsSeen{};
  if (seen.count != rows || seen.digest() != u["digest"].get<std::string>()) {
    throw ApiError(409, "the rows the import added were changed or deleted since; nothing was removed");
  }
  bool dropped = false;
  if (created) {
    // A table the import made goes while it holds nothing else and nothing was built on it.
    std::int64_t count = 0, built = 0;
    {
      Stmt all(db, "SELECT count(*) FROM main." + quoteIdentifier(t.name));
      if (all.step()) count = all.int64(0);
      // Indexes that SQLite makes by itself have no SQL text and are not counted as built on the
      // table. The inner block ends both queries before the DROP TABLE, which SQLite refuses while
      // a statement is still reading the table.
      Stmt on(db, "SELECT count(*) FROM main.sqlite_schema WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                  "AND lower(tbl_name) = lower(?)");
      on.bind(1, std::string_view(t.name));
      if (on.step()) built = on.int64(0);
    }
    if (count != rows || built != 0) {
      throw ApiError(409, "rows, indexes or triggers were added to " + t.name + " since the import; nothing was removed");
    }
    db.exec(("DROP TABLE main." + quoteIdentifier(t.name)).c_str());
    dropped = true;
  } else if (rows) {
    const std::string rowid = quoteIdentifier(t.keyColumns[0]);
    // Deleting by range is enough, since the count and digest have just shown that it holds the
    // imported rows and no others.
    Stmt remove(db, "DELETE FROM main." + quoteIdentifier(t.name) + " WHERE " + rowid + " BETWEEN ? AND ?");
    remove.bind(1, first);
    remove.bind(2, last);
    try {
      remove.step();
    } catch (const SqliteError& e) {
      // For example a trigger or a foreign key of another table that stops the delete.
      throw ApiError(400, std::string("SQLite refused it: ") + e.what());
    }
  }
  tx.commit();
  return dump(json{{"removed", seen.count}, {"dropped", dropped}});
}

}  // namespace plovex
