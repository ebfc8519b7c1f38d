// Long TEXT values: pages and console results carry only their start and their size; exports
// carry them whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Loads one table with five text values sized around a 64 KiB preview limit, then reads them back
// through a running server. The fixture builds the database first, opens it in the server and
// keeps the connection id that the request paths need. Rows pages and console results must show a
// long value as an object with its start and full byte count, while JSON and CSV exports must hold
// each value whole. The same list of cases feeds the inserts and the comparisons, so both sides
// always agree on the data. Paging is checked both ways for order and for short cursors.
constexpr size_t kPreview = 64 * 1024;

// About 5 MB, with a two-byte character across the preview's end.
std::string bigText() {
  // The filler takes bytes 0 to 65534, so the next character lands on bytes 65535 and 65536. A
  // plain cut after 65536 bytes would keep only half of it, which is why case 1 expects 65535
  // bytes.
  std::string s(kPreview - 1, 'a');
  s += "\xc3\xa9";  // é
  while (s.size() < 5 * 1024 * 1024) s += "0123456789 line\n";
  // The ending lies far past the preview, so only a value carried whole can match it. The line
  // ends added by the loop also make this the one value that CSV has to quote.
  return s + "THE END";
}

struct Case {
  int id;
  std::string value;
  std::optional<size_t> previewBytes;  // nullopt: the value arrives whole
};

std::vector<Case> cases() {
  // The sizes sit on either side of the limit: exactly 65536 bytes arrives whole, 65537 is cut to
  // 65536. In case 4 the four-byte character starts at byte 65534, so the cut would fall inside it
  // and the preview backs up to 65534. First letters a, b, c, d and s keep body order equal to id
  // order, which the paging test relies on.
  return {
      {1, bigText(), kPreview - 1},
      {2, std::string(kPreview, 'b'), std::nullopt},
      {3, std::string(kPreview + 1, 'c'), kPreview},
      {4, std::string(kPreview - 2, 'd') + "\xf0\x9f\x98\x80" + "tail", kPreview - 2},  // 😀
      {5, "short", std::nullopt},
  };
}

class LargeCells : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sql = "CREATE TABLE doc (id INTEGER PRIMARY KEY, body TEXT);";
    for (const auto& c : cases_) {
      // Values go into the SQL unescaped, so a new case must not contain a single quote.
      sql += "INSERT INTO doc VALUES (" + std::to_string(c.id) + ", '" + c.value + "');";
    }
    execSql(db_, sql);
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  // Each row's body cell checked against its case.
  void expectPreviews(const json& rows) {
    // Rows are matched to cases by position, so they must arrive in id order with the body as
    // second column.
    ASSERT_EQ(rows.size(), cases_.size());
    for (size_t i = 0; i < cases_.size(); ++i) {
      const Case& c = cases_[i];
      const json& cell = rows[i][1];
      SCOPED_TRACE("row " + std::to_string(c.id));
      if (!c.previewBytes) {
        EXPECT_EQ(cell, c.value);
        continue;
      }
      ASSERT_TRUE(cell.is_object()) << cell.dump().substr(0, 100);
      // The count is that of the whole value, not of the text sent: row 3 reports 65537 beside
      // 65536 characters of text.
      EXPECT_EQ(cell["bytes"], c.value.size());
      EXPECT_EQ(cell["text"], c.value.substr(0, *c.previewBytes));
    }
  }

  std::vector<Case> cases_ = cases();
  TempDir tmp_;
  // Built from the temporary folder, so it has to be declared after it. The server comes later
  // still and is therefore destroyed before the folder.
  std::string db_ = tmp_ / "large.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(LargeCells, APageCarriesTheStartOfLongTextAndItsSize) {
  auto c = server_->client();
  const auto res = c.Get(("/api/connections/" + id_ + "/rows?object=doc").c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
  // Five rows at 65536 + 1024 bytes allow 332800 in all, so a single 5 MB value sent whole breaks
  // the bound.
  EXPECT_LT(res->body.size(), cases_.size() * (kPreview + 1024));
  expectPreviews(json::parse(res->body)["rows"]);
}

