// Requests from other sites and other host names are refused; static files stay in their folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "companion/ason.h"
#include "support.h"

namespace plovex::test {
namespace {

// Sends a real server requests with varied headers and paths and checks which are answered and
// which are refused. HeaderCase is one row of the first test's table: the method picks the
// endpoint, the headers play the sender, and status is the expected answer. The next two tests
// have tables of their own, for reads that start work and for headers sent twice. The last two
// point PLOVEX_ASSETS_DIR at a prepared folder and check what the server hands out. Each test
// starts its own server, so no server state passes between them.
struct HeaderCase {
  const char* name;
  const char* method;
  httplib::Headers headers;  // Host is filled in per server when "{own}" is given
  int status;
};

TEST(Security, ForeignHostsOriginsAndSitesAreRefusedNativeClientsAllowed) {
  TempDir tmp;
  const std::string db = tmp / "s.db";
  execSql(db, "CREATE TABLE t (x)");
  Server server(tmp / "data");
  const std::string own = "127.0.0.1:" + std::to_string(server.port());
  // A browser's notion of a site ignores the port, so a page on the next port counts as same-site
  // though its origin differs.
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(server.port() + 1);
  const std::vector<HeaderCase> cases = {
      {"native client", "POST", {}, 200},
      {"own origin", "POST", {{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"localhost origin",
       "POST",
       {{"Origin", "http://localhost:" + std::to_string(server.port())}},
       200},
      {"user typed it", "POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"foreign host", "GET", {{"Host", "evil.example:" + std::to_string(server.port())}}, 403},
      {"foreign host POST", "POST", {{"Host", "evil.example"}}, 403},
      {"own host other port", "GET", {{"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", {{"Origin", "null"}}, 403},
      {"same site other port",
       "POST",
       {{"Origin", otherPort}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"same-site without origin", "POST", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign origin on a GET", "GET", {{"Origin", "http://evil.example"}}, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = server.client();
    // A GET goes to the health check, which answers 200 even to a foreign Origin but not to a
    // foreign Host. A POST opens the database, which exists so that the allowed rows can reach
    // 200.
    httplib::Result res = std::string(k.method) == "GET"
                              ? c.Get("/api/health", k.headers)
                              : c.Post("/api/connections/open-file", k.headers,
                                       writeAson({{"path", db}}), "text/plain; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    if (k.status == 403) {
      EXPECT_NE(res->body.find("forbidden"), std::string::npos);
    }
  }
}

// A page elsewhere can make the browser send GETs (links, images, scripts) that start work, such
// as an export; they are refused like writes. The app's own page and native clients are not.
TEST(Security, ApiReadsFromOtherSitesAreRefusedOwnPageAndNativeClientsAllowed) {
  TempDir tmp;
  const std::string db = tmp / "s.db";
  execSql(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string exportPath = "/api/connections/" + id + "/export?object=t&format=csv";
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The two refused Referer rows that start with our own address are near misses for a check by
  // string prefix. With port 5123, appending 0 names port 51230, and appending .evil.example makes
  // a foreign text; both begin with own, yet neither is our page.
  const std::vector<Case> cases = {
      {"native client", "/api/connections", {}, 200},
      {"own page", "/api/connections", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", own + "/"}},
       200},
      {"own origin", exportPath, {{"Origin", own}}, 200},
      {"own page deep link referer", exportPath, {{"Referer", own + "/c/" + id + "?object=t"}}, 200},
      {"typed in the address bar", exportPath, {{"Sec-Fetch-Site", "none"}}, 200},
      {"cross-site export link", exportPath, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site image", exportPath, {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"foreign origin", "/api/connections", {{"Origin", "http://evil.example"}}, 403},
      {"foreign referer", exportPath, {{"Referer", "http://evil.example/page"}}, 403},
      {"referer of another port", exportPath, {{"Referer", own + "0/"}}, 403},
      {"referer with our host as a prefix", exportPath,
       {{"Referer", "http://127.0.0.1:" + std::to_string(server.port()) + ".evil.example/"}}, 403},
      // The health check starts nothing and tells nothing; pages may be linked to from anywhere.
      {"health from another site", "/api/health", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"page from another site", "/c/" + id, {{"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = server.client();
    const auto res = c.Get(k.path.c_str(), k.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    if (k.status == 403) {
      EXPECT_NE(res->body.find("forbidden"), std::string::npos);
    }
  }
}

// A header the screen reads is taken only when it comes once: of two, the one read might not be
// the one another reader of the request sees.
TEST(Security, ARepeatedHeaderOfTheScreenIsRefusedWhateverItsValues) {
  TempDir tmp;
  Server server(tmp / "data");
  const int port = server.port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string lines;  // after the request's own Host line
    const char* status;
  };
  // The first row shows that the three headers pass when each comes once, so the 400s below come
  // from the repetition. Lower-case host and upper-case REFERER check that names match in either
  // case, and the repeated equal Host that the same value twice is still refused.
  const std::vector<Case> cases = {
      {"each once",
       "Origin: " + own + "\r\nReferer: " + own + "/\r\nSec-Fetch-Site: same-origin\r\n",
       "HTTP/1.1 200"},
      {"a second Host", "Host: evil.example\r\n", "HTTP/1.1 400"},
      {"the same Host again", "host: 127.0.0.1:" + std::to_string(port) + "\r\n", "HTTP/1.1 400"},
      {"two Origins", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 400"},
      {"two Referers", "Referer: " + own + "/\r\nREFERER: http://evil.example/\r\n",
       "HTTP/1.1 400"},
      {"two Sec-Fetch-Site", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c(port);
    c.send(requestHead("GET", "/api/connections", port, k.lines));
    const std::string reply = c.readReply();
    // Twelve characters cover the version and the code, 8 + 1 + 3, and leave out the reason
    // phrase.
    EXPECT_EQ(reply.substr(0, 12), k.status) << reply;
  }
}

TEST(Security, StaticFilesComeOnlyFromTheAssetFolder) {
  TempDir tmp;
  // The server is given Resources but serves from its web folder. secret.txt lies one level above
  // web and outside.txt two, so a path that climbs has something to find.
  const std::string resources = tmp / "Resources";
  ::mkdir(resources.c_str(), 0700);
  ::mkdir((resources + "/web").c_str(), 0700);
  writeFile(resources + "/web/index.html", "<!doctype html><title>ui</title>");
  writeFile(resources + "/web/app.js", "export const x = 1;\n");
  writeFile(resources + "/secret.txt", "top secret");
  writeFile(tmp / "outside.txt", "outside");
  // The link's name lies inside web and only its target outside, so checking the request path
  // alone would let it through. The link must exist, or its case below would pass for want of a
  // file.
  ASSERT_EQ(::symlink((tmp / "outside.txt").c_str(), (resources + "/web/link.txt").c_str()), 0);
  Server server(tmp / "data", {"PLOVEX_ASSETS_DIR=" + resources});
  auto c = server.client();

  const auto js = c.Get("/assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->body, "export const x = 1;\n");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // Paths under /c/ have no file of their own and get index.html; no-cache makes the browser ask
  // again before it uses a stored copy.
  for (const char* path : {"/", "/c/abc123", "/c/abc123?object=t&tab=console"}) {
    SCOPED_TRACE(path);
    const auto page = c.Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<!doctype html><title>ui</title>");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  }
  // The dots and the slash come plain and percent-encoded, since a check made before decoding
  // would miss the encoded ones. The status is left open; what counts is that neither file's text
  // appears.
  for (const char* path :
       {"/assets/../secret.txt", "/assets/%2e%2e/secret.txt", "/assets/..%2fsecret.txt",
        "/assets/link.txt", "/assets/nope.js", "/assets//etc/passwd"}) {
    SCOPED_TRACE(path);
    const auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("secret"), 0u);
    EXPECT_EQ(res->body.find("top secret"), std::string::npos);
    EXPECT_EQ(res->body.find("outside"), std::string::npos);
  }
  const auto api = c.Get("/api/nope");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
}

TEST(Security, ThePlaceholderPageEscapesFileNames) {
  TempDir tmp;
  // A file name cannot contain a slash, so the closing tag has a backslash; the opening tag is the
  // one checked below.
  const std::string db = tmp / "<script>alert(1)<\\script>.db";
  execSql(db, "CREATE TABLE t (x)");
  // A UI folder without index.html: the server answers its own page listing the connections.
  ::mkdir((tmp / "Resources").c_str(), 0700);
  ::mkdir((tmp / "Resources/web").c_str(), 0700);
  Server server(tmp / "data", {"PLOVEX_ASSETS_DIR=" + (tmp / "Resources")});
  server.open(db);
  auto c = server.client();
  const auto page = c.Get("/");
  ASSERT_TRUE(page);
  // Must come first: on another page the missing tag would prove nothing.
  ASSERT_NE(page->body.find("without its web interface"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  // The escaped name has to be there, since a page that left the name out would pass the line
  // above.
  EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace plovex::test
