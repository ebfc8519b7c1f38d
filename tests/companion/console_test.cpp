// The SQL console: statements in order, errors, row limit, time limit, cancellation, locks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Drives the server's SQL query endpoint over HTTP and checks its JSON replies. Each test gets a
// fresh database whose table a holds 2500 rows, plus a server that has opened it; run posts one
// request, and count reads the table back to show what a script really left behind. SQL failures
// arrive as an error object in a reply with status 200, while badly formed requests get 400. The
// query below never ends by itself, so the time limit and cancel tests can be sure that something
// else stopped it.
constexpr const char* kEndless =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is filled before the server starts; x runs from 1 to 2500, and later row counts
    // are measured against that.
    execSql(db_, R"sql(
      CREATE TABLE a (x INTEGER);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
      INSERT INTO a SELECT i FROM n;)sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  // A failed connection or an unexpected status marks the test as failed but doesn't stop it.
  // Without a reply the result is a null json. Each call makes its own client, so a call may run
  // on another thread.
  json run(const json& body, int expectStatus = 200) {
    auto c = server_->client();
    const auto res =
        c.Post(("/api/connections/" + id_ + "/query").c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, expectStatus) << res->body;
    return json::parse(res->body);
  }

  // Counts through the console itself, so a right answer also shows that the connection still
  // works after whatever came before.
  std::int64_t count() {
    return run({{"sql", "SELECT count(*) FROM a"}})["results"][0]["rows"][0][0];
  }

  // The order matters: db_ is built from tmp_, and since members are destroyed in reverse, the
  // server goes before its folder.
  TempDir tmp_;
  std::string db_ = tmp_ / "console.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(Console, RunsSeveralStatementsAndReportsRowsChanged) {
  const json r = run({{"sql",
                       "CREATE TABLE b (x, y);\n"
                       "INSERT INTO b VALUES (1, 'one'), (2, 'two'), (3, NULL);\n"
                       "-- a comment between statements\n"
                       "UPDATE b SET y = 'many' WHERE x > 1;\n"
                       "SELECT x, y FROM b ORDER BY x;  "}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The comment yields no result of its own, so the UPDATE is at index 2 and the SELECT at index
  // 3.
  ASSERT_EQ(r["results"].size(), 4u);
  EXPECT_EQ(r["results"][1]["changes"], 3);
  EXPECT_EQ(r["results"][2]["changes"], 2);
  EXPECT_EQ(r["results"][3]["changes"], 0);
  // The statement's text comes back without the blanks that followed it.
  EXPECT_EQ(r["results"][3]["sql"], "SELECT x, y FROM b ORDER BY x;");
  EXPECT_EQ(r["results"][3]["columns"], json::array({"x", "y"}));
  EXPECT_EQ(r["results"][3]["rows"], json::parse(R"([[1,"one"],[2,"many"],[3,"many"]])"));
  EXPECT_EQ(r["results"][3]["truncated"], false);
}

TEST_F(Console, StopsAtTheFirstFailingStatementWithSqlitesMessage) {
  const json r =
      run({{"sql", "INSERT INTO a VALUES (-1); SELEC oops; INSERT INTO a VALUES (-2);"}});
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["error"]["statementIndex"], 1);
  EXPECT_EQ(r["error"]["message"], "near \"SELEC\": syntax error");
  // Counted from zero over the whole script: the INSERT with its semicolon fills 0 to 25, the
  // space is 26 and SELEC starts at 27.
  EXPECT_EQ(r["error"]["offset"], 27);
  // The first INSERT stays and the third statement never runs, so 2500 becomes 2501.
  EXPECT_EQ(count(), 2501);
  const json missing = run({{"sql", "SELECT nope FROM a"}});
  EXPECT_EQ(missing["error"]["message"], "no such column: nope");
}

TEST_F(Console, ResultSetsStopAtMaxRowsAndSayTheyWereTruncated) {
  // The limit holds for each statement separately: the first result is cut at 5 rows, and the
  // second, with its single row, is complete.
  const json r = run({{"sql", "SELECT x FROM a ORDER BY x; SELECT 1"}, {"maxRows", 5}});
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["rows"], json::parse("[[1],[2],[3],[4],[5]]"));
  EXPECT_EQ(r["results"][0]["truncated"], true);
  EXPECT_EQ(r["results"][1]["truncated"], false);
  run({{"sql", "SELECT 1"}, {"maxRows", -1}}, 400);
  run({{"sql", 5}}, 400);
}

