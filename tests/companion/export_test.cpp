// Exports: streamed CSV and JSON of a table or a query, read-only, and not in the way of pages.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Drives the export route over HTTP against a table of 50,000 rows and checks the bodies that come
// back. The fixture fills the database file first, then starts a server and opens the file in it;
// the id from that step goes into the request paths. Later tests compare an export with the rows
// that the paging route gives for the same selection, and run both routes at the same time.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // The label holds quotes and a comma, so CSV quoting and JSON escaping both have work to do.
    // Dividing by 4.0 keeps amount a REAL, 0.25 for row 1. Only ids divisible by 1000 get a BLOB,
    // which makes 50 rows; data is NULL in the others.
    execSql(db_, R"sql(
      CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, amount REAL, data BLOB);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
      INSERT INTO big SELECT i, 'label "' || i || '", ok', i / 4.0,
        CASE WHEN i % 1000 = 0 THEN randomblob(64) END FROM n;)sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  // The query is appended as it stands, so a caller writes a space as %20 and a percent sign as
  // %25 itself.
  httplib::Result get(const std::string& query) {
    auto c = server_->client();
    return c.Get(("/api/connections/" + id_ + "/export?" + query).c_str());
  }

  // Declared first because db_ is built from it, and destroyed last, so that the directory
  // outlives the server working in it.
  TempDir tmp_;
  std::string db_ = tmp_ / "export.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(Export, ATableAsJsonIsStreamedWithEveryRowAndWholeBlobs) {
  const auto res = get("object=big&format=json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"big.json\"");
  const json rows = json::parse(res->body);
  ASSERT_EQ(rows.size(), 50000u);
  EXPECT_EQ(rows[0],
            json::parse(R"({"id":1,"label":"label \"1\", ok","amount":0.25,"data":null})"));
  // Index 999 is id 1000, the first row with a BLOB. The "blob" member holds its length in bytes,
  // and 64 bytes make 128 hex digits.
  EXPECT_EQ(rows[999]["data"]["blob"], 64);
  EXPECT_EQ(rows[999]["data"]["hex"].get<std::string>().size(), 128u);
  EXPECT_EQ(rows[49999]["id"], 50000);
}

TEST_F(Export, AQueryAsCsvHasAHeaderAndQuotedFields) {
  const auto res =
      get("sql=SELECT%20id,%20label%20FROM%20big%20WHERE%20id%20%3C%3D%202&format=csv");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "id,label\n1,\"label \"\"1\"\", ok\"\n2,\"label \"\"2\"\", ok\"\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
}

