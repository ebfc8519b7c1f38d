// Text with a NUL byte is refused wherever it would reach SQLite or the file system, which read
// only up to the NUL and would act on the rest silently.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/ason.h"
#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Sends text with an embedded NUL to the console, rows, export, structure, edit and open-file
// requests and expects status 400 with a message naming the part at fault. Every test starts with
// a fresh database whose table t holds the rows 1 and 2, opened in a server of its own. Tests that
// could change data count those rows afterwards through the same console, so a refusal must also
// leave them in place. The NUL travels as %00 in addresses and inside the string in request
// bodies.
class NulBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    execSql(db_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }
  std::int64_t rowsInT() {
    auto c = server_->client();
    const auto res = c.Post(("/api/connections/" + id_ + "/query").c_str(),
                            json{{"sql", "SELECT count(*) FROM t"}}.dump(), "application/json");
    // No response gives -1, which can never pass for a real count.
    return res ? json::parse(res->body)["results"][0]["rows"][0][0].get<std::int64_t>() : -1;
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "nul.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(NulBytes, ConsoleSqlWithANulIsRefusedAndNothingRuns) {
  auto c = server_->client();
  // The s suffix on the literal keeps the whole text; as a plain C string it would end at the NUL
  // and the test would send a harmless SELECT 1.
  const auto res =
      c.Post(("/api/connections/" + id_ + "/query").c_str(),
             json{{"sql", "SELECT 1\0; DELETE FROM t"s}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"], "the SQL contains a NUL byte, which is not allowed");
  // Both rows still being there shows that the DELETE behind the NUL did not run.
  EXPECT_EQ(rowsInT(), 2);
}

TEST_F(NulBytes, NamesSortKeysFiltersAndExportedSqlWithANulAreRefused) {
  struct Case {
    const char* name;
    std::string query;
    const char* what;
  };
  // A filter is written as column~operator~value, and the NUL is tried on both sides of the
  // operator. The last column is the start of the expected message, so the fault must be pinned on
  // the right part of the request.
  const Case cases[] = {
      {"rows of an object", "/rows?object=t%00x", "the object name"},
      {"sort column", "/rows?object=t&sort=x%00y", "the sort column"},
      {"filter column", "/rows?object=t&filter=x%00~eq~1", "a filter"},
      {"filter value", "/rows?object=t&filter=x~eq~1%00", "a filter"},
      {"export of an object", "/export?object=t%00x&format=csv", "the object name"},
      {"export filter", "/export?object=t&filter=x~like~%00&format=csv", "a filter"},
      {"exported SQL", "/export?sql=SELECT%201%00x&format=csv", "the SQL"},
  };
  auto c = server_->client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto res = c.Get(("/api/connections/" + id_ + k.query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json::parse(res->body)["error"],
              std::string(k.what) + " contains a NUL byte, which is not allowed");
  }
}

// A name cut at its NUL would make SQLite's "unrecognized token" or another column's "no such
// column" out of what is the request's fault.
TEST_F(NulBytes, StructureNamesAndEditedColumnsWithANulAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    const char* path;
    json body;
    const char* what;
  };
  // A valid column, so that the table name is the only thing wrong with the createTable request.
  const json x = {{"name", "x"}};
  // Cut at its NUL, "x\0y" would become x, a real column of t, so the drop, index, edit and insert
  // cases would act on existing data instead of failing. The path is added after the connection's
  // own address.
  const Case cases[] = {
      {"a new table", "/structure",
       {{"action", "createTable"}, {"table", "u\0v"s}, {"columns", {x}}, {"run", true}}, "the table name"},
      {"a new column", "/structure",
       {{"action", "addColumn"}, {"table", "t"}, {"column", {{"name", "a\0b"s}}}, {"run", true}},
       "the column name"},
      {"a table renamed", "/structure",
       {{"action", "renameTable"}, {"table", "t"}, {"to", "u\0v"s}, {"run", true}}, "the new name"},
      {"a column dropped", "/structure",
       {{"action", "dropColumn"}, {"table", "t"}, {"column", "x\0y"s}, {"run", true}}, "the column name"},
      {"an index's column", "/structure",
       {{"action", "createIndex"}, {"table", "t"}, {"name", "i"}, {"columns", {"x\0y"s}}, {"run", true}},
       "the column name"},
      {"an edited cell's column", "/edit/cell",
       {{"object", "t"}, {"key", {1}}, {"column", "x\0y"s}, {"value", 5}, {"seen", 1}}, "the column name"},
      {"an inserted row's column", "/edit/insert", {{"object", "t"}, {"values", {{"x\0y"s, 5}}}},
       "the column name"},
  };
  auto c = server_->client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto res = c.Post(("/api/connections/" + id_ + k.path).c_str(), k.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json::parse(res->body)["error"],
              std::string(k.what) + " contains a NUL byte, which is not allowed");
  }
  // Counted once after all the cases: a row let in by the insert case would make it 3.
  EXPECT_EQ(rowsInT(), 2);
}

TEST_F(NulBytes, AnOpenFilePathWithANulIsRefusedNotCutShort) {
  // Cut at the NUL, the path would name the database next to it.
  auto c = server_->client();
  // The part before the NUL is exactly the database that the fixture opened, so a shortened path
  // would open without error. Both this request and its reply use ASON rather than JSON.
  const auto res = c.Post("/api/connections/open-file", writeAson({{"path", db_ + "\0.txt"s}}),
                          "text/plain; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(parseAson(res->body).fields["error"],
            "the path contains a NUL byte, which is not allowed");
}

}  // namespace
}  // namespace plovex::test