TEST_F(Console, TheTimeLimitInterruptsALongQuery) {
  const auto start = std::chrono::steady_clock::now();
  const json r = run({{"sql", kEndless}, {"timeoutMs", 300}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["error"]["kind"], "timeout") << r.dump();
  EXPECT_NE(r["error"]["message"].get<std::string>().find("timed out after 300 ms"),
            std::string::npos);
  // Leaves about two seconds beyond the 300 ms limit for slow machines.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  EXPECT_EQ(count(), 2500);  // the pooled connection works afterwards
}

TEST_F(Console, ARunningQueryCanBeCancelledByItsId) {
  // The request blocks until the query ends, so it needs its own thread. The 60 second limit is
  // far beyond the 5 second wait below, so only the cancel can explain an end in time.
  auto running = std::async(std::launch::async, [&] {
    return run({{"sql", kEndless}, {"timeoutMs", 60000}, {"queryId", "q-1"}});
  });
  auto c = server_->client();
  bool cancelled = false;
  // The first cancel may arrive before the query has started and then answers false, so it is
  // repeated until one takes hold.
  EXPECT_TRUE(waitUntil([&] {
    const auto res = c.Post("/api/queries/q-1/cancel", "", "text/plain");
    cancelled = res && json::parse(res->body)["cancelled"] == true;
    return cancelled;
  }));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const json r = running.get();
  EXPECT_EQ(r["error"]["kind"], "cancelled") << r.dump();
  // Once the query has ended its id no longer matches anything to cancel.
  const auto res = c.Post("/api/queries/q-1/cancel", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["cancelled"], false);
}

TEST_F(Console, ALockedDatabaseSaysSo) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and it is held while the console tries its own
  // INSERT.
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO a VALUES (0);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const json r = run({{"sql", "INSERT INTO a VALUES (-5)"}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(r["error"]["kind"], "busy") << r.dump();
  EXPECT_NE(r["error"]["message"].get<std::string>().find("database is locked"), std::string::npos);
  // Neither row remains: 0 was rolled back and -5 was never written.
  EXPECT_EQ(count(), 2500);
}

TEST_F(Console, ATransactionLeftOpenIsRolledBackWithAWarning) {
  const json r = run({{"sql", "BEGIN; DELETE FROM a;"}});
  EXPECT_FALSE(r.contains("error"));
  EXPECT_TRUE(r.contains("warning")) << r.dump();
  EXPECT_EQ(count(), 2500);
  // With its COMMIT the same kind of script gives no warning, and the 500 rows above 2000 are
  // gone.
  const json committed = run({{"sql", "BEGIN; DELETE FROM a WHERE x > 2000; COMMIT;"}});
  EXPECT_FALSE(committed.contains("warning"));
  EXPECT_EQ(count(), 2000);
}

TEST_F(Console, AReadOnlyDatabaseSaysSo) {
  const auto user = unprivileged();
  // Root ignores file permission bits, so the read-only file only has an effect for a server
  // running as another user.
  if (!user) GTEST_SKIP() << "cannot run the server without root's rights";
  ::chmod(db_.c_str(), 0444);
  shareWithUnprivileged(tmp_.path(), tmp_ / "data2");
  // It needs a data folder of its own, because the fixture's server already holds the first one.
  Server server(tmp_ / "data2", {}, user->prefix);
  const std::string id = server.open(db_);
  auto c = server.client();
  const auto info = c.Get(("/api/connections/" + id).c_str());
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body)["readOnly"], true) << info->body;
  const auto res =
      c.Post(("/api/connections/" + id + "/query").c_str(),
             json{{"sql", "SELECT count(*) FROM a; DELETE FROM a"}}.dump(), "application/json");
  ASSERT_TRUE(res);
  const json r = json::parse(res->body);
  // Reading still works; only the DELETE that follows is refused.
  EXPECT_EQ(r["results"][0]["rows"][0][0], 2500);
  EXPECT_EQ(r["error"]["kind"], "readonly") << r.dump();
  EXPECT_NE(r["error"]["message"].get<std::string>().find("read-only"), std::string::npos);
}

}  // namespace
}  // namespace plovex::test