TEST_F(Export, AnExportNeverWrites) {
  struct Case {
    const char* sql;
    const char* reason;
  };
  // The second case matters most: with RETURNING a DELETE yields rows too, so a check for result
  // columns alone would let it through.
  const std::vector<Case> cases = {
      {"DELETE%20FROM%20big", "reads rows"},
      {"DELETE%20FROM%20big%20RETURNING%20id", "reads rows"},
      {"SELECT%201;%20DELETE%20FROM%20big", "one statement"},
      {"SELEC%201", "syntax error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    const auto res = get(std::string("format=json&sql=") + k.sql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find(k.reason), std::string::npos) << res->body;
  }
  const auto empty = get("object=big&format=csv");
  ASSERT_TRUE(empty);
  // One header line and 50,000 rows. No label contains a line break, so counting them counts
  // records, and a lower number would mean that a DELETE above had run.
  EXPECT_EQ(std::count(empty->body.begin(), empty->body.end(), '\n'), 50001);
}

// The rows the grid pages through, in its order, as JSON objects like an export's.
json gridRows(httplib::Client& c, const std::string& base) {
  json rows = json::array();
  std::string cursor;
  for (;;) {
    const auto res = c.Get((base + "&limit=1000" + (cursor.empty() ? "" : "&after=" + cursor)).c_str());
    // Throws because a fatal gtest assertion needs a function that returns void.
    if (!res || res->status != 200) throw std::runtime_error("no page: " + (res ? res->body : ""));
    const json page = json::parse(res->body);
    for (const auto& row : page["rows"]) {
      json object = json::object();
      // A page gives rows as arrays beside one list of column names. Keyed by name they compare
      // equal to an export's objects, whatever order the members come in.
      for (size_t i = 0; i < row.size(); ++i) object[page["columns"][i].get<std::string>()] = row[i];
      rows.push_back(object);
    }
    if (page["next"].is_null()) return rows;
    cursor = page["next"];
  }
}

TEST_F(Export, AnExportOfAGridHasTheRowsItsFiltersAndSortShowInItsOrder) {
  // The note column is NULL for every fifth row and otherwise 0 to 12, so sorting 3000 rows by it
  // leaves long runs of equal values. The comparison row by row holds only if both routes order
  // such ties alike.
  execSql(db_, R"sql(
    CREATE TABLE w (k TEXT, n INTEGER, note, PRIMARY KEY (k, n)) WITHOUT ROWID;
    WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000)
    INSERT INTO w SELECT 'k' || (i % 7), i, CASE WHEN i % 5 THEN i % 13 END FROM s;
    CREATE VIEW small AS SELECT id, label, amount FROM big WHERE id % 10 = 0;)sql");
  // The first selection keeps ids 1001 to 4500, which is 3500 rows and so more than one page of
  // 1000; this takes the cursor through a descending sort.
  const std::vector<std::string> selections = {
      "object=big&sort=amount&dir=desc&filter=id~gt~1000&filter=id~le~4500",
      "object=big&filter=data~notnull",
      "object=big&sort=label&filter=label~like~%25\"7%25",
      "object=w&sort=note&filter=k~eq~k3",
      "object=w&sort=note&dir=desc&filter=note~ne~4",
      "object=small&sort=amount&dir=desc&filter=id~lt~2000",
  };
  auto c = server_->client();
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection);
    const json shown = gridRows(c, "/api/connections/" + id_ + "/rows?" + selection);
    // Keeps two empty results from passing as equal.
    ASSERT_GT(shown.size(), 5u);
    const auto res = get(selection + "&format=json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json exported = json::parse(res->body);
    ASSERT_EQ(exported.size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      // Pages carry a BLOB's first bytes, exports all of them.
      for (auto& [name, value] : exported[i].items()) {
        // 64 hex digits are the first 32 bytes. The length in "blob" is left alone and must still
        // agree.
        if (value.is_object()) value["hex"] = value["hex"].get<std::string>().substr(0, 64);
      }
      ASSERT_EQ(exported[i], shown[i]) << "row " << i;
    }
  }
  const auto bad = get("object=big&format=csv&filter=nope~eq~1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("no such column: nope"), std::string::npos);
}

TEST_F(Export, PagesAreServedWhileSixteenExportsStream) {
  std::vector<std::future<size_t>> exports;
  for (int i = 0; i < 16; ++i) {
    // The async policy starts a thread at once. The default policy may put the work off until
    // get(), and the pages below would then meet no exports.
    exports.push_back(std::async(std::launch::async, [this] {
      auto c = server_->client();
      size_t bytes = 0;
      c.Get(("/api/connections/" + id_ + "/export?object=big&format=json").c_str(),
            [&](const char*, size_t n) {
              // Only counts, so that sixteen bodies are not held in memory; returning true asks
              // for the next part.
              bytes += n;
              return true;
            });
      return bytes;
    }));
  }
  auto c = server_->client();
  for (int i = 0; i < 20; ++i) {
    const auto page = c.Get(("/api/connections/" + id_ + "/rows?object=big&limit=50").c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
  size_t first = 0;
  for (auto& e : exports) {
    const size_t bytes = e.get();
    if (!first) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  // Equal counts alone could come from sixteen equal error replies, which this floor rules out.
  EXPECT_GT(first, 1000000u);
}

}  // namespace
}  // namespace plovex::test
