// Schema and rows: keyset paging in both directions, sorting and filters, checked against the
// order SQLite itself gives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// 2,500 rows with NULLs and ties in the sort columns, a WITHOUT ROWID table and a view.
void makeFixture(const std::string& db) {
  execSql(db, R"sql(
    CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, grp INTEGER, pic BLOB);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
    INSERT INTO t SELECT i,
      CASE WHEN i % 11 = 0 THEN NULL ELSE 'name ' || (i * 7919 % 300) END,
      CASE WHEN i % 13 = 0 THEN NULL ELSE (i * 31 % 97) / 2.0 END,
      i % 5,
      CASE WHEN i % 3 = 0 THEN zeroblob(40) END
    FROM n;
    CREATE INDEX t_score ON t(score);
    CREATE TABLE w (a TEXT, b INTEGER, v, PRIMARY KEY (a, b)) WITHOUT ROWID;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)
    INSERT INTO w SELECT 'k' || (i % 17), i, i * 3 FROM n;
    CREATE VIEW v AS SELECT id, name FROM t WHERE grp = 2;
    CREATE TRIGGER t_touch AFTER UPDATE ON t BEGIN SELECT 1; END;
  )sql");
}

// Runs a query straight through SQLite, past the server, and gives its first column as text: the
// expected order the tests compare with. SQL that does not prepare leaves s null, the first step
// then yields no row, and the list comes back empty.
std::vector<std::string> column0(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // The text belongs to the statement and lasts until the next step, so it is copied into out. A
    // SQL NULL has no text pointer and is written as the word NULL.
    const auto* t = sqlite3_column_text(s, 0);
    out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  // The statement goes before the handle: sqlite3_close refuses to close a connection that still
  // has a statement open.
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// Puts a row's first cell in the form column0 uses: a string without its JSON quotes, anything
// else as dumped. The id 7 becomes the text 7 on both sides, so the lists compare directly.
std::string cell0(const json& row) {
  return row[0].is_string() ? row[0].get<std::string>() : row[0].dump();
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFixture(db_);
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  // Sends one GET under the test's connection and parses the answer; error replies take the same
  // path, so they have to be JSON too. EXPECT is used because gtest's ASSERT macros do not compile
  // in a function that returns a value. Without an answer the caller gets a null json.
  json get(const std::string& pathAndQuery, int expectStatus = 200) {
    auto c = server_->client();
    const auto res = c.Get(("/api/connections/" + id_ + pathAndQuery).c_str());
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, expectStatus) << pathAndQuery << ": " << res->body;
    return json::parse(res->body);
  }

  // All ids in display order, forwards through next and backwards from the end through prev.
  std::pair<std::vector<std::string>, std::vector<std::string>> walk(
      const std::string& query, const std::function<std::string(const json&)>& keyOf = cell0) {
    std::vector<std::string> forward, backward;
    std::string cursor;
    // The walk ends when next is null. The guard stops a cursor that never runs out; the longest
    // walk here, 2500 rows at 64 a page, needs about 40 rounds.
    for (int guard = 0; guard < 1000; ++guard) {
      // The cursor goes into the URL as it came, so the server has to build it from characters
      // that need no escaping.
      const json page = get("/rows?" + query + (cursor.empty() ? "" : "&after=" + cursor));
      for (const auto& row : page["rows"]) forward.push_back(keyOf(row));
      if (page["next"].is_null()) break;
      cursor = page["next"];
    }
    // Pages arrive last to first while the rows inside each stay in display order. So whole pages
    // are kept and only their order is turned round: [5 6], [3 4], [1 2] becomes 1 2 3 4 5 6.
    std::vector<std::vector<std::string>> pages;
    json page = get("/rows?" + query + "&at=end");
    for (int guard = 0; guard < 1000; ++guard) {
      std::vector<std::string> ids;
      for (const auto& row : page["rows"]) ids.push_back(keyOf(row));
      pages.push_back(ids);
      if (page["prev"].is_null()) break;
      page = get("/rows?" + query + "&before=" + page["prev"].get<std::string>());
    }
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      backward.insert(backward.end(), it->begin(), it->end());
    }
    return {forward, backward};
  }

  // Order matters: db_ is built from tmp_, and members are destroyed in reverse, so the Server
  // object goes before the folder it works in.
  TempDir tmp_;
  std::string db_ = tmp_ / "browse.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(Browse, SchemaListsTablesViewsColumnsIndexesAndTriggers) {
  const json schema = get("/schema?counts=1");
  std::map<std::string, json> byName;
  for (const auto& o : schema["objects"]) byName[o["name"]] = o;
  ASSERT_TRUE(byName.count("t") && byName.count("w") && byName.count("v"));
  const json& t = byName["t"];
  EXPECT_EQ(t["type"], "table");
  EXPECT_EQ(t["rowCount"], 2500);
  EXPECT_EQ(t["withoutRowid"], false);
  ASSERT_EQ(t["columns"].size(), 5u);
  EXPECT_EQ(t["columns"][0]["name"], "id");
  EXPECT_EQ(t["columns"][0]["pk"], 1);
  EXPECT_EQ(t["columns"][2]["type"], "REAL");
  // One index, not two: an INTEGER PRIMARY KEY is the rowid itself and gets no automatic index,
  // which leaves t_score.
  ASSERT_EQ(t["indexes"].size(), 1u);
  EXPECT_EQ(t["indexes"][0]["name"], "t_score");
  EXPECT_EQ(t["indexes"][0]["columns"], json::array({"score"}));
  ASSERT_EQ(t["triggers"].size(), 1u);
  EXPECT_EQ(t["triggers"][0]["name"], "t_touch");
  EXPECT_NE(t["sql"].get<std::string>().find("CREATE TABLE t"), std::string::npos);
  EXPECT_EQ(byName["w"]["withoutRowid"], true);
  EXPECT_EQ(byName["v"]["type"], "view");
  EXPECT_EQ(byName["v"]["columns"].size(), 2u);
}

