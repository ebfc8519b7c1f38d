// A database on a file system that is really full (a small tmpfs filled to the last block): every
// write answers 507 with one message, whichever way it writes, and leaves the file as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// What the table holds, read from the file itself.
std::string contentOf(const std::string& db) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // quote() keeps the types apart and the schema names follow the rows, so the start state reads
  // 1='a' 2=X'00FF' 3=3 t. A table or index left behind by a failed create changes this string
  // just as a changed cell does.
  sqlite3_prepare_v2(h, "SELECT group_concat(id || '=' || quote(v), ' ') || ' ' || "
                        "(SELECT group_concat(name) FROM sqlite_schema) FROM t", -1, &s, nullptr);
  // Stays when the open, the prepare or the step fails, and also for an empty table, where
  // group_concat gives NULL.
  std::string out = "unreadable";
  if (s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one. Both
  // calls accept null.
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// The parameter is the journal mode, so the test body runs once with a rollback journal and once
// with a write-ahead log.
class DiskFull : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the body can use server_ without
    // checking it for null.
    if (!disk_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // WAL mode is stored in the file itself, so it still holds when the server opens the database
    // later.
    execSql(db_, std::string("PRAGMA journal_mode = ") + GetParam() + ";"
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, v);"
                 "INSERT INTO t (v) VALUES ('a'), (x'00ff'), (3);");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
    before_ = contentOf(db_);
    // Filling comes last: the table, the server's connection and the first reading need a disk
    // that still has room. The server's own data directory lies outside the small disk.
    disk_.fill();
  }

  std::string target(const std::string& path) const { return "/api/connections/" + id_ + path; }

  // Order matters: disk_ and db_ are built from tmp_, and destruction runs backwards, so the
  // server goes before the disk and the directory its database lies in.
  TempDir tmp_;
  TinyFilesystem disk_{tmp_ / "disk"};
  std::string db_ = tmp_ / "disk/full.db";
  std::unique_ptr<Server> server_;
  std::string id_;
  std::string before_;
};

TEST_P(DiskFull, EveryWriteAnswers507WithOneMessageAndChangesNothing) {
  const json full = {{"error", kDiskFullMessage}};
  const std::string big(256 * 1024, 'y');  // more than the disk holds in all
  struct Case {
    const char* name;
    std::string path;
    json body;
  };
  const Case cases[] = {
      {"edit a cell", "/edit/cell", {{"object", "t"}, {"key", {1}}, {"column", "v"}, {"value", big}, {"seen", "a"}}},
      {"insert a row", "/edit/insert", {{"object", "t"}, {"values", {{"v", big}}}}},
      {"create a table", "/structure",
       {{"action", "createTable"}, {"table", "u"}, {"columns", {{{"name", "x"}}}}, {"run", true}}},
      {"create an index", "/structure",
       {{"action", "createIndex"}, {"table", "t"}, {"name", "by_v"}, {"columns", {"v"}}, {"run", true}}},
  };
  auto c = server_->client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto res = c.Post(target(k.path), k.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 507) << res->body.substr(0, 300);
    // The whole object is compared, so a reply with an extra field, such as a raw SQLite message,
    // fails too.
    EXPECT_EQ(json::parse(res->body), full);
  }

  // Uploads: a BLOB small enough to be read whole, one written in place as it comes, an import.
  const std::string uploads[] = {
      target("/edit/blob?object=t&key=%5B3%5D&column=v&seen=3"),
      target("/edit/blob?object=t&key=%5B3%5D&column=v&seen=3"),
      target("/import?table=imported&mode=create"),
  };
  // Matched to uploads by index. The first two name the same cell with seen=3, which suits the
  // second only because the first was refused and left the 3 in place.
  const std::string bodies[] = {"small", big, "n,s\n" + std::string(50000, '1') + ",x\n"};
  for (size_t i = 0; i < std::size(uploads); ++i) {
    SCOPED_TRACE(uploads[i]);
    RawConnection raw(server_->port());
    const char* type = i < 2 ? "application/octet-stream" : "text/csv";
    raw.send(requestHead("POST", uploads[i], server_->port(),
                         std::string("Content-Type: ") + type + "\r\nContent-Length: " +
                             std::to_string(bodies[i].size()) + "\r\n") +
             bodies[i]);
    const std::string reply = raw.readReply();
    // Twelve characters are exactly the protocol, a space and the three-digit status.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 507") << reply.substr(0, 300);
    EXPECT_NE(reply.find(json(full).dump()), std::string::npos) << reply.substr(0, 300);
  }

  // The console's statements answer in their results, with the same message.
  const auto res = c.Post(target("/query"),
                          json{{"sql", "INSERT INTO t (v) VALUES (randomblob(200000))"}}.dump(),
                          "application/json");
  ASSERT_TRUE(res);
  // No status is checked here, because the failure is reported inside the body.
  const json error = json::parse(res->body)["error"];
  EXPECT_EQ(error["kind"], "diskFull") << res->body;
  EXPECT_EQ(error["message"], kDiskFullMessage);

  // Compared after eight refused writes: four edits and structure changes, three uploads and one
  // statement.
  EXPECT_EQ(contentOf(db_), before_);
  disk_.release();
  // The seen value 'a' still matches because the refused edit of this cell wrote nothing, and one
  // byte fits once the disk is released.
  const json small = {{"object", "t"}, {"key", {1}}, {"column", "v"}, {"value", "b"}, {"seen", "a"}};
  const auto after = c.Post(target("/edit/cell"), small.dump(), "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << "once there is room again: " << after->body.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Journal, DiskFull, ::testing::Values("DELETE", "WAL"));

// With no inode left SQLite cannot create its journal: SQLITE_CANTOPEN with ENOSPC, a full disk
// too, not a file that has gone.
TEST(DiskFullOfFiles, AJournalThatCannotBeCreatedIsAFullDiskToo) {
  TempDir tmp;
  TinyFilesystem disk(tmp / "disk", "nr_inodes=16");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::string db = tmp / "disk/full.db";
  // A new database uses a rollback journal, a separate file made for a write, so these statements
  // must run while inodes are left.
  execSql(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v); INSERT INTO t (v) VALUES ('a');");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  const std::string before = contentOf(db);
  disk.fillInodes();
  auto c = server.client();
  // Sent twice unchanged: refused in the loop, then accepted after the release, when 'a' must
  // still be the stored value for its seen to match.
  const json edit = {{"object", "t"}, {"key", {1}}, {"column", "v"}, {"value", "b"}, {"seen", "a"}};
  const std::pair<const char*, json> writes[] = {
      {"/edit/cell", edit},
      {"/structure", {{"action", "createIndex"}, {"table", "t"}, {"name", "i"}, {"columns", {"v"}}, {"run", true}}},
  };
  for (const auto& [path, body] : writes) {
    SCOPED_TRACE(path);
    const auto res = c.Post("/api/connections/" + id + path, body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 507) << res->body;
    EXPECT_EQ(json::parse(res->body), json({{"error", kDiskFullMessage}}));
  }
  const auto run = c.Post("/api/connections/" + id + "/query",
                          json{{"sql", "UPDATE t SET v = 'c'"}}.dump(), "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(json::parse(run->body)["error"]["kind"], "diskFull") << run->body;
  // Neither the index, which would add the name i, nor the UPDATE, which would turn the row into
  // 'c', may have left a trace.
  EXPECT_EQ(contentOf(db), before);
  disk.release();
  const auto after = c.Post("/api/connections/" + id + "/edit/cell", edit.dump(), "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
}

}  // namespace
}  // namespace plovex::test
