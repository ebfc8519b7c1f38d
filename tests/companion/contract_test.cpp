// The server's contract with the desktop app: announcement, server.ason, health, open-file,
// one server per data folder, clean stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "companion/ason.h"
#include "support.h"

namespace plovex::test {
namespace {

// Starts real server processes and checks what a program launching them can rely on: the announced
// address, the server.ason file that repeats it, exit statuses, and the replies of the open-file
// request. The lifetime tests send signals and then wait for the process before looking at its
// files, so the result doesn't depend on timing. The open-file tests send and read ASON text and
// compare status, error text and ids. The last test stops a server while a client that doesn't
// read holds up an export.
TEST(ServeContract, AnnouncesItsAddressKeepsItInServerAsonAndRemovesItAtSigterm) {
  TempDir tmp;
  const std::string data = tmp / "nested/data";
  Server server(data);
  EXPECT_TRUE(server.address().rfind("http://127.0.0.1:", 0) == 0) << server.address();
  EXPECT_GT(server.port(), 0);

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string ason = readFile(data + "/server.ason");
  // The quotes are part of the search, so the address must be the whole value and not just the
  // start of a longer one.
  EXPECT_NE(ason.find("'" + server.address() + "'"), std::string::npos) << ason;

  auto c = server.client();
  const auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(), 0);
  // Checked after the exit, when the server can no longer be in the middle of removing the file.
  EXPECT_NE(::access((data + "/server.ason").c_str(), F_OK), 0);
}

TEST(ServeContract, SigintAlsoEndsItWithStatusZero) {
  TempDir tmp;
  Server server(tmp / "data");
  server.process().signal(SIGINT);
  EXPECT_EQ(server.process().wait(), 0);
}

TEST(ServeContract, ASecondServeForTheSameFolderPointsToTheFirstAndExitsZero) {
  TempDir tmp;
  Server first(tmp / "data");
  // Run as a plain Child because this process is meant to print the first server's address and
  // end, not to serve.
  Child second({kServerBinary, "serve", "--data", tmp / "data"});
  EXPECT_EQ(second.readLine(), first.address());
  EXPECT_EQ(second.wait(), 0);
  // The first server must still answer after the second has come and gone.
  auto c = first.client();
  const auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(ServeContract, AServerForAnotherFolderRunsBesideIt) {
  TempDir tmp;
  Server a(tmp / "a");
  Server b(tmp / "b");
  EXPECT_NE(a.address(), b.address());
}

TEST(ServeContract, AStaleServerAsonFromACrashIsReplaced) {
  TempDir tmp;
  const std::string data = tmp / "data";
  {
    Server crashed(data);
    // SIGKILL can't be caught, so the server has no chance to remove server.ason. Waiting makes
    // sure it is dead before the next one starts on the same folder.
    crashed.process().signal(SIGKILL);
    crashed.process().wait();
  }
  // Without the leftover file the rest of the test would prove nothing.
  ASSERT_EQ(::access((data + "/server.ason").c_str(), F_OK), 0);
  Server next(data);
  EXPECT_NE(readFile(data + "/server.ason").find(next.address()), std::string::npos);
}

// One request and its expected reply; reason is a part of the error text and stays empty for
// status 200.
struct OpenCase {
  const char* name;
  std::string body;
  int status;
  std::string reason;  // in the error text
};

TEST(OpenFile, AnswersAnIdOrAClearReason) {
  TempDir tmp;
  // The blank, the apostrophe and the backslash make the path depend on correct escaping in the
  // quoted ASON string.
  const std::string db = tmp / "it's a \\ db.sqlite";
  execSql(db, "CREATE TABLE t (x)");
  writeFile(tmp / "empty.db", "");
  writeFile(tmp / "text.db", "SQLite format 2 but not really, just text");
  writeFile(tmp / "short.db", "SQLite");
  // The length is given because the literal contains a zero byte, where a plain conversion would
  // stop: 15 characters and the zero make the 16 byte header.
  std::string header("SQLite format 3\0", 16);
  writeFile(tmp / "garbage.db", header + std::string(200, 'x'));
  Server server(tmp / "data");
  auto c = server.client();

  // A body that can't be parsed, lacks the path or gives a relative one answers 400, a missing
  // file 404, and something that exists but isn't a database 422.
  const std::vector<OpenCase> cases = {
      {"escaped path", writeAson({{"path", db}}), 200, ""},
      {"missing file", writeAson({{"path", tmp / "it's gone.db"}}), 404,
       "no such file: " + tmp / "it's gone.db"},
      {"empty file, an empty database", writeAson({{"path", tmp / "empty.db"}}), 200, ""},
      {"text file", writeAson({{"path", tmp / "text.db"}}), 422, "not a SQLite database"},
      {"short file", writeAson({{"path", tmp / "short.db"}}), 422, "not a SQLite database"},
      {"header then garbage", writeAson({{"path", tmp / "garbage.db"}}), 422,
       "not a SQLite database"},
      {"folder", writeAson({{"path", tmp.path()}}), 422,
       "not a SQLite database (a folder): " + tmp.path()},
      {"relative path", "{ path: 'x.db' }", 400, "absolute"},
      {"json instead", "{\"path\": \"/x.db\"}", 400, "malformed request body"},
      {"unterminated", "{ path: '/x.db }", 400, "malformed request body"},
      {"no path key", "{ file: '/x.db' }", 400, "malformed request body"},
      {"trailing text", "{ path: '/x.db' } extra", 400, "malformed request body"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto res = c.Post("/api/connections/open-file", k.body, "text/plain; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    // Errors must be valid ASON too, so the reply is parsed before its status decides which field
    // to expect.
    const AsonParse reply = parseAson(res->body);
    ASSERT_EQ(reply.error, "") << res->body;
    if (k.status == 200) {
      ASSERT_TRUE(reply.fields.count("id")) << res->body;
      EXPECT_FALSE(reply.fields.at("id").empty());
    } else {
      ASSERT_TRUE(reply.fields.count("error")) << res->body;
      EXPECT_NE(reply.fields.at("error").find(k.reason), std::string::npos) << res->body;
    }
  }
}

TEST(OpenFile, AnUnreadableFileIsPermissionDenied) {
  const auto user = unprivileged();
  // Root could read the file even with mode 0, so the server has to run as another user.
  if (!user) GTEST_SKIP() << "cannot run the server without root's rights";
  TempDir tmp;
  const std::string db = tmp / "locked.db";
  execSql(db, "CREATE TABLE t (x)");
  ::chmod(db.c_str(), 0);
  shareWithUnprivileged(tmp.path(), tmp / "data");
  Server server(tmp / "data", {}, user->prefix);
  auto c = server.client();
  const auto res =
      c.Post("/api/connections/open-file", writeAson({{"path", db}}), "text/plain; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(parseAson(res->body).fields["error"], "permission denied: " + db) << res->body;
}

// The id belongs to the file and not to the spelling of its path: a symbolic link and a path with
// /./ in it both give the id of a.db.
TEST(OpenFile, IdsAreStableForAFileThroughLinksAndAcrossRestarts) {
  TempDir tmp;
  const std::string a = tmp / "a.db", b = tmp / "b.db";
  execSql(a, "CREATE TABLE t (x)");
  execSql(b, "CREATE TABLE t (x)");
  ASSERT_EQ(::symlink(a.c_str(), (tmp / "link.db").c_str()), 0);
  std::string idA, idB;
  {
    Server server(tmp / "data");
    idA = server.open(a);
    idB = server.open(b);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(server.open(a), idA);
    EXPECT_EQ(server.open(tmp / "link.db"), idA);
    EXPECT_EQ(server.open(tmp.path() + "/./a.db"), idA);
    // The first server must have ended before the next one starts, or the folder would still be
    // taken.
    server.process().signal(SIGTERM);
    ASSERT_EQ(server.process().wait(), 0);
  }
  Server again(tmp / "data");
  // Opened in the reverse order of the first run, so an id that depended on the order of opening
  // would show up here. It also makes a.db the most recent, which the list check below needs.
  EXPECT_EQ(again.open(b), idB);
  EXPECT_EQ(again.open(a), idA);
  // The connection list survived too, most recent first.
  auto c = again.client();
  const auto list = c.Get("/api/connections");
  ASSERT_TRUE(list);
  EXPECT_LT(list->body.find(idA), list->body.find(idB)) << list->body;
  const auto page = c.Get(("/api/connections/" + idB).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(OpenFile, ABodyOverTheLimitIsRefused) {
  TempDir tmp;
  Server server(tmp / "data");
  auto c = server.client();
  const auto res =
      c.Post("/api/connections/open-file", "{ path: '/" + std::string(2 << 20, 'a') + "' }",
             "text/plain; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // Refusing the body must not harm the server for later requests.
  const auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace plovex::test

namespace plovex::test {
namespace {

// A client that asks for a large export with a tiny receive buffer and then stops reading, until
// the server has a backlog it cannot send: its worker is then blocked writing.
int stalledExport(int port, const std::string& id) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The buffer is set before connecting, because TCP settles its window scaling during the
  // handshake.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The port on this side tells this connection apart from others to the server when its queues
  // are looked up.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string request =
      "GET /api/connections/" + id +
      "/export?object=t&format=json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  // More than 100000 unsent bytes show that the server is held up; if that never happens the
  // result is -1.
  if (!waitUntil([&] { return serverQueues(port, ntohs(local.sin_port)).sending > 100000; })) return -1;
  // The caller owns the socket and must keep it open, since closing it would end the stall.
  return fd;
}

TEST(ServeContract, SigtermEndsItPromptlyEvenWhileAClientStallsAnExport) {
  TempDir tmp;
  const std::string db = tmp / "big.db";
  // Each row carries 60 digits, so 300000 rows give at least 18 MB of text, far more than the
  // small receive buffer takes.
  execSql(db, R"sql(CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
    INSERT INTO t SELECT i, printf('%.60d', i) FROM n;)sql");
  Server server(tmp / "data");
  const int fd = stalledExport(server.port(), server.open(db));
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  server.process().signal(SIGTERM);
  // The wait allows more than the 4.5 seconds demanded below, so a slow stop is still measured
  // rather than cut off.
  EXPECT_EQ(server.process().wait(std::chrono::seconds(8)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // Even this stop has to be a clean one that removes the file.
  EXPECT_NE(::access((tmp / "data/server.ason").c_str(), F_OK), 0);
  ::close(fd);
}

}  // namespace
}  // namespace plovex::test
