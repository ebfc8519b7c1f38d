// New databases: an empty SQLite file made at the path asked for and opened, never over a file
// that is there, with the path checked as open-file checks one; and an empty file opens as an
// empty database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Asks a running server to create a database file and gives back the HTTP status with the parsed
// reply, or status 0 when no response came. The tests use it to make a database and then to try
// paths that must be refused, checking the files on disk as well as the replies. The suggested
// name for a new file is read from the same address with GET, and it follows the folder of the
// file opened last. The permission case runs the server as an unprivileged user and needs a
// machine where that is possible.
std::pair<int, json> create(httplib::Client& c, const json& body) {
  const auto res = c.Post("/api/connections/new-file", body.dump(), "application/json");
  EXPECT_TRUE(res);
  if (!res) return {0, json()};
  return {res->status, json::parse(res->body, nullptr, false)};
}

TEST(NewDatabase, IsMadeEmptyOpenedAndUsableAndNothingIsOverwritten) {
  TempDir tmp;
  Server server(tmp / "data");
  auto c = server.client();
  const std::string path = tmp / "fresh.db";
  const auto [status, reply] = create(c, {{"path", path}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["path"], path);
  // A real SQLite file, with its header, that sqlite3 reads as an empty database.
  EXPECT_EQ(readFile(path).substr(0, 16), std::string("SQLite format 3\0", 16));
  // The separate sqlite3 program reads the file here and below, so the checks do not rest on the
  // server's own view of it.
  EXPECT_EQ(runShell("sqlite3 '" + path + "' 'SELECT count(*) FROM sqlite_schema'"), "0\n");
  const std::string id = reply["id"];
  // The raw string needs its own delimiter because the SQL ends in a parenthesis followed by a
  // quote, which would close a plain one.
  const auto query = c.Post(("/api/connections/" + id + "/query").c_str(),
                            R"j({"sql":"CREATE TABLE t (x); INSERT INTO t VALUES (1)"})j", "application/json");
  ASSERT_TRUE(query && query->status == 200);
  EXPECT_EQ(runShell("sqlite3 '" + path + "' 'SELECT x FROM t'"), "1\n");
  EXPECT_EQ(json::parse(c.Get("/api/connections")->body)["connections"][0]["path"], path);

  writeFile(tmp / "kept.txt", "not to be lost");
  // A write that followed this link would land in kept.txt, whose text is checked again after the
  // refusals.
  ASSERT_EQ(::symlink((tmp / "kept.txt").c_str(), (tmp / "link.db").c_str()), 0);
  // The reason need only appear somewhere in the error text. The path with a NUL is given its
  // length, 11, because a plain literal would end at the NUL after six characters.
  struct Case {
    const char* name;
    json body;
    int status;
    std::string reason;
  } cases[] = {
      {"a database there", {{"path", path}}, 409, "exists already (it is never overwritten): " + path},
      {"another file there", {{"path", tmp / "kept.txt"}}, 409, "exists already"},
      {"a link there", {{"path", tmp / "link.db"}}, 409, "exists already"},
      {"a folder there", {{"path", tmp.path()}}, 409, "exists already"},
      {"no such folder", {{"path", tmp / "missing/new.db"}}, 404, "no such folder: " + tmp / "missing/new.db"},
      {"relative", {{"path", "new.db"}}, 400, "the path must be absolute"},
      {"a NUL byte", {{"path", std::string("/tmp/a\0b.db", 11)}}, 400, "NUL byte"},
      {"not a string", {{"path", 7}}, 400, "expected a JSON body"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [s, r] = create(c, k.body);
    EXPECT_EQ(s, k.status) << r.dump();
    // A reply without an error field counts as empty text, so it fails the check instead of
    // throwing.
    EXPECT_NE(r.value("error", "").find(k.reason), std::string::npos) << r.dump();
  }
  EXPECT_EQ(readFile(tmp / "kept.txt"), "not to be lost");
  // The row inserted earlier must outlive the attempt to create a database at the same path.
  EXPECT_EQ(runShell("sqlite3 '" + path + "' 'SELECT x FROM t'"), "1\n");
}

TEST(NewDatabase, TheOfferIsAFreeNameBesideTheLastFileOpened) {
  TempDir tmp;
  // HOME is set to the temporary folder so that the first offer is predictable.
  Server server(tmp / "data", {"HOME=" + tmp.path()});
  auto c = server.client();
  auto offer = [&] { return json::parse(c.Get("/api/connections/new-file")->body); };
  EXPECT_EQ(offer()["path"], tmp / "untitled.db") << "the home folder, with nothing opened yet";
  const std::string folder = tmp / "work";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  execSql(folder + "/a.db", "CREATE TABLE t (x)");
  server.open(folder + "/a.db");
  EXPECT_EQ(offer()["folder"], folder);
  EXPECT_EQ(offer()["path"], folder + "/untitled.db");
  writeFile(folder + "/untitled.db", "");
  // An empty file opens as an empty database, as sqlite3 opens it.
  EXPECT_FALSE(server.open(folder + "/untitled.db").empty());
  // Opening the empty file leaves the folder the same but takes the first name, so the offer moves
  // on to a numbered one.
  EXPECT_EQ(offer()["path"], folder + "/untitled-2.db");
}

TEST(NewDatabase, AFolderThatMayNotBeWrittenIsPermissionDenied) {
  const auto user = unprivileged();
  if (!user) GTEST_SKIP() << "cannot run the server without root's rights";
  TempDir tmp;
  const std::string closed = tmp / "closed";
  // Mode 0555 lets the folder be listed and entered but not written to. Root would pass over these
  // bits, which is why the server is started through the unprivileged prefix.
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  shareWithUnprivileged(tmp.path(), tmp / "data");
  Server server(tmp / "data", {}, user->prefix);
  auto c = server.client();
  const auto [status, reply] = create(c, {{"path", closed + "/new.db"}});
  EXPECT_EQ(status, 403) << reply.dump();
  EXPECT_EQ(reply["error"], "permission denied: " + closed + "/new.db");
}

}  // namespace
}  // namespace plovex::test
