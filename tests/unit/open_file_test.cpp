/*
 * Covers the small text format spoken with the server: writing a request body with a quoted path,
 * reading one value back out of a reply, and encoding a path for a URL. Writer and reader use the
 * same two escapes, so a path written by openFileBody() must come back unchanged from
 * replyValue().
 */
#include <gtest/gtest.h>

#include "open/open_file.h"

namespace plovex {
namespace {

// With quotes first, the backslash added for a quote would itself be doubled, and the quote would
// end the string early. In the right order a\' becomes a\\' and then a\\\'. Double quotes,
// newlines and bytes beyond ASCII pass through as they are.
TEST(OpenFileBody, EscapesBackslashesFirstThenQuotes) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/tmp/it's.db", "{ path: '/tmp/it\\'s.db' }"},
      {"/tmp/a\\b.db", "{ path: '/tmp/a\\\\b.db' }"},
      {"a\\'", "{ path: 'a\\\\\\'' }"},
      {"/tmp/caf\xC3\xA9 \"x\"\n.db", "{ path: '/tmp/caf\xC3\xA9 \"x\"\n.db' }"},
  };
  for (const auto& c : cases) EXPECT_EQ(openFileBody(c.path), c.body) << c.path;
}

// Letters and "_" belong to a word and "-" does not, so "id" is found in "conn-id" but not in
// "uuid" or "_id". The first match wins, and an empty or unterminated value counts as none. In the
// "idx" row the search has to go on past the longer key to reach 'b'.
TEST(ReplyValue, ReadsSingleQuotedKeysAtAWordBoundary) {
  struct Case {
    const char* reply;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"{ id: 'c1' }", "id", "c1"},
      {"{id:'c1'}", "id", "c1"},
      {"{\"id\": \"c1\"}", "id", std::nullopt},
      {"{ uuid: 'x' }", "id", std::nullopt},
      {"{ conn-id: 'x' }", "id", "x"},
      {"{ id: '' }", "id", std::nullopt},
      {"{ id: 'a', id: 'b' }", "id", "a"},
      {"{ error: 'not a SQLite database' }", "error", "not a SQLite database"},
      {"{ id: 'c1', error: 'e' }", "error", "e"},
      {"{ idx: 'a', id\t:\n'b' }", "id", "b"},
      {"{ id: 'unterminated }", "id", std::nullopt},
      {"{ _id: 'x' }", "id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(replyValue(c.reply, c.key), c.value) << c.reply;
}

// Escapes are undone in one pass from left to right: a\\\' gives a backslash, then a quote.
// Undoing them in separate passes could read the second half of one escape as the start of
// another.
TEST(ReplyValue, UndoesTheWritersEscapes) {
  // As the server writes a value: "\\" for a backslash, "\'" for a quote, all else literal.
  struct Case {
    const char* reply;
    std::optional<std::string> value;
  } cases[] = {
      {"{ error: 'no such file: /tmp/it\\'s gone.db' }", "no such file: /tmp/it's gone.db"},
      {"{ error: 'a\\\\b' }", "a\\b"},
      {"{ error: 'a\\\\\\'' }", "a\\'"},
      {"{ error: '\\'' }", "'"},
      {"{ error: 'C:\\temp\\x' }", "C:\\temp\\x"},  // a lone backslash is itself
      {"{ error: 'ends in \\\\' }", "ends in \\"},
      {"{ error: 'open \\' }", std::nullopt},  // the escaped quote does not close it
      {"{ error: 'it\\'s', id: 'c1' }", "it's"},
  };
  for (const auto& c : cases) EXPECT_EQ(replyValue(c.reply, "error"), c.value) << c.reply;
  // A value the request's own escaping wrote comes back as it was.
  for (const char* path : {"/tmp/it's.db", "/tmp/a\\b.db", "a\\'", "\\\\''"}) {
    std::string body = openFileBody(path);
    EXPECT_EQ(replyValue(body, "path"), path) << body;
  }
}

TEST(ReplyValue, ALongValueIsReadWhole) {
  // A pattern engine that recurses per character would overflow the stack here.
  const std::string reason(1 << 20, 'x');
  EXPECT_EQ(replyValue("{ error: '" + reason + "' }", "error"), reason);
  EXPECT_EQ(replyValue(std::string(1 << 20, ' ') + "id :\n 'c1'", "id"), "c1");
}

// A "%" is encoded like any other character, so a path that is already encoded would be encoded
// twice. "/" stays, which keeps the path's segments, while "?", "#" and ";" do not. Bytes beyond
// ASCII are encoded one by one with capital hex digits.
TEST(PercentEncodePath, EscapesOutsideThePathSet) {
  EXPECT_EQ(percentEncodePath("c1"), "c1");
  EXPECT_EQ(percentEncodePath("a b?c#d%e;f"), "a%20b%3Fc%23d%25e%3Bf");
  EXPECT_EQ(percentEncodePath("x/y!$&'()*+,-.:=@_~"), "x/y!$&'()*+,-.:=@_~");
  EXPECT_EQ(percentEncodePath("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace plovex