// The view recurses without a limit, so counting its rows would not end. A count for views would
// show here as a request without an answer.
TEST_F(Browse, RowCountsAreForTablesOnlySoAnEndlessViewCostsNothing) {
  execSql(db_,
          "CREATE VIEW endless AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
          "SELECT i FROM r");
  auto c = server_->client();
  // The read timeout turns a hanging count into a failed request; get() cannot be used because it
  // makes its own client.
  c.set_read_timeout(5);
  const auto res = c.Get(("/api/connections/" + id_ + "/schema?counts=1").c_str());
  ASSERT_TRUE(res) << "no answer within 5 s";
  ASSERT_EQ(res->status, 200);
  const json schema = json::parse(res->body);
  for (const auto& o : schema["objects"]) {
    // Checked both ways: a table without rowCount fails just as a view with one does.
    EXPECT_EQ(o.contains("rowCount"), o["type"] == "table") << o["name"];
  }
}

TEST_F(Browse, ABrokenViewDoesNotHideTheRestOfTheSchema) {
  // Once gone is dropped, the view is still in the schema but its column can no longer be
  // resolved.
  execSql(db_, "CREATE TABLE gone (x); CREATE VIEW broken AS SELECT x FROM gone; DROP TABLE gone;");
  const json schema = get("/schema");
  // Both flags start false, so an object left out of the reply fails the test just as a wrong one
  // does.
  bool sawBroken = false, sawT = false;
  for (const auto& o : schema["objects"]) {
    if (o["name"] == "broken") sawBroken = o.contains("error");
    if (o["name"] == "t") sawT = o["columns"].size() == 5;
  }
  EXPECT_TRUE(sawBroken);
  EXPECT_TRUE(sawT);
}

