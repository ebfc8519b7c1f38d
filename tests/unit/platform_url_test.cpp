/*
 * Checks which texts are accepted as absolute URLs, into which parts they are split, and how a
 * file path becomes a file URL. A table drives the parsing test: every row is parsed, and accepted
 * rows are compared part by part and then as a whole.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/url.h"

namespace plovex {
namespace {

// The defaults let a rejected row give only its text and false. An optional part tells absent from
// empty: "/c/abc?" has an empty query, "/c/abc" has none.
struct UrlCase {
  const char* text;
  bool parses;
  std::string scheme = "";
  std::optional<std::string> host = std::nullopt;
  std::optional<int> port = std::nullopt;
  std::string path = "";
  std::optional<std::string> query = std::nullopt;
  std::optional<std::string> fragment = std::nullopt;
};

TEST(UrlTest, ParsesAbsoluteUrlsAndRejectsMalformedCandidates) {
  // The rows fix how paths are treated: "/c/abc/" loses its final slash while "/" keeps it, and
  // "%20" is decoded in the path but not in the query. "%00" stays escaped, so no zero byte enters
  // the path.
  const UrlCase cases[] = {
      {"http://127.0.0.1:4810", true, "http", "127.0.0.1", 4810, ""},
      {"http://127.0.0.1:4810/", true, "http", "127.0.0.1", 4810, "/"},
      {"http://127.0.0.1:4810/c/abc/?tab=2#x", true, "http", "127.0.0.1", 4810, "/c/abc", "tab=2",
       "x"},
      {"http://127.0.0.1:4810/c/abc?", true, "http", "127.0.0.1", 4810, "/c/abc", ""},
      {"http://localhost:4810?x=1", true, "http", "localhost", 4810, "", "x=1"},
      {"http://127.0.0.1:4810/a%20b/c?q=%20&r=%26", true, "http", "127.0.0.1", 4810, "/a b/c",
       "q=%20&r=%26"},
      {"http://127.0.0.1:4810/odd%00", true, "http", "127.0.0.1", 4810, "/odd%00"},
      {"https://example.org/x", true, "https", "example.org", std::nullopt, "/x"},
      {"about:blank", true, "about", std::nullopt, std::nullopt, "blank"},
      {"file:///tmp/a%20b.db", true, "file", std::nullopt, std::nullopt, "/tmp/a b.db"},
      {"http://127.0.0.1:48 10", false},
      {"http://127.0.0.1:4810\x1b[0m", false},
      {"http://127.0.0.1:4810\t", false},
      {"http://127.0.0.1:4810/\xc3\xa9", false},
      {"http://localhost:abc", false},
      {"http://127.0.0.1:4810]", false},
      {"http://127.0.0.1:4810/%zz", false},
      {"/c/abc", false},
      {"127.0.0.1:4810", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    // A rejected row has no parts to compare.
    if (!url) continue;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    // The original text is kept unchanged, even where path() has decoded it or dropped a slash.
    EXPECT_EQ(url->absoluteString(), c.text);
  }
}

TEST(UrlTest, FileUrlFromAPathEscapesWhatItMust) {
  Url url = Url::fromFilePath("/tmp/my db/caf\xc3\xa9#1.sqlite");
  EXPECT_TRUE(url.isFileUrl());
  // The two UTF-8 bytes C3 A9 are escaped one by one, and "#" becomes %23 because it would
  // otherwise begin a fragment.
  EXPECT_EQ(url.absoluteString(), "file:///tmp/my%20db/caf%C3%A9%231.sqlite");
  EXPECT_EQ(url.path(), "/tmp/my db/caf\xc3\xa9#1.sqlite");
}

}  // namespace
}  // namespace plovex