TEST_F(LargeCells, AConsoleResultCarriesTheStartOfLongTextAndItsSize) {
  auto c = server_->client();
  const json body = {{"sql", "SELECT id, body FROM doc ORDER BY id"}};
  const auto res =
      c.Post(("/api/connections/" + id_ + "/query").c_str(), body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
  EXPECT_LT(res->body.size(), cases_.size() * (kPreview + 1024));
  expectPreviews(json::parse(res->body)["results"][0]["rows"]);
}

// Cursors travel in addresses: a long sort value must not make them long.
TEST_F(LargeCells, PagingSortedByLongTextKeepsCursorsShort) {
  auto c = server_->client();
  auto page = [&](const std::string& query) {
    const auto res =
        c.Get(("/api/connections/" + id_ + "/rows?object=doc&limit=2&" + query).c_str());
    EXPECT_TRUE(res);
    // A failed request gives a null value, which has no rows and no cursor, so the loops below end
    // instead of crashing.
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << query.substr(0, 100) << ": " << res->body.substr(0, 200);
    const json j = json::parse(res->body);
    for (const char* way : {"next", "prev"}) {
      if (j[way].is_string()) {
        EXPECT_LT(j[way].get<std::string>().size(), 2000u) << way;
      }
    }
    return j;
  };
  for (const char* dir : {"asc", "desc"}) {
    SCOPED_TRACE(dir);
    std::vector<int> expected = {1, 2, 3, 4, 5};  // the bodies sort as their ids do
    if (std::string(dir) == "desc") std::reverse(expected.begin(), expected.end());
    const std::string order = std::string("sort=body&dir=") + dir;
    std::vector<int> forward;
    json p = page(order);
    // Five rows at two a page need three pages; the bound stops a cursor that never runs out from
    // hanging the test.
    for (int guard = 0; guard < 10; ++guard) {
      for (const auto& row : p["rows"]) forward.push_back(row[0]);
      if (!p["next"].is_string()) break;
      p = page(order + "&after=" + p["next"].get<std::string>());
    }
    EXPECT_EQ(forward, expected);
    std::vector<int> backward;
    p = page(order + "&at=end");
    for (int guard = 0; guard < 10; ++guard) {
      std::vector<int> ids;
      for (const auto& row : p["rows"]) ids.push_back(row[0]);
      // Pages come last first but each is in forward order, so each goes in front as a block: 4 5,
      // then 2 3, then 1 gives 1 to 5.
      backward.insert(backward.begin(), ids.begin(), ids.end());
      if (!p["prev"].is_string()) break;
      p = page(order + "&before=" + p["prev"].get<std::string>());
    }
    EXPECT_EQ(backward, expected);
  }
}

TEST_F(LargeCells, ExportsCarryLongTextWhole) {
  auto c = server_->client();
  for (const char* format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    const auto res = c.Get(
        ("/api/connections/" + id_ + "/export?object=doc&format=" + std::string(format)).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    if (std::string(format) == "json") {
      const json rows = json::parse(res->body);
      ASSERT_EQ(rows.size(), cases_.size());
      // Export rows are objects keyed by column name, unlike the arrays in pages.
      for (size_t i = 0; i < cases_.size(); ++i) EXPECT_EQ(rows[i]["body"], cases_[i].value);
    } else {
      // The big value holds line ends, so it is quoted; the others are bare.
      std::string expected = "id,body\n";
      for (const auto& row : cases_) {
        const bool quoted = row.value.find('\n') != std::string::npos;
        expected +=
            std::to_string(row.id) + "," + (quoted ? "\"" + row.value + "\"" : row.value) + "\n";
      }
      // Compared as a plain truth value, so that a mismatch prints the size and not megabytes of
      // text.
      EXPECT_TRUE(res->body == expected) << "CSV export of " << res->body.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace plovex::test
