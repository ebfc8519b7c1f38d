// Structure changes through the API: each shows its SQL before it runs, names are quoted, types
// and defaults cannot carry SQL, and what ALTER TABLE cannot do is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Posts change requests to the structure endpoint, checks the status and SQL that come back, then
// looks into the database file with the sqlite3 program, so the outcome is not judged by the
// server's reply alone. A request without run is a preview; the same request with run set to true
// carries the change out. The table's name holds a space and quotes, so SQL that names it works
// only when quoted, and its one row shows whether data outlives the changes. In the first and last
// tests the cases build on one another, so their order matters.
class Structure : public ::testing::Test {
 protected:
  void SetUp() override {
    execSql(db_, "CREATE TABLE \"my \"\"t\"\"\" (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO \"my \"\"t\"\"\" VALUES (1, 'a');");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }
  // No reply gives status 0 and a null body, so a caller's status check fails.
  std::pair<int, json> post(json body) {
    auto c = server_->client();
    const auto res = c.Post(("/api/connections/" + id_ + "/structure").c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? std::pair{res->status, json::parse(res->body)} : std::pair{0, json()};
  }
  // Reads the file afresh on each call. The path goes between single quotes, so it must not hold
  // one itself.
  std::string schema() {
    return runShell("sqlite3 '" + db_ + "' .schema");
  }
  TempDir tmp_;
  std::string db_ = tmp_ / "s.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(Structure, EachChangeShowsItsSqlAndRunsOnlyWhenAsked) {
  const std::string t = "my \"t\"";
  // The index uses the column added and the one renamed before it, and it is dropped before qty,
  // since SQLite refuses to drop an indexed column.
  struct Case {
    json request;
    std::string sql;
  } cases[] = {
      {{{"action", "createTable"}, {"table", "nëw tab"},
        {"columns", {{{"name", "id"}, {"type", "INTEGER"}, {"primaryKey", true}},
                     {{"name", "label"}, {"type", "VARCHAR(20)"}, {"notNull", true}, {"unique", true}, {"default", "it's"}},
                     {{"name", "at"}, {"type", "TEXT"}, {"default", "CURRENT_TIMESTAMP"}},
                     {{"name", "t_id"}, {"type", "INTEGER"}, {"references", {{"table", t}, {"column", "id"}}}}}}},
       "CREATE TABLE main.\"nëw tab\" (\"id\" INTEGER PRIMARY KEY, \"label\" VARCHAR(20) NOT NULL UNIQUE DEFAULT 'it''s', "
       "\"at\" TEXT DEFAULT CURRENT_TIMESTAMP, \"t_id\" INTEGER REFERENCES \"my \"\"t\"\"\"(\"id\"))"},
      {{{"action", "addColumn"}, {"table", t}, {"column", {{"name", "qty"}, {"type", "INTEGER"}, {"notNull", true}, {"default", 0}}}},
       "ALTER TABLE main.\"my \"\"t\"\"\" ADD COLUMN \"qty\" INTEGER NOT NULL DEFAULT 0"},
      {{{"action", "renameColumn"}, {"table", t}, {"column", "name"}, {"to", "full name"}},
       "ALTER TABLE main.\"my \"\"t\"\"\" RENAME COLUMN \"name\" TO \"full name\""},
      {{{"action", "createIndex"}, {"table", t}, {"name", "by qty"}, {"columns", {"qty", "full name"}}, {"unique", true}},
       "CREATE UNIQUE INDEX main.\"by qty\" ON \"my \"\"t\"\"\" (\"qty\", \"full name\")"},
      {{{"action", "dropIndex"}, {"name", "by qty"}}, "DROP INDEX main.\"by qty\""},
      {{{"action", "dropColumn"}, {"table", t}, {"column", "qty"}}, "ALTER TABLE main.\"my \"\"t\"\"\" DROP COLUMN \"qty\""},
      {{{"action", "renameTable"}, {"table", "nëw tab"}, {"to", "other"}}, "ALTER TABLE main.\"nëw tab\" RENAME TO \"other\""},
      {{{"action", "dropTable"}, {"table", "other"}}, "DROP TABLE main.\"other\""},
  };
  for (auto& c : cases) {
    const std::string before = schema();
    auto [status, reply] = post(c.request);
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["sql"], json::array({c.sql}));
    EXPECT_EQ(reply["ran"], false);
    EXPECT_EQ(schema(), before) << "a preview changes nothing";
    c.request["run"] = true;
    std::tie(status, reply) = post(c.request);
    ASSERT_EQ(status, 200) << c.sql << ": " << reply.dump();
    // The schema must differ after the run, so a change that reports success without acting is
    // caught.
    EXPECT_NE(schema(), before) << c.sql;
  }
  // The row was there before qty came and went and name was renamed, so its two values must still
  // read 1 and a.
  EXPECT_EQ(runShell("sqlite3 '" + db_ + "' 'SELECT * FROM \"my \"\"t\"\"\"'"), "1|a\n") << "the rows stay";
}