// SQLite's own tables and a virtual table's shadow tables are marked internal; a user table
// whose name only looks like a shadow table's stays ordinary.
TEST_F(Browse, SqlitesOwnAndShadowTablesAreMarkedInternal) {
  // Each statement brings a kind of table into being: fts5 makes the docs_ shadow tables,
  // AUTOINCREMENT makes sqlite_sequence and ANALYZE makes sqlite_stat1. x_data has a shadow
  // table's ending but no virtual table x, and docs_extra has the right beginning but an ending
  // fts5 does not use.
  execSql(db_,
          "CREATE VIRTUAL TABLE docs USING fts5(body); INSERT INTO docs VALUES ('hello');"
          "CREATE TABLE x_data (a); CREATE TABLE docs_extra (a);"
          "CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO seq DEFAULT VALUES;"
          "ANALYZE;");
  const json schema = get("/schema");
  std::map<std::string, json> byName;
  for (const auto& o : schema["objects"]) byName[o["name"]] = o;
  const struct {
    const char* name;
    bool internal;
    const char* shadowOf;
  } cases[] = {
      {"sqlite_sequence", true, nullptr}, {"sqlite_stat1", true, nullptr},
      {"docs_data", true, "docs"},        {"docs_idx", true, "docs"},
      {"docs_content", true, "docs"},     {"docs_docsize", true, "docs"},
      {"docs_config", true, "docs"},      {"docs", false, nullptr},
      {"x_data", false, nullptr},         {"docs_extra", false, nullptr},
      {"t", false, nullptr},              {"v", false, nullptr},
  };
  for (const auto& c : cases) {
    // Stops before the lookup below, since operator[] on the map would quietly add a null entry
    // for a missing name.
    ASSERT_TRUE(byName.count(c.name)) << c.name;
    const json& o = byName[c.name];
    EXPECT_EQ(o.value("internal", false), c.internal) << c.name;
    // A reply without shadowOf and a case with nullptr are turned into the same text, so one
    // comparison covers both.
    EXPECT_EQ(o.contains("shadowOf") ? o["shadowOf"].get<std::string>() : "", c.shadowOf ? c.shadowOf : "") << c.name;
  }
}

// The SQL has to give one column, in the same text form as the key function that walk uses for
// that object.
struct WalkCase {
  const char* query;
  const char* sql;  // the same rows in SQLite's order
};

// Ties are the hard part. pic has just NULL or one equal blob, so nearly every page boundary falls
// inside a tie and the row key alone decides the order; the key follows the sort direction, as in
// score DESC, rowid DESC. The page sizes vary the end: 97 leaves a last page of 75 rows, while 250
// divides the 2500 rows exactly and 100 the 500 rows of grp 3.
TEST_F(Browse, PagingVisitsEveryRowOnceInBothDirectionsForEverySortOrder) {
  const std::vector<WalkCase> cases = {
      {"object=t&limit=97", "SELECT id FROM t ORDER BY rowid"},
      {"object=t&limit=97&dir=desc", "SELECT id FROM t ORDER BY rowid DESC"},
      {"object=t&limit=89&sort=name", "SELECT id FROM t ORDER BY name, rowid"},
      {"object=t&limit=89&sort=name&dir=desc", "SELECT id FROM t ORDER BY name DESC, rowid DESC"},
      {"object=t&limit=250&sort=score", "SELECT id FROM t ORDER BY score, rowid"},
      {"object=t&limit=250&sort=score&dir=desc",
       "SELECT id FROM t ORDER BY score DESC, rowid DESC"},
      {"object=t&limit=64&sort=pic", "SELECT id FROM t ORDER BY pic, rowid"},
      {"object=t&limit=100&sort=name&filter=grp~eq~3",
       "SELECT id FROM t WHERE grp = 3 ORDER BY name, rowid"},
      {"object=w&limit=45", "SELECT a || '/' || b FROM w ORDER BY a, b"},
      {"object=w&limit=45&sort=v&dir=desc",
       "SELECT a || '/' || b FROM w ORDER BY v DESC, a DESC, b DESC"},
      {"object=v&limit=33&sort=name", "SELECT id FROM v ORDER BY name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    const auto expected = column0(db_, k.sql);
    // Column a of w repeats, as there are 17 values for 700 rows, so a row is told by both key
    // columns, such as k3/20, joined the way the SQL joins them.
    const bool keyedByPrimaryKey = std::string(k.query).find("object=w") != std::string::npos;
    auto [forward, backward] =
        keyedByPrimaryKey
            ? walk(k.query,
                   [](const json& row) { return row[0].get<std::string>() + "/" + row[1].dump(); })
            : walk(k.query);
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, expected);
  }
}

// After 20 pages of 50 the walk stands on rows 951 to 1000. Going back has to give 901 to 950, and
// the next cursor of that page has to lead to 951 to 1000 again, though score has many ties.
TEST_F(Browse, PrevThenNextAtDepthComesBackToTheSamePage) {
  std::string cursor;
  json page;
  for (int i = 0; i < 20; ++i) {
    page = get("/rows?object=t&sort=score&limit=50" + (cursor.empty() ? "" : "&after=" + cursor));
    cursor = page["next"];
  }
  const json back =
      get("/rows?object=t&sort=score&limit=50&before=" + page["prev"].get<std::string>());
  const json again =
      get("/rows?object=t&sort=score&limit=50&after=" + back["next"].get<std::string>());
  EXPECT_EQ(again["rows"], page["rows"]);
  EXPECT_EQ(back["rows"].size(), 50u);
  EXPECT_NE(back["rows"], page["rows"]);
}

