/*
 * Reads the notation in a single left-to-right pass and writes it back out. parseAson moves one
 * offset through the text, with small lambdas to skip blanks and to report trouble, and the first
 * problem ends the parse. writeAson passes each value through quoteAsonString, which adds exactly
 * the escapes that the parser removes, so values survive a round trip; keys are written as they
 * are and have to be bare words to be read again.
 */
#include "companion/ason.h"

#include <cctype>

namespace plovex {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Keys and bare values share this set, so -1.5e+3 is one word. The cast is needed because
// std::isalnum is undefined for negative char values.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '-' ||
         c == '.' || c == '+';
}

}  // namespace

AsonParse parseAson(std::string_view text) {
  AsonParse out;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  // Clears the fields read so far, so an error does not come with half an object.
  auto fail = [&](const std::string& why) {
    out.fields.clear();
    out.error = why;
    return out;
  };
  skip();
  if (i >= text.size() || text[i] != '{') return fail("expected '{'");
  ++i;
  skip();
  while (i < text.size() && text[i] != '}') {
    const size_t keyStart = i;
    while (i < text.size() && isWordChar(text[i])) ++i;
    if (i == keyStart) return fail("expected a key at offset " + std::to_string(i));
    std::string key(text.substr(keyStart, i - keyStart));
    skip();
    if (i >= text.size() || text[i] != ':') return fail("expected ':' after " + key);
    ++i;
    skip();
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i];
        // Other backslashes fall through and stay: 'C:\dir' gives C:\dir, while 'it\'s' gives
        // it's.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\'')) {
          value += text[i + 1];
          i += 2;
        } else if (c == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += c;
          ++i;
        }
      }
      if (!closed) return fail("unterminated string for " + key);
    } else {
      const size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      if (i == start) return fail("expected a value for " + key);
      value = std::string(text.substr(start, i - start));
    }
    if (out.fields.count(key)) return fail("duplicate key " + key);
    out.fields.emplace(std::move(key), std::move(value));
    skip();
    // A comma may be followed directly by the closing brace, so { a: 1, } is accepted.
    if (i < text.size() && text[i] == ',') {
      ++i;
      skip();
    } else if (i < text.size() && text[i] != '}') {
      return fail("expected ',' or '}' at offset " + std::to_string(i));
    }
  }
  if (i >= text.size()) return fail("expected '}'");
  ++i;
  skip();
  if (i != text.size()) return fail("unexpected text after '}'");
  return out;
}

std::string quoteAsonString(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string writeAson(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += quoteAsonString(value);
  }
  out += " }";
  return out;
}

}  // namespace plovex