TEST_F(Structure, TypesAndDefaultsCannotCarrySqlAndAlterTableLimitsAreSaidPlainly) {
  // run is set, so these are refusals of real changes and not only of previews.
  const json add = {{"action", "addColumn"}, {"table", "my \"t\""}, {"run", true}};
  // The types try to end the statement or to add a generated column, a foreign key, a collation, a
  // check or NOT NULL through the type text. The last two rows have valid types and fail on what
  // ALTER TABLE can add: no key, and NOT NULL only with a value for the rows already there.
  struct Case {
    json column;
    const char* message;
  } cases[] = {
      {{{"name", "x"}, {"type", "TEXT); DROP TABLE \"my \"\"t\"\"\"; --"}}, "not a column type"},
      {{{"name", "x"}, {"type", "TEXT AS (1)"}}, "not a column type"},
      {{{"name", "x"}, {"type", "INT REFERENCES t"}}, "not a column type"},
      {{{"name", "x"}, {"type", "TEXT COLLATE NOCASE"}}, "not a column type"},
      {{{"name", "x"}, {"type", "INT CHECK(0)"}}, "not a column type"},
      {{{"name", "x"}, {"type", "int not null"}}, "not a column type"},
      {{{"name", "x"}, {"type", "TEXT"}, {"default", json::object()}}, "a DEFAULT must be"},
      {{{"name", "x"}, {"type", "INTEGER"}, {"primaryKey", true}}, "cannot add a PRIMARY KEY or UNIQUE column"},
      {{{"name", "x"}, {"type", "INTEGER"}, {"notNull", true}}, "only with a DEFAULT"},
  };
  for (const auto& c : cases) {
    json request = add;
    request["column"] = c.column;
    const auto [status, reply] = post(request);
    EXPECT_EQ(status, 400) << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find(c.message), std::string::npos) << reply.dump();
  }
  // A DEFAULT that looks like SQL is a string literal.
  json request = add;
  // The quote in the text has to be doubled to keep the literal open. Row 1 existed before and
  // takes the new column's default, so the query below reads the text back.
  request["column"] = {{"name", "y"}, {"type", "TEXT"}, {"default", "x'); DROP TABLE t; --"}};
  EXPECT_EQ(post(request).first, 200);
  EXPECT_EQ(runShell("sqlite3 '" + db_ + "' 'SELECT y FROM \"my \"\"t\"\"\"'"), "x'); DROP TABLE t; --\n");
  // SQLite's own refusals come back with its reason.
  const auto [status, reply] = post({{"action", "dropColumn"}, {"table", "my \"t\""}, {"column", "id"}, {"run", true}});
  EXPECT_EQ(status, 400);
  EXPECT_NE(reply["error"].get<std::string>().find("PRIMARY KEY"), std::string::npos) << reply.dump();
}

// Several key columns make one composite key, in the order of the columns; an index keeps the
// order its columns were given in, each with its direction.
TEST_F(Structure, CompositeKeysAndIndexColumnsKeepTheirOrderAndDirection) {
  // tag and item_id both have primaryKey, so the key becomes a clause of its own, whereas a single
  // key column has it inline, as id does in the first test. An index column is a plain name or an
  // object; descending false gives the same SQL as a plain name.
  struct Case {
    json request;
    std::string sql;
  } cases[] = {
      {{{"action", "createTable"}, {"table", "tags"},
        {"columns", {{{"name", "tag"}, {"type", "TEXT"}, {"primaryKey", true}},
                     {{"name", "note"}, {"type", "TEXT"}},
                     {{"name", "item_id"}, {"type", "INTEGER"}, {"primaryKey", true}, {"notNull", true}}}},
        {"withoutRowid", true}},
       "CREATE TABLE main.\"tags\" (\"tag\" TEXT, \"note\" TEXT, \"item_id\" INTEGER NOT NULL, "
       "PRIMARY KEY (\"tag\", \"item_id\")) WITHOUT ROWID"},
      {{{"action", "createIndex"}, {"table", "tags"}, {"name", "by note"},
        {"columns", {{{"name", "note"}, {"descending", true}}, "item_id", {{"name", "tag"}, {"descending", false}}}}},
       "CREATE INDEX main.\"by note\" ON \"tags\" (\"note\" DESC, \"item_id\", \"tag\")"},
  };
  for (auto& c : cases) {
    auto [status, reply] = post(c.request);
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["sql"], json::array({c.sql}));
    c.request["run"] = true;
    std::tie(status, reply) = post(c.request);
    ASSERT_EQ(status, 200) << c.sql << ": " << reply.dump();
  }
  // pk is the column's place in the key counted from 1, or 0 outside it, so item_id has 2 though
  // it is the third column.
  EXPECT_EQ(runShell("sqlite3 '" + db_ + "' \"SELECT group_concat(name || ':' || pk, ' ') FROM pragma_table_info('tags')\""),
            "tag:1 note:0 item_id:2\n");
  // index_xinfo can also list columns that SQLite adds to the index by itself; WHERE key keeps the
  // ones asked for.
  EXPECT_EQ(runShell("sqlite3 '" + db_ + "' \"SELECT group_concat(name || ':' || desc, ' ') FROM pragma_index_xinfo('by note') WHERE key\""),
            "note:1 item_id:0 tag:0\n");
  // A column entry with a direction but no name is refused, even as a preview.
  const auto [status, reply] = post({{"action", "createIndex"}, {"table", "tags"}, {"name", "x"}, {"columns", {{{"descending", true}}}}});
  EXPECT_EQ(status, 400) << reply.dump();
}

}  // namespace
}  // namespace plovex::test
