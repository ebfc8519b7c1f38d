/*
 * Turns SQLite column values into text for two outputs, JSON and CSV, appending to a string the
 * caller owns so that a whole answer can grow in one buffer. The JSON side checks text as UTF-8
 * and can shorten long texts and blobs, while the CSV side writes each value whole and its text
 * bytes unchecked. Both share the number and hex formatting. Alongside the cells, reals can be
 * noted row by row in a second, 15-digit form, turned round if the rows are reversed, and then
 * written as an extra JSON field.
 */
#include "companion/cells.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace plovex {

namespace {

constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Length of the valid UTF-8 sequence at p, or 0.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
  // Read before left is checked, so the caller must pass at least one byte.
  const unsigned char c = p[0];
  size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Rejects overlong forms: C0 80 has a valid shape but decodes to 0, which fits in one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  // Surrogate halves and values past U+10FFFF are not characters, even when their bytes are well
  // formed.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    // Copy runs of plain ASCII in one go.
    size_t run = i;
    while (run < size && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= size) break;
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
    } else {
      const size_t n = utf8SequenceLength(p + i, size - i);
      if (n == 0) {
        // Writes U+FFFD and skips just one byte, so a valid character right after a broken
        // sequence is still kept.
        out += "\xef\xbf\xbd";
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
    }
  }
  out += '"';
}

std::string formatReal(double value) {
  char buf[64];
  // Gives the shortest digits that read back as the same double. 3.0 comes out as "3", so ".0" is
  // added below to keep it a real; 1e+20 is left alone.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // "n": inf, nan
  return out;
}

std::string shellReal(double value) {
  // Rounds to 15 significant digits, so 0.1 + 0.2 gives 0.3 where formatReal gives
  // 0.30000000000000004. The result is null when memory runs out, and sqlite3_free accepts that.
  char* text = sqlite3_mprintf("%!.15g", value);
  std::string out = text ? text : "";
  sqlite3_free(text);
  return out;
}

void RealTexts::addRow(int row, sqlite3_stmt* stmt, int first, int count) {
  for (int c = 0; c < count; ++c) {
    if (sqlite3_column_type(stmt, first + c) == SQLITE_FLOAT) {
      // The column is stored relative to first, so columns selected ahead of it do not shift the
      // numbering.
      noted_.push_back({row, c, shellReal(sqlite3_column_double(stmt, first + c))});
    }
  }
}

// Renumbers for rows read backwards: with 3 rows, row 0 becomes 2. Reversing the list puts rows in
// ascending order again, but leaves the columns within a row descending.
void RealTexts::reverse(int rows) {
  for (auto& n : noted_) n.row = rows - 1 - n.row;
  std::reverse(noted_.begin(), noted_.end());
}

void RealTexts::appendField(std::string& out) const {
  if (noted_.empty()) return;
  // The leading comma means this must follow another member of an object that is still open.
  out += ",\"reals\":[";
  for (size_t i = 0; i < noted_.size(); ++i) {
    if (i) out += ',';
    out += '[' + std::to_string(noted_[i].row) + ',' + std::to_string(noted_[i].column) + ',';
    appendJsonString(out, noted_[i].text);
    out += ']';
  }
  out += ']';
}

void appendHex(std::string& out, const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * size);
  for (size_t i = 0; i < size; ++i) {
    out[at + 2 * i] = kHex[bytes[i] >> 4];
    out[at + 2 * i + 1] = kHex[bytes[i] & 0xf];
  }
}

size_t textPreviewLength(std::string_view text) {
  if (text.size() <= kTextPreviewBytes) return text.size();
  // Back off over at most three continuation bytes; anything longer is not UTF-8 anyway.
  size_t cut = kTextPreviewBytes;
  while (cut > kTextPreviewBytes - 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  // The byte at cut is the first one left out, so it must not be a continuation byte. A character
  // straddling the limit is dropped whole.
  return (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 ? kTextPreviewBytes : cut;
}

void appendJsonCell(std::string& out, sqlite3_stmt* stmt, int column, CellSize size) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      out += "null";
      return;
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(stmt, column);
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, v);
      // Integers beyond 2^53 - 1 either way go out as strings, because a reader that holds numbers
      // as doubles would round them: 9007199254740993 would become 9007199254740992.
      const bool safe = v >= -kMaxSafeInteger && v <= kMaxSafeInteger;
      if (!safe) out += '"';
      out.append(buf, res.ptr);
      if (!safe) out += '"';
      return;
    }
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, column);
      if (std::isinf(v)) {
        // JSON has no literal for infinity, hence the strings.
        out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
      } else if (std::isnan(v)) {
        out += "null";
      } else {
        out += formatReal(v);
      }
      return;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // Asked for after the text, since fetching the text may convert the value to UTF-8 and
      // change its byte count.
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
      const std::string_view text(p ? p : "", p ? n : 0);
      if (size == CellSize::Whole || n <= kTextPreviewBytes) {
        appendJsonString(out, text);
        return;
      }
      // SQLite holds the value already; only its start is copied into the answer.
      out += "{\"text\":";
      appendJsonString(out, text.substr(0, textPreviewLength(text)));
      out += ",\"bytes\":";
      out += std::to_string(n);
      out += '}';
      return;
    }
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
      out += "{\"blob\":";
      // The full size, even when the hex is cut short; fewer than two digits per byte tells a
      // reader that it holds only a prefix.
      out += std::to_string(n);
      out += ",\"hex\":\"";
      appendHex(out, p, size == CellSize::Whole ? n : std::min(n, kBlobPrefixBytes));
      out += "\"}";
      return;
    }
  }
}

void appendCsvText(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // Doubles a quote inside a quoted field: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendCsvCell(std::string& out, sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return;
    case SQLITE_INTEGER: {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt, column));
      out.append(buf, res.ptr);
      return;
    }
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, column);
      out += std::isinf(v) ? (v > 0 ? "Inf" : "-Inf") : formatReal(v);
      return;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
      if (n == 0) {
        out += "\"\"";  // an empty string, told apart from NULL (an empty field)
        return;
      }
      appendCsvText(out, std::string_view(p, n));
      return;
    }
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      appendHex(out, p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      return;
    }
  }
}

}  // namespace plovex
