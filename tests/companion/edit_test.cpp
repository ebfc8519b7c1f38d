// Writes through the API against real SQLite files: cell edits with their conflict check, rows
// inserted, deleted and duplicated, undo by writing old values back, WITHOUT ROWID tables, type
// affinity, awkward names, and the refusals (read-only file, views, cross-site requests).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// One value read straight from the file: typeof() and the value as text.
std::pair<std::string, std::string> stored(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, ("SELECT typeof(v), quote(v) FROM (" + sql + ")").c_str(), -1, &s, nullptr);
  std::pair<std::string, std::string> out{"none", ""};
  if (s && sqlite3_step(s) == SQLITE_ROW) {
    out = {reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
           reinterpret_cast<const char*>(sqlite3_column_text(s, 1))};
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

std::string percentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return out;
}

class Edit : public ::testing::Test {
 protected:
  void SetUp() override {
    execSql(db_, R"sql(
      CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'none', n INTEGER,
                      r REAL, any_, pic BLOB, twice INTEGER GENERATED ALWAYS AS (n * 2));
      INSERT INTO t (id, name, n, r, any_, pic) VALUES
        (1, 'one', 1, 1.5, 7, x'00ff'), (2, 'two', 2, NULL, 'text', NULL),
        (3, 'long', 3, NULL, NULL, NULL);
      UPDATE t SET name = replace(hex(zeroblob(50000)), '0', 'x') WHERE id = 3;
      CREATE TABLE nokey (a, b);
      INSERT INTO nokey VALUES (10, 'ten');
      CREATE TABLE w (a TEXT, b INTEGER, v, PRIMARY KEY (a, b)) WITHOUT ROWID;
      INSERT INTO w VALUES ('k', 1, 'first'), ('k', 2, 'second');
      CREATE TABLE "we""ird tåble" ("co l""ü" TEXT, "2nd" INTEGER);
      INSERT INTO "we""ird tåble" VALUES ('ä', 1);
      CREATE TABLE shadow (rowid, _rowid_, oid);
      INSERT INTO shadow VALUES (1, 2, 3);
      CREATE VIEW v AS SELECT id, name FROM t;
    )sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  std::pair<int, json> post(const std::string& what, const json& body,
                            const httplib::Headers& headers = {}) {
    auto c = server_->client();
    const auto res = c.Post(("/api/connections/" + id_ + "/edit/" + what).c_str(), headers,
                            body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  json rows(const std::string& object) {
    auto c = server_->client();
    const auto res = c.Get(("/api/connections/" + id_ + "/rows?keys=1&limit=1000&object=" +
                            percentEncoded(object))
                               .c_str());
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return res ? json::parse(res->body) : json();
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "edit.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(Edit, RowsCarryTheirKeysAndAnEditWritesOneCell) {
  const json page = rows("t");
  ASSERT_EQ(page["rowKeys"].size(), 3u);
  EXPECT_EQ(page["rowKeys"][0], json::array({1}));
  const auto [status, reply] =
      post("cell", {{"object", "t"}, {"key", page["rowKeys"][0]}, {"column", "name"}, {"value", "uno"}, {"seen", "one"}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["cell"], "uno");
  EXPECT_EQ(reply["previous"], "one");
  EXPECT_EQ(reply["key"], json::array({1}));
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 1").second, "'uno'");
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 2").second, "'two'");
  // Views, tables without a usable key and generated columns are refused.
  EXPECT_EQ(post("cell", {{"object", "v"}, {"key", {1}}, {"column", "name"}, {"value", "x"}, {"seen", "uno"}}).first, 403);
  EXPECT_EQ(post("cell", {{"object", "shadow"}, {"key", {1}}, {"column", "oid"}, {"value", 1}, {"seen", 3}}).first, 403);
  EXPECT_FALSE(rows("nokey").contains("rowKeys") && rows("shadow").contains("rowKeys"));
  EXPECT_EQ(post("cell", {{"object", "t"}, {"key", {1}}, {"column", "twice"}, {"value", 1}, {"seen", 2}}).first, 400);
  EXPECT_EQ(post("cell", {{"object", "t"}, {"key", {99}}, {"column", "name"}, {"value", "x"}, {"seen", "y"}}).first, 404);
}

TEST_F(Edit, AValueChangedMeanwhileIsNotOverwrittenAndTheCurrentValueComesBack) {
  execSql(db_, "UPDATE t SET name = 'changed elsewhere' WHERE id = 2");
  const json edit = {{"object", "t"}, {"key", {2}}, {"column", "name"}, {"value", "mine"}, {"seen", "two"}};
  const auto [status, reply] = post("cell", edit);
  ASSERT_EQ(status, 409) << reply.dump();
  EXPECT_EQ(reply["current"], "changed elsewhere");
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 2").second, "'changed elsewhere'");
  // Having seen the current value, the user may still write theirs.
  json retry = edit;
  retry["seen"] = reply["currentSeen"];
  EXPECT_EQ(post("cell", retry).first, 200);
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 2").second, "'mine'");
}

TEST_F(Edit, LongValuesAreCheckedByDigest) {
  auto c = server_->client();
  const auto res = c.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B3%5D&column=name&as=json").c_str());
  ASSERT_TRUE(res && res->status == 200);
  const json cell = json::parse(res->body);
  EXPECT_EQ(cell["value"].get<std::string>().size(), 100000u);
  ASSERT_TRUE(cell["seen"].contains("digest"));
  const json edit = {{"object", "t"}, {"key", {3}}, {"column", "name"}, {"value", "short"}, {"seen", cell["seen"]}};
  execSql(db_, "UPDATE t SET name = name || 'y' WHERE id = 3");
  EXPECT_EQ(post("cell", edit).first, 409);
  execSql(db_, "UPDATE t SET name = substr(name, 1, 100000) WHERE id = 3");
  EXPECT_EQ(post("cell", edit).first, 200);
  const auto raw = c.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B1%5D&column=pic").c_str());
  ASSERT_TRUE(raw && raw->status == 200);
  EXPECT_EQ(raw->body, std::string("\x00\xff", 2));
  EXPECT_EQ(raw->get_header_value("Content-Type"), "application/octet-stream");
}

TEST_F(Edit, ValuesKeepTheirTypeByTheColumnsAffinity) {
  struct Case {
    const char* column;
    json value;
    const char* type;
    const char* quoted;
  } cases[] = {
      {"n", "12", "integer", "12"},          // typed text in an INTEGER column
      {"n", 12, "integer", "12"},
      {"n", "twelve", "text", "'twelve'"},
      {"name", "12", "text", "'12'"},        // text stays text
      {"r", "2.5", "real", "2.5"},
      {"r", 3, "real", "3.0"},
      {"any_", 12, "integer", "12"},         // no affinity: the value's own type
      {"any_", "12", "text", "'12'"},
      {"any_", json{{"int", "9007199254740993"}}, "integer", "9007199254740993"},
      {"pic", json{{"base64", "AAEC"}}, "blob", "X'000102'"},
      {"any_", nullptr, "null", "NULL"},
  };
  for (const auto& c : cases) {
    const std::string where = std::string("SELECT ") + c.column + " AS v FROM t WHERE id = 1";
    // The value seen is whatever is there now, read back as the rows give it.
    auto page = rows("t");
    const auto& columns = page["columns"];
    size_t index = 0;
    while (columns[index] != c.column) ++index;
    json now = page["rows"][0][index];
    if (now.is_object() && now.contains("blob")) {
      auto cl = server_->client();
      now = json::parse(cl.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B1%5D&as=json&column=" + c.column).c_str())->body)["seen"];
    }
    const auto [status, reply] = post("cell", {{"object", "t"}, {"key", {1}}, {"column", c.column}, {"value", c.value}, {"seen", now}});
    ASSERT_EQ(status, 200) << c.column << " " << c.value.dump() << ": " << reply.dump();
    EXPECT_EQ(stored(db_, where), (std::pair<std::string, std::string>{c.type, c.quoted})) << c.column << " " << c.value.dump();
  }
}

TEST_F(Edit, WithoutRowidTablesAreAddressedByTheirPrimaryKey) {
  const json page = rows("w");
  EXPECT_EQ(page["rowKeys"][1], json::array({"k", 2}));
  auto [status, reply] = post("cell", {{"object", "w"}, {"key", {"k", 2}}, {"column", "v"}, {"value", "2nd"}, {"seen", "second"}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(stored(db_, "SELECT v FROM w WHERE b = 2").second, "'2nd'");
  // Changing a key column answers the row's new key.
  std::tie(status, reply) = post("cell", {{"object", "w"}, {"key", {"k", 2}}, {"column", "b"}, {"value", "20"}, {"seen", 2}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["key"], json::array({"k", 20}));
  std::tie(status, reply) = post("delete", {{"object", "w"}, {"keys", json::array({json::array({"k", 20})})}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 1);
  EXPECT_EQ(stored(db_, "SELECT count(*) AS v FROM w").second, "1");
  // Undo: the deleted row goes back with its values.
  std::tie(status, reply) = post("insert", {{"object", "w"}, {"values", reply["rows"][0]["values"]}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(stored(db_, "SELECT v FROM w WHERE b = 20").second, "'2nd'");
  // A duplicate of a row keyed by its primary key is a duplicate key.
  EXPECT_EQ(post("duplicate", {{"object", "w"}, {"key", {"k", 1}}}).first, 400);
}

TEST_F(Edit, InsertDeleteDuplicateAndUndoOnANameWithQuotesSpacesAndNonAscii) {
  const std::string table = "we\"ird tåble";
  auto [status, reply] = post("insert", {{"object", table}, {"values", {{"co l\"ü", "é"}, {"2nd", "2"}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["row"], json::array({"é", 2}));
  const json inserted = reply["key"];
  std::tie(status, reply) = post("duplicate", {{"object", table}, {"key", inserted}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_NE(reply["key"], inserted);
  EXPECT_EQ(stored(db_, "SELECT count(*) AS v FROM \"we\"\"ird tåble\" WHERE \"co l\"\"ü\" = 'é'").second, "2");
  std::tie(status, reply) = post("delete", {{"object", table}, {"keys", {inserted, reply["key"]}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 2);
  // A rowid that no column names comes back with the row on undo, so the row gets its key back.
  const json values = reply["rows"][0]["values"];
  EXPECT_TRUE(values.contains("rowid")) << values.dump();
  std::tie(status, reply) = post("insert", {{"object", table}, {"values", values}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["key"], inserted);
}

TEST_F(Edit, InsertLeavesDefaultsAndGeneratedColumnsToSqliteAndUndoRestoresAnEdit) {
  auto [status, reply] = post("insert", {{"object", "t"}, {"values", {{"n", 5}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["row"][1], "none");  // the column's default
  EXPECT_EQ(reply["row"][6], 10);      // generated from n
  EXPECT_EQ(post("insert", {{"object", "t"}, {"values", {{"twice", 1}}}}).first, 400);
  EXPECT_EQ(post("insert", {{"object", "t"}, {"values", {{"name", nullptr}}}}).first, 400);  // NOT NULL
  // An edit and its undo: the old value written back over the new one.
  std::tie(status, reply) = post("cell", {{"object", "t"}, {"key", {1}}, {"column", "pic"}, {"value", json{{"base64", "/w=="}}}, {"seen", json{{"base64", "AP8="}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  std::tie(status, reply) = post("cell", {{"object", "t"}, {"key", {1}}, {"column", "pic"}, {"value", reply["previous"]}, {"seen", reply["seen"]}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(stored(db_, "SELECT pic AS v FROM t WHERE id = 1").second, "X'00FF'");
}

TEST_F(Edit, WritesFromAnotherSiteAreRefused) {
  const json edit = {{"object", "t"}, {"key", {1}}, {"column", "name"}, {"value", "x"}, {"seen", "one"}};
  for (const auto& headers : {httplib::Headers{{"Origin", "http://evil.example"}},
                              httplib::Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
    for (const char* what : {"cell", "insert", "delete", "duplicate"}) {
      EXPECT_EQ(post(what, edit, headers).first, 403) << what;
    }
  }
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 1").second, "'one'");
}

TEST_F(Edit, AReadOnlyFileRefusesEveryWrite) {
  const auto user = unprivileged();
  if (!user) GTEST_SKIP() << "cannot run the server without root's rights";
  ::chmod(db_.c_str(), 0444);
  shareWithUnprivileged(tmp_.path(), tmp_ / "data2");
  server_ = std::make_unique<Server>(tmp_ / "data2", std::vector<std::string>{}, user->prefix);
  id_ = server_->open(db_);
  const json key = {1};
  for (const auto& [what, body] : std::vector<std::pair<std::string, json>>{
           {"cell", {{"object", "t"}, {"key", key}, {"column", "name"}, {"value", "x"}, {"seen", "one"}}},
           {"insert", {{"object", "t"}, {"values", json::object()}}},
           {"delete", {{"object", "t"}, {"keys", {key}}}},
           {"duplicate", {{"object", "t"}, {"key", key}}}}) {
    const auto [status, reply] = post(what, body);
    EXPECT_EQ(status, 403) << what << ": " << reply.dump();
  }
  EXPECT_EQ(stored(db_, "SELECT count(*) AS v FROM t").second, "3");
}

}  // namespace
}  // namespace plovex::test