// One condition twice: as the server's column~operator~value, where null and notnull take no
// value, and as the SQL it has to equal.
struct FilterCase {
  const char* filter;
  const char* where;
};

TEST_F(Browse, FiltersSelectTheSameRowsAsTheirSql) {
  const std::vector<FilterCase> cases = {
      {"grp~eq~3", "grp = 3"},
      {"grp~ne~3", "grp <> 3"},
      {"score~lt~10", "score < 10"},
      {"score~ge~40.5", "score >= 40.5"},
      {"name~like~name 1%25", "name LIKE 'name 1%'"},
      {"name~null", "name IS NULL"},
      {"score~notnull", "score IS NOT NULL"},
      {"name~eq~name 17", "name = 'name 17'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filter);
    const auto expected =
        column0(db_, std::string("SELECT id FROM t WHERE ") + k.where + " ORDER BY rowid");
    // Two empty lists would agree without proving anything, so every condition has to match some
    // rows.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> got;
    std::string cursor;
    json page;
    for (int guard = 0; guard < 100; ++guard) {
      page = get(std::string("/rows?object=t&limit=1000&count=1&filter=") + k.filter +
                 (cursor.empty() ? "" : "&after=" + cursor));
      for (const auto& row : page["rows"]) got.push_back(cell0(row));
      if (page["next"].is_null()) break;
      cursor = page["next"];
    }
    EXPECT_EQ(got, expected);
    // total counts all rows that pass the filter, not those from the cursor on. For score~notnull
    // it is 2308 even on the last page, as 192 of the 2500 scores are NULL.
    EXPECT_EQ(page["total"], expected.size());
  }
}

// contains and starts take the value as literal text: LIKE's % and _ and the escape itself
// match only themselves; conditions on one column combine with AND (a range).
TEST_F(Browse, ContainsAndStartsMatchTheirTextLiterallyAndConditionsCombine) {
  // The ids follow the order of the values, 1 for a%b up to 8 for the NULL. In the raw string a\b
  // is a real backslash and a b, not an escape.
  execSql(db_, R"sql(CREATE TABLE p (id INTEGER PRIMARY KEY, s TEXT);
    INSERT INTO p (s) VALUES ('a%b'), ('a_b'), ('axb'), ('a\b'), ('%x'), ('xa%b'), ('AXB'), (NULL);)sql");
  // Read as a wildcard, the _ in a_b would also match rows 1, 3, 4, 6 and 7. The xb case finds
  // both axb and AXB, so letter case is ignored as LIKE does for ASCII; %5C is the URL form of the
  // backslash.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"filter=s~contains~%25", {"1", "5", "6"}},
      {"filter=s~contains~_", {"2"}},
      {"filter=s~contains~a_b", {"2"}},
      {"filter=s~contains~xb", {"3", "7"}},
      {"filter=s~starts~a%25", {"1"}},
      {"filter=s~starts~a%5C", {"4"}},
      {"filter=s~starts~%25", {"5"}},
      {"filter=id~ge~2&filter=id~le~4", {"2", "3", "4"}},
      {"filter=s~contains~b&filter=id~gt~3", {"4", "6", "7"}},
  };
  for (const auto& [filters, ids] : cases) {
    SCOPED_TRACE(filters);
    std::vector<std::string> got;
    const json reply = get(std::string("/rows?object=p&") + filters);
    for (const auto& row : reply["rows"]) got.push_back(cell0(row));
    EXPECT_EQ(got, ids);
  }
}

