// A database file replaced or deleted while the server has it open: the new file is read, a
// missing one is reported, never the old contents from a handle kept open.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

class ChangedFiles : public ::testing::Test {
 protected:
  // The single value tells the file apart later: whoever still reads old after a replacement is
  // reading the earlier file.
  void SetUp() override {
    execSql(db_, "CREATE TABLE t (x); INSERT INTO t VALUES ('old');");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  httplib::Result get(const std::string& what) {
    auto c = server_->client();
    return c.Get(("/api/connections/" + id_ + what).c_str());
  }
  // readOnly is sent with every run, as false too, so a plain run and a read-only one differ in
  // that value alone.
  httplib::Result console(const std::string& sql, bool readOnly = false) {
    auto c = server_->client();
    return c.Post(("/api/connections/" + id_ + "/query").c_str(),
                  json{{"sql", sql}, {"readOnly", readOnly}}.dump(), "application/json");
  }
  // What each way of reading the file shows of table t.
  std::vector<std::string> seen() {
    // Reads the same cell through the table view and through the console, in that order. The cell
    // is dumped, so its JSON quotes stay and the expected text is "old" with them. A failure
    // becomes a text of its own, so a comparison shows which way broke.
    std::vector<std::string> out;
    const auto rows = get("/rows?object=t");
    out.push_back(rows && rows->status == 200 ? json::parse(rows->body)["rows"][0][0].dump()
                                              : "rows failed");
    const auto r = console("SELECT x FROM t");
    out.push_back(r && r->status == 200
                      ? json::parse(r->body)["results"][0]["rows"][0][0].dump()
                      : "console failed");
    return out;
  }
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    const auto res = get("/schema");
    if (!res || res->status != 200) return {"schema failed"};
    const json schema = json::parse(res->body);
    for (const auto& o : schema["objects"]) names.push_back(o["name"]);
    return names;
  }
  // Takes the first entry of the list, which is enough because each test here opens a single
  // database.
  json summary() {
    auto c = server_->client();
    const auto res = c.Get("/api/connections");
    if (!res || res->status != 200) return json();
    return json::parse(res->body)["connections"][0];
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "live.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(ChangedFiles, AFileReplacedByARenameIsReadAfresh) {
  // This read has to come before the rename: without a handle already open on the old file there
  // would be nothing stale to catch.
  ASSERT_EQ(seen(), (std::vector<std::string>{"\"old\"", "\"old\""}));  // handles now pooled
  ASSERT_EQ(tables(), std::vector<std::string>{"t"});

  const std::string next = tmp_ / "next.db";
  execSql(next, "CREATE TABLE t (x); INSERT INTO t VALUES ('new'); CREATE TABLE extra (y);");
  // Both names are in the same folder, so rename swaps the new file in under the old path in one
  // step. A handle opened earlier still points at the old file, which lives on without a name.
  ASSERT_EQ(std::rename(next.c_str(), db_.c_str()), 0);

  EXPECT_EQ(seen(), (std::vector<std::string>{"\"new\"", "\"new\""}));
  EXPECT_EQ(tables(), (std::vector<std::string>{"extra", "t"}));
  EXPECT_EQ(summary()["exists"], true);
}

TEST_F(ChangedFiles, ADeletedFileIsReportedGoneEverywhereUntilItIsBack) {
  ASSERT_EQ(seen(), (std::vector<std::string>{"\"old\"", "\"old\""}));
  const std::string copy = tmp_ / "copy.db";
  // The copy is made while the file still exists, so that the same contents can come back at the
  // end.
  std::filesystem::copy_file(db_, copy);
  ASSERT_EQ(std::remove(db_.c_str()), 0);

  EXPECT_EQ(summary()["exists"], false);
  EXPECT_TRUE(summary()["sizeBytes"].is_null());
  const auto info = get("");
  ASSERT_TRUE(info);
  // Asking about the connection itself still succeeds and says that the file is missing; requests
  // that need its contents get 410 below.
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(json::parse(info->body)["exists"], false);
  EXPECT_TRUE(json::parse(info->body)["readOnly"].is_null());
  struct Case {
    const char* name;
    httplib::Result res;
  };
  // The requests all run here, in the order written, while the file is gone; the loop then checks
  // their answers. The write comes last, so a file it created could not make an earlier read
  // succeed.
  Case cases[] = {
      {"rows", get("/rows?object=t")},
      {"schema", get("/schema")},
      {"console read", console("SELECT x FROM t")},
      {"console read-only run", console("SELECT x FROM t", true)},
      {"export of a table", get("/export?object=t&format=csv")},
      {"export of a query", get("/export?sql=SELECT%20x%20FROM%20t&format=json")},
      {"console write", console("INSERT INTO t VALUES ('lost')")},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.res);
    EXPECT_EQ(k.res->status, 410) << k.res->body;
    EXPECT_NE(k.res->body.find("the database file is gone (deleted or moved away): "),
              std::string::npos)
        << k.res->body;
  }
  EXPECT_FALSE(std::filesystem::exists(db_)) << "a write must not create the file anew";

  ASSERT_EQ(std::rename(copy.c_str(), db_.c_str()), 0);
  // The same connection works again without being reopened, as soon as a file is back at its path.
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"old\"", "\"old\""}));
  EXPECT_EQ(summary()["exists"], true);
}

}  // namespace
}  // namespace plovex::test
