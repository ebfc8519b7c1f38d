#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace plovex {

// How much of a large value a cell carries: a preview for pages and console results (a hex
// prefix of a BLOB, the start of a long TEXT), or all of it for exports.
enum class CellSize { Preview, Whole };

constexpr size_t kBlobPrefixBytes = 32;
constexpr size_t kTextPreviewBytes = 64 * 1024;

// The length of text's preview: at most kTextPreviewBytes, cut before a UTF-8 sequence starts.
size_t textPreviewLength(std::string_view text);

// JSON text for a string; invalid UTF-8 becomes U+FFFD, so the output is always valid JSON.
void appendJsonString(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same double, with ".0" added when it would
// otherwise read as an integer ("100.0", "0.1", "1e+300").
std::string formatReal(double value);

// A REAL as sqlite3's shell shows it (its "%!.15g": "1.0", "1.0e+20", "0.3" for
// 0.30000000000000004, "Inf").
std::string shellReal(double value);

// The REAL cells of an answer's rows as the shell shows them, listed beside the rows as
// "reals":[[row, column, text], ...]: a JSON number cannot tell 1.0 from 1, and the cell keeps
// the exact value for edits.
class RealTexts {
 public:
  // Notes the REAL cells among columns [first, first + count) of stmt's row as columns 0...
  void addRow(int row, sqlite3_stmt* stmt, int first, int count);
  // Rows listed 0..rows-1 are shown in the opposite order.
  void reverse(int rows);
  // ,"reals":[...] when a REAL was noted.
  void appendField(std::string& out) const;

 private:
  struct Noted {
    int row, column;
    std::string text;
  };
  std::vector<Noted> noted_;
};

// Cells: null, numbers for REAL and for integers within JavaScript's safe range (|v| < 2^53),
// strings for TEXT and for larger integers, {"blob":SIZE,"hex":"..."} for BLOBs. A previewed
// TEXT longer than kTextPreviewBytes is {"text":"its start","bytes":SIZE}.
void appendJsonCell(std::string& out, sqlite3_stmt* stmt, int column, CellSize size);

// A CSV field (RFC 4180 quoting): NULL is an empty field, an empty string is "", a BLOB is
// its hex.
void appendCsvCell(std::string& out, sqlite3_stmt* stmt, int column);
void appendCsvText(std::string& out, std::string_view text);

void appendHex(std::string& out, const unsigned char* bytes, size_t size);

}  // namespace plovex
