/*
 * Tests the text side of the pages: reducing an address to the part worth keeping, joining such a
 * part to a base address, and building the HTML of the status page. The address tests parse real
 * URLs, so they also rest on how Url splits and prints them.
 */
#include <gtest/gtest.h>

#include "pages/address.h"
#include "pages/status_page.h"

namespace plovex {
namespace {

Url url(const char* text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Scheme, user, host, port and fragment are dropped, and an address that is absent or not a web
// page gives "/". The path comes back decoded and without its trailing slash, while the query
// keeps its escapes: "my%20db/" turns into "my db", but "q=%20" stays. An empty query loses its
// "?".
TEST(PathAndQuery, KeepsWhatSurvivesARestart) {
  struct Case {
    std::optional<const char*> address;
    const char* expected;
  } cases[] = {
      {std::nullopt, "/"},
      {"about:blank", "/"},
      {"file:///tmp/a.db", "/"},
      {"http://127.0.0.1:4810", "/"},
      {"http://127.0.0.1:4810/c/abc?tab=2#x", "/c/abc?tab=2"},
      {"http://127.0.0.1:4810/c/abc?", "/c/abc"},
      {"http://127.0.0.1:4810?x=1", "/?x=1"},
      {"http://127.0.0.1:4810/c/my%20db/", "/c/my db"},
      {"https://u:p@example.com/a/b?q=%20", "/a/b?q=%20"},
  };
  for (const auto& c : cases) {
    std::optional<Url> address;
    if (c.address) {
      address = Url::parse(*c.address);
      // An address that failed to parse would look like an absent one and give "/", so the rows
      // expecting "/" would pass for the wrong reason.
      ASSERT_TRUE(address) << *c.address;
    }
    EXPECT_EQ(pathAndQuery(address), c.expected) << c.address.value_or("(absent)");
  }
}

// At most one slash is dropped at the joint, so a base ending in "//" still keeps one of its own.
// This is joining, not the resolving of a relative link: "/base" plus "/c" is "/base/c", where
// resolving would give "/c".
TEST(UrlWithPath, JoinsBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:4810/", "c/abc", "http://127.0.0.1:4810/c/abc"},
      {"http://127.0.0.1:4810/", "/c/abc", "http://127.0.0.1:4810/c/abc"},
      {"http://127.0.0.1:4810/", "", "http://127.0.0.1:4810/"},
      {"http://127.0.0.1:4810", "/c/abc?tab=2", "http://127.0.0.1:4810/c/abc?tab=2"},
      {"http://127.0.0.1:4810//", "/c", "http://127.0.0.1:4810//c"},
      {"http://127.0.0.1:4810/base", "/c", "http://127.0.0.1:4810/base/c"},
      // The joined text does not parse (a space): the base itself.
      {"http://127.0.0.1:4810/", "/a b", "http://127.0.0.1:4810/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlWithPath(url(c.base), c.path).absoluteString(), c.expected)
        << c.base << " + " << c.path;
  }
}

// With "<" first, the ampersand of the new "&lt;" would be escaped again into "&amp;lt;". Text
// that already looks escaped is escaped once more, so it shows on the page as it was written. ">"
// and quotes stay.
TEST(EscapeHtml, ReplacesAmpersandFirstThenLessThan) {
  EXPECT_EQ(escapeHtml("a<b && c>d"), "a&lt;b &amp;&amp; c>d");
  EXPECT_EQ(escapeHtml("&lt;"), "&amp;lt;");
  EXPECT_EQ(escapeHtml("\"quoted\" 'single'"), "\"quoted\" 'single'");
  EXPECT_EQ(escapeHtml("<script>alert(1)</script>"), "&lt;script>alert(1)&lt;/script>");
}

TEST(StatusPage, WrapsTheBodyInTheFixedFrame) {
  const std::string head =
      "<html><body style='background:#f7f7f8;color:#141518;font:13px "
      "-apple-system,ui-monospace,monospace;padding:2em;line-height:1.5'>";
  // Catches a slip in the expected text itself, which is pieced together from two literals.
  EXPECT_EQ(head.size(), 128u);
  EXPECT_EQ(statusPage(""), head + "</body></html>");
  // The body goes in as markup, unescaped, so plain text has to pass through escapeHtml()
  // beforehand.
  EXPECT_EQ(statusPage("<pre>x</pre>"), head + "<pre>x</pre></body></html>");
  EXPECT_EQ(std::string(kStartingMessage), "Plovex is starting\xE2\x80\xA6");
  EXPECT_EQ(std::string(kRestartingMessage),
            "Local Plovex server stopped \xE2\x80\x94 restarting\xE2\x80\xA6");
}

}  // namespace
}  // namespace plovex