// to=KEY gives the page that ends with that row in the order shown (or the first page, when that
// holds it), so a row just added is on screen wherever the sort puts it; paging on from there
// meets every row once.
TEST_F(Browse, ToAKeyEndsThePageWithThatRowInEverySortOrder) {
  struct Case {
    const char* query;
    const char* sql;
  } cases[] = {
      {"object=t&limit=40", "SELECT id FROM t ORDER BY rowid"},
      {"object=t&limit=40&sort=name", "SELECT id FROM t ORDER BY name, rowid"},
      {"object=t&limit=40&sort=score&dir=desc", "SELECT id FROM t ORDER BY score DESC, rowid DESC"},
      {"object=t&limit=40&sort=name&filter=grp~eq~3", "SELECT id FROM t WHERE grp = 3 ORDER BY name, rowid"},
  };
  for (const auto& k : cases) {
    const auto order = column0(db_, k.sql);
    // The places sit around the edge of a 40-row page: 39 is the last row of the first page and 40
    // the first row beyond it. The middle and the last row follow.
    for (size_t at : {size_t{0}, size_t{7}, size_t{39}, size_t{40}, order.size() / 2, order.size() - 1}) {
      SCOPED_TRACE(std::string(k.query) + " at " + std::to_string(at));
      const json page = get(std::string("/rows?") + k.query + "&keys=1&to=[" + order[at] + "]");
      ASSERT_EQ(page["rows"].size(), 40u);
      // Among the first 40 rows it is where the first page has it; else the page ends with it.
      const size_t last = std::max<size_t>(at, 39);
      EXPECT_EQ(cell0(page["rows"][39 - (last - at)]), order[at]);
      EXPECT_EQ(cell0(page["rows"].back()), order[last]);
      // A page that starts at the first row has nothing before it, which holds for places 0 to 39.
      // From 40 on at least one row lies before the page.
      EXPECT_EQ(page["prev"].is_null(), at < 40);
      if (last + 1 < order.size()) {
        const json next = get(std::string("/rows?") + k.query + "&after=" + page["next"].get<std::string>());
        EXPECT_EQ(cell0(next["rows"][0]), order[last + 1]);
      } else {
        EXPECT_TRUE(page["next"].is_null());
      }
    }
  }
  // A table keyed by its primary key; a row that is not there gives the first page.
  const json w = get("/rows?object=w&limit=10&to=[%22k3%22,20]");
  EXPECT_EQ(w["rows"].back()[0], "k3");
  EXPECT_EQ(w["rows"].back()[1], 20);
  // An unknown key is no error, but a malformed one is: the requests below send two values for a
  // one-column key, and a key for a view, and both have to answer 400.
  EXPECT_EQ(get("/rows?object=t&limit=10&to=[999999]")["rows"][0][0], 1);
  get("/rows?object=t&to=[1,2]", 400);
  get("/rows?object=v&to=[1]", 400);
}

TEST_F(Browse, CellsCarryBlobsAsSizeAndHexPrefix) {
  const json page = get("/rows?object=t&limit=3");
  EXPECT_EQ(page["columns"], json::array({"id", "name", "score", "grp", "pic"}));
  // Row index 2 is id 3, the first with a blob. The size is the full 40 bytes, while the 64 hex
  // digits cover just the first 32.
  EXPECT_EQ(page["rows"][2][4], json({{"blob", 40}, {"hex", std::string(64, '0')}}));
  EXPECT_TRUE(page["rows"][0][4].is_null());
  EXPECT_EQ(page["paging"], "keyset");
  EXPECT_EQ(get("/rows?object=v&limit=3")["paging"], "offset");
}

// An unknown object or connection answers 404; a bad column, operator, cursor or limit answers
// 400.
TEST_F(Browse, BadRequestsGetClearErrors) {
  EXPECT_NE(get("/rows?object=nope", 404)["error"].get<std::string>().find("no such table"),
            std::string::npos);
  EXPECT_NE(get("/rows?object=t&sort=nope", 400)["error"].get<std::string>().find("no such column"),
            std::string::npos);
  get("/rows?object=t&filter=grp~between~1", 400);
  get("/rows?object=t&after=not-a-cursor!", 400);
  get("/rows?object=t&limit=0", 400);
  // A cursor made for one sort order is refused for another rather than misread.
  const std::string cursor = get("/rows?object=t&sort=name&limit=5")["next"];
  get("/rows?object=t&limit=5&after=" + cursor, 400);
  // get() puts this test's id into the path, so a request for an id that was not opened needs its
  // own client.
  auto c = server_->client();
  const auto res = c.Get("/api/connections/000000000000/schema");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace plovex::test
