// Query results agree with Debian's sqlite3 shell on the same database. REAL values: we send the
// shortest decimal that reads back as the same double, sqlite3 -json prints 20 significant
// digits; both must read back as the same double. Integers beyond 2^53 - 1 we send as exact
// decimal strings, where sqlite3 prints the digits.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Runs the same SQL through the server's API and through the sqlite3 program on the same file and
// compares the answers. shellQuote lets paths and SQL reach the shell command unchanged: it closes
// the quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
// sqliteShellJson parses the program's rows, query gets ours from the server, and expectSameCell
// compares them cell by cell. Some tests compare raw text instead, where parsed values would hide
// a difference.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Gives one object per row, keyed by column name, so a query must not use the same column name
// twice.
json sqliteShellJson(const std::string& db, const std::string& sql) {
  const std::string out = runShell("sqlite3 -json " + shellQuote(db) + " " + shellQuote(sql));
  if (out.empty()) return json::array();  // no rows: sqlite3 prints nothing
  return json::parse(out);
}

// Compares one cell of ours with sqlite3's.
void expectSameCell(const json& ours, const json& theirs, const std::string& where) {
  SCOPED_TRACE(where);
  // The type on sqlite3's side picks the comparison, so a REAL such as 100.0 must also come from
  // us as a float and not as 100.
  if (theirs.is_number_float()) {
    ASSERT_TRUE(ours.is_number_float()) << ours;
    EXPECT_EQ(ours.get<double>(), theirs.get<double>());
  } else if (theirs.is_number_integer()) {
    const std::string digits = theirs.dump();
    const long long v = std::stoll(digits);
    // The limit is 2^53 - 1 on either side of zero: 9007199254740991 is still expected as a
    // number, 9007199254740992 as the string of its digits.
    if (v > 9007199254740991LL || v < -9007199254740991LL) {
      EXPECT_EQ(ours, json(digits));
    } else {
      EXPECT_EQ(ours, theirs);
    }
  } else {
    EXPECT_EQ(ours, theirs);
  }
}

class SqliteShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so server_ may stay null here.
    if (runShell("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 is not installed";
    // v has no type, so each value keeps the storage class it was written with. The integers lie
    // on both sides of 2^53 - 1 and at the 64-bit ends, the blobs lie on both sides of the cut at
    // 32 bytes, and people mixes NULL with empty text, commas, quotes and a line break for the
    // CSV.
    execSql(db_, R"sql(
      CREATE TABLE vals (id INTEGER PRIMARY KEY, v);
      INSERT INTO vals (v) VALUES (NULL), (0), (-1), (42), (9007199254740991), (9007199254740992),
        (-9007199254740993), (9223372036854775807), (-9223372036854775808),
        (0.1), (1.0 / 3), (0.1 + 0.2), (1e300), (-2.5e-8), (100.0), (123456789012345678.0),
        (5e-324), (''), ('plain'), ('it''s "quoted" \ back'), ('tab	and
newline'), (char(1, 31, 127)), ('日本語 ✓');
      CREATE TABLE blobs (b BLOB);
      INSERT INTO blobs VALUES (x''), (x'00ff10'), (randomblob(100)), (zeroblob(33));
      CREATE TABLE people (name TEXT, city TEXT, age INTEGER, weight REAL);
      INSERT INTO people VALUES ('Ann', 'Oslo', 34, 61.5), ('Bo', NULL, NULL, 80.25),
        ('Cy, Jr.', 'New "York"', 7, NULL), ('', 'two
lines', 0, 0.5);
    )sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  // A status of 200 does not yet mean that the SQL ran, so the error member is checked too. Only
  // the first result is returned, so sql should be a single statement.
  json query(const std::string& sql) {
    auto c = server_->client();
    const auto res = c.Post(("/api/connections/" + id_ + "/query").c_str(),
                            json{{"sql", sql}, {"maxRows", 100000}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    const json r = json::parse(res->body);
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r.at("results").at(0);
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "cli.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(SqliteShell, CellsMatchSqlite3JsonForATableOfQueries) {
  // Computed columns carry aliases because cells are matched by name; rows are matched by
  // position, hence ORDER BY. The sums cover 0, -1 and 42 with ids 2 to 4: s is 41, a 3.0, t 9.0
  // and m 4, so whole REALs and integers meet in one row.
  const std::vector<std::string> queries = {
      "SELECT id, v FROM vals ORDER BY id",
      "SELECT typeof(v) AS t, v FROM vals ORDER BY id",
      "SELECT 1.0 / 7 AS a, 2.0 * 3 AS b, 7 / 2 AS c, 7 % 3 AS d, 1e16 AS e, -0.0 AS f",
      "SELECT sum(v) AS s, avg(id) AS a, total(id) AS t, max(id) AS m FROM vals "
      "WHERE typeof(v) = 'integer' AND v BETWEEN -1000 AND 1000",
      "SELECT name, city, age, weight FROM people ORDER BY rowid",
      "SELECT city, count(*) AS n, avg(weight) AS w FROM people GROUP BY city ORDER BY city",
      "SELECT length(b) AS n, hex(b) AS h FROM blobs ORDER BY rowid",
      "SELECT upper(name) AS u, name || '!' AS e FROM people WHERE age > 5 ORDER BY name",
  };
  for (const auto& sql : queries) {
    SCOPED_TRACE(sql);
    const json ours = query(sql);
    const json theirs = sqliteShellJson(db_, sql);
    ASSERT_EQ(ours["rows"].size(), theirs.size());
    for (size_t r = 0; r < theirs.size(); ++r) {
      ASSERT_EQ(ours["columns"].size(), theirs[r].size());
      for (size_t c = 0; c < ours["columns"].size(); ++c) {
        const std::string name = ours["columns"][c];
        expectSameCell(ours["rows"][r][c], theirs[r][name],
                       "row " + std::to_string(r) + " column " + name);
      }
    }
  }
}

TEST_F(SqliteShell, RealsAreTheShortestRoundTripText) {
  auto c = server_->client();
  const auto res = c.Post(("/api/connections/" + id_ + "/query").c_str(),
                          json{{"sql", "SELECT 0.1, 100.0, 1e300, 0.1 + 0.2, -2.5e-8"}}.dump(),
                          "application/json");
  ASSERT_TRUE(res);
  // The raw body is searched because parsing would lose the spelling: 0.1 + 0.2 needs all 17
  // digits to read back, and 100.0 keeps its point.
  EXPECT_NE(res->body.find("[[0.1,100.0,1e+300,0.30000000000000004,-2.5e-08]]"), std::string::npos)
      << res->body;
}

// A JSON number cannot tell 1.0 from 1, so pages and console results list each REAL cell with
// the text sqlite3 shows for it; integers and text are not listed.
TEST_F(SqliteShell, RealsAreListedWithTheTextSqlite3ShowsForThem) {
  // Ten REALs come first, at rows 0 to 9; 9e999 is too large for a double and becomes infinity.
  // The integer and the text follow at rows 10 and 11.
  execSql(db_, R"sql(
    CREATE TABLE reals (id INTEGER PRIMARY KEY, v);
    INSERT INTO reals (v) VALUES (0.0), (1.0), (-0.0), (1e20), (1e-7), (0.1), (123456789012345678.0),
      (9e999), (-9e999), (0.1 + 0.2), (7), ('1.0');
  )sql");
  std::vector<std::string> shown;
  {
    std::istringstream lines(runShell("sqlite3 " + shellQuote(db_) + " 'SELECT v FROM reals ORDER BY id'"));
    for (std::string line; std::getline(lines, line);) shown.push_back(line);
  }
  ASSERT_EQ(shown.size(), 12u);
  // Each entry of reals is a row, a column and a text. v is column 0 when selected alone and
  // column 1 behind id.
  const auto expectListed = [&](const json& answer, int column, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(answer.contains("reals")) << answer.dump();
    std::map<int, std::string> listed;
    for (const auto& r : answer["reals"]) {
      EXPECT_EQ(r[1], column) << r;
      listed[r[0].get<int>()] = r[2];
    }
    // A row missing from the reply reads as an empty string and fails here; the size check after
    // the loop catches extra rows, such as 10 or 11.
    for (int row = 0; row < 10; ++row) EXPECT_EQ(listed[row], shown[row]) << "row " << row;
    EXPECT_EQ(listed.size(), 10u) << "the integer 7 and the text '1.0' are not REALs";
  };
  expectListed(query("SELECT v FROM reals ORDER BY id"), 0, "console");
  auto c = server_->client();
  const auto res = c.Get(("/api/connections/" + id_ + "/rows?object=reals").c_str());
  ASSERT_TRUE(res && res->status == 200);
  expectListed(json::parse(res->body), 1, "rows");
  // Backwards from the end the rows come reversed into place, and so do their texts.
  const auto end = c.Get(("/api/connections/" + id_ + "/rows?object=reals&at=end&limit=4").c_str());
  ASSERT_TRUE(end && end->status == 200);
  const json last = json::parse(end->body);
  EXPECT_EQ(last["reals"], json::parse(R"([[0,1,"-Inf"],[1,1,"0.3"]])")) << end->body;
}

TEST_F(SqliteShell, BlobsAreSizeAndTheHexOfTheirFirst32Bytes) {
  const json ours = query("SELECT b FROM blobs ORDER BY rowid");
  // sqlite3 works out the expected value: the full size, and at most 32 bytes as 64 hex digits, in
  // lower case since hex() gives upper. For x'00ff10' that is 3 and 00ff10.
  const json theirs = sqliteShellJson(db_,
                                      "SELECT length(b) AS n, lower(hex(substr(b, 1, 32))) AS h "
                                      "FROM blobs ORDER BY rowid");
  ASSERT_EQ(ours["rows"].size(), theirs.size());
  for (size_t r = 0; r < theirs.size(); ++r) {
    EXPECT_EQ(ours["rows"][r][0], json({{"blob", theirs[r]["n"]}, {"hex", theirs[r]["h"]}}));
  }
}

TEST_F(SqliteShell, CsvExportMatchesSqlite3Csv) {
  auto c = server_->client();
  const auto res = c.Get(("/api/connections/" + id_ + "/export?format=csv&object=people").c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The whole text must agree, with header, quoting, NULLs and line ends.
  const std::string theirs = runShell("sqlite3 -csv -header " + shellQuote(db_) +
                                      " 'SELECT * FROM people ORDER BY rowid'");
  EXPECT_EQ(res->body, theirs);
}

}  // namespace
}  // namespace plovex::test
