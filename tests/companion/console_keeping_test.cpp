// What the console keeps per connection: tabs and their SQL, the history of runs and saved
// queries, in the data folder, across restarts of the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

class ConsoleKeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    execSql(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO t (v) VALUES ('a'), ('b'), ('c');");
    start();
  }

  // session: the window session the app names (PLOVEX_WINDOW_SESSION), or none.
  void start(const std::string& session = "") {
    // Every start uses the same data folder, so whatever a test finds after a restart was read
    // back from disk.
    std::vector<std::string> env;
    if (!session.empty()) env.push_back("PLOVEX_WINDOW_SESSION=" + session);
    server_ = std::make_unique<Server>(tmp_ / "data", env);
    id_ = server_->open(db_);
  }

  // Ends the server the way the app does at quit, or abruptly, and starts a new one.
  void restart(int signal, const std::string& session = "") {
    stop(signal);
    start(session);
  }

  // Waits for the process to end before dropping it, so that no two servers work in the folder at
  // once. Until start() runs again server_ is null and call() must not be used. A failed ASSERT
  // leaves just this function, not the test.
  void stop(int signal = SIGTERM) {
    server_->process().signal(signal);
    ASSERT_TRUE(server_->process().wait());
    server_.reset();
  }

  // The folder has to exist, or directory_iterator throws; the tests save something for the
  // connection before they come here.
  std::vector<std::string> consoleFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "data/consoles")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  json call(const std::string& method, const std::string& path, const json& body = nullptr,
            int expectStatus = 200) {
    // A null body is sent as no text at all, and a method other than GET, PUT and POST is sent as
    // DELETE. The status is checked here, so callers name just the ones that are not 200. A
    // missing answer throws, which ends the test instead of letting it go on with an empty value.
    auto c = server_->client();
    const std::string url = "/api/connections/" + id_ + path;
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"    ? c.Get(url.c_str())
                          : method == "PUT"  ? c.Put(url.c_str(), text, "application/json")
                          : method == "POST" ? c.Post(url.c_str(), text, "application/json")
                                             : c.Delete(url.c_str());
    if (!res) throw std::runtime_error("no answer to " + method + " " + path);
    EXPECT_EQ(res->status, expectStatus) << method << " " << path << ": " << res->body;
    return json::parse(res->body);
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "keep.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(ConsoleKeeping, TabsSavedQueriesAndSettingsSurviveAnyEndOfTheServer) {
  // The state of a connection with nothing kept: there is no object field yet, and the settings
  // are the defaults the later checks build on.
  EXPECT_EQ(call("GET", "/console"), json::parse(R"({"tabs":[],"current":null,"saved":[],
                                                     "settings":{"maxRows":1000,"timeoutMs":30000,"foreignKeys":true}})"));
  // The second tab holds a line break and a letter beyond ASCII, so the text has to survive
  // escaping and encoding on its way to the file and back.
  const json tabs = json::parse(R"({"tabs":[{"id":"console","sql":"SELECT 1;"},
                                            {"id":"console-3","sql":"-- notes\nSELECT 'ünïcode';"}],
                                    "current":"console-3"})");
  call("PUT", "/console/tabs", tabs);
  call("POST", "/console/saved", {{"name", "all of t"}, {"sql", "SELECT * FROM t"}});
  call("POST", "/console/saved", {{"name", "b first"}, {"sql", "SELECT 2"}});
  call("POST", "/console/saved", {{"name", "b first"}, {"sql", "SELECT 3"}});  // replaces
  // The settings are sent one at a time and have to be merged: the later foreignKeys leaves
  // maxRows at 50, and timeoutMs, which is not sent, keeps its default of 30000.
  call("PUT", "/console/settings", {{"maxRows", 50}});
  call("PUT", "/console/view", {{"object", "t"}});
  call("PUT", "/console/settings", {{"foreignKeys", false}});

  // SIGKILL gives the server no chance to save on its way out, so each change has to be on disk by
  // then. The second round also shows that a start followed by a normal end loses nothing.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    restart(signal);
    const json state = call("GET", "/console");
    EXPECT_EQ(state["tabs"], tabs["tabs"]);
    EXPECT_EQ(state["current"], "console-3");
    ASSERT_EQ(state["saved"].size(), 2u);
    EXPECT_EQ(state["saved"][0]["name"], "all of t");
    EXPECT_EQ(state["saved"][1]["sql"], "SELECT 3");
    EXPECT_EQ(state["settings"], json::parse(R"({"maxRows":50,"timeoutMs":30000,"foreignKeys":false})"));
    EXPECT_EQ(state["object"], "t") << "the table shown last";
  }

  // The first removal succeeds and the same one again finds nothing and answers 404.
  call("DELETE", "/console/saved?name=all%20of%20t");
  call("DELETE", "/console/saved?name=all%20of%20t", nullptr, 404);
  call("PUT", "/console/tabs", json::parse(R"({"tabs":[]})"));
  restart(SIGTERM);
  const json state = call("GET", "/console");
  EXPECT_EQ(state["tabs"], json::array());
  EXPECT_EQ(state["saved"].size(), 1u);
}

TEST_F(ConsoleKeeping, HistoryKeepsEachRunWithItsOutcomeAndIsSearchable) {
  call("POST", "/query", {{"sql", "SELECT * FROM t WHERE id < 3"}});
  call("POST", "/query", {{"sql", "UPDATE t SET v = 'z'; SELECT 1"}});
  call("POST", "/query", {{"sql", "SELECT 1; SELECT * FROM missing_table"}});
  restart(SIGTERM);

  const json all = call("GET", "/console/history")["entries"];
  ASSERT_EQ(all.size(), 3u);
  // Newest first.
  EXPECT_EQ(all[0]["sql"], "SELECT 1; SELECT * FROM missing_table");
  EXPECT_EQ(all[0]["error"], "no such table: missing_table");
  // statements counts what finished before the error: SELECT 1 did, the statement on the missing
  // table did not.
  EXPECT_EQ(all[0]["statements"], 1);
  // One run can have both numbers: the UPDATE changes the 3 rows of t and the SELECT after it
  // returns 1 row.
  EXPECT_EQ(all[1]["changes"], 3);
  EXPECT_EQ(all[1]["rows"], 1);
  EXPECT_FALSE(all[1].contains("error"));
  EXPECT_EQ(all[2]["rows"], 2);
  for (const auto& e : all) {
    EXPECT_GE(e["elapsedMs"].get<double>(), 0);
    // at is a time in milliseconds; one given in seconds would be about a thousand times smaller
    // and fail here.
    EXPECT_GT(e["at"].get<std::int64_t>(), 1700000000000);
  }
  // Equal times are allowed, as two short runs can fall into the same millisecond.
  EXPECT_GE(all[0]["at"], all[2]["at"]);

  struct Case {
    const char* query;
    std::vector<const char*> sql;
  };
  // The search ignores letter case and takes its text literally: the decoded select * from finds
  // the two runs that contain those very characters, but not the UPDATE run, which ends in SELECT
  // 1.
  const std::vector<Case> cases = {
      {"q=update", {"UPDATE t SET v = 'z'; SELECT 1"}},
      {"q=select%20%2a%20from", {"SELECT 1; SELECT * FROM missing_table", "SELECT * FROM t WHERE id < 3"}},
      {"q=nothing%20like%20this", {}},
      {"limit=1", {"SELECT 1; SELECT * FROM missing_table"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    const json found = call("GET", std::string("/console/history?") + k.query)["entries"];
    ASSERT_EQ(found.size(), k.sql.size());
    for (size_t i = 0; i < k.sql.size(); ++i) EXPECT_EQ(found[i]["sql"], k.sql[i]);
  }
}

TEST_F(ConsoleKeeping, TheHistoryKeepsTheLatestRunsAndCutsLongSql) {
  const std::string longSql = "SELECT '" + std::string(70 * 1024, 'x') + "'";
  call("POST", "/query", {{"sql", longSql}});
  // With the long one that makes 506 runs, of which 500 are kept. The six oldest fall out, the
  // long one and SELECT 0 to 4, so SELECT 5 is the last entry.
  for (int i = 0; i < 505; ++i) call("POST", "/query", {{"sql", "SELECT " + std::to_string(i)}});
  const json all = call("GET", "/console/history?limit=500")["entries"];
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[0]["sql"], "SELECT 504");
  EXPECT_EQ(all[499]["sql"], "SELECT 5");

  restart(SIGKILL);
  // The first long run has dropped out by now, so another is needed to measure the cut: its 70 KB
  // and a little more come back as exactly 64 KB.
  call("POST", "/query", {{"sql", longSql}});
  const json latest = call("GET", "/console/history?limit=1")["entries"];
  EXPECT_EQ(latest[0]["sql"].get<std::string>().size(), 64u * 1024);
  // The limit still holds after the restart: one more run came in, so SELECT 5 went and SELECT 6
  // is the oldest.
  EXPECT_EQ(call("GET", "/console/history?limit=500")["entries"][499]["sql"], "SELECT 6");
}

TEST_F(ConsoleKeeping, AHistoryLineCutShortByACrashCostsOnlyThatRun) {
  call("POST", "/query", {{"sql", "SELECT 'first'"}});
  call("POST", "/query", {{"sql", "SELECT 'second'"}});
  // The server is killed and waited for before the file is touched, so nothing else writes to it
  // meanwhile.
  server_->process().signal(SIGKILL);
  ASSERT_TRUE(server_->process().wait());
  const std::string file = tmp_ / ("data/consoles/" + id_ + ".history.jsonl");
  // Half a line without a line break at its end, as a write that was broken off leaves it. The
  // next run must not be joined to this fragment, or it would be lost with it.
  writeFile(file, readFile(file) + "{\"sql\":\"SELECT 'cut");
  // The old Server object goes first, as start() would otherwise build the new one while the old
  // one still exists.
  server_.reset();
  start();
  call("POST", "/query", {{"sql", "SELECT 'third'"}});
  // Another restart, so that all three runs are read from the file, the one after the fragment
  // included.
  restart(SIGTERM);
  std::vector<std::string> sql;
  const json entries = call("GET", "/console/history")["entries"];
  for (const auto& e : entries) sql.push_back(e["sql"]);
  EXPECT_EQ(sql, (std::vector<std::string>{"SELECT 'third'", "SELECT 'second'", "SELECT 'first'"}));
}

TEST_F(ConsoleKeeping, MalformedBodiesAreRefusedAndChangeNothing) {
  call("PUT", "/console/tabs", json::parse(R"({"tabs":[{"id":"console","sql":"SELECT 1"}]})"));
  // Each body is valid JSON with one thing wrong: a type, a missing or empty field, or a number
  // that is not positive.
  const std::vector<std::pair<std::string, json>> cases = {
      {"/console/tabs", json::parse(R"({"tabs":"no"})")},
      {"/console/tabs", json::parse(R"({"tabs":[{"id":"console"}]})")},
      {"/console/tabs", json::parse(R"({"tabs":[{"id":"","sql":""}]})")},
      {"/console/settings", json::parse(R"({"maxRows":-1})")},
      {"/console/settings", json::parse(R"({"timeoutMs":0})")},
      {"/console/settings", json::parse(R"({"timeoutMs":"10"})")},
      {"/console/view", json::parse(R"({"object":""})")},
      {"/console/view", json::parse(R"({"object":7})")},
      {"/console/settings", json::parse(R"({"foreignKeys":"off"})")},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(body.dump());
    call("PUT", path, body, 400);
  }
  call("POST", "/console/saved", json::parse(R"({"name":"  ","sql":"SELECT 1"})"), 400);
  // The tab saved at the start is still there, the settings are the defaults, and no refused value
  // was taken over in part.
  const json state = call("GET", "/console");
  EXPECT_EQ(state["tabs"].size(), 1u);
  EXPECT_EQ(state["settings"]["maxRows"], 1000);
  EXPECT_EQ(state["saved"], json::array());
  EXPECT_FALSE(state.contains("object"));
}

TEST_F(ConsoleKeeping, AReadOnlyRunReadsButCannotWrite) {
  const json read = call("POST", "/query", {{"sql", "SELECT v FROM t ORDER BY id"}, {"readOnly", true}});
  EXPECT_EQ(read["results"][0]["rows"], json::parse(R"([["a"],["b"],["c"]])"));
  // The refusal comes from running the SQL, so the request itself answers 200, which call()
  // checks, and the error is in the body.
  const json write = call("POST", "/query", {{"sql", "DELETE FROM t"}, {"readOnly", true}});
  EXPECT_EQ(write["error"]["kind"], "readonly") << write.dump();
  // A count by a plain run shows that the rows are really still there, whatever the reply said.
  EXPECT_EQ(call("POST", "/query", {{"sql", "SELECT count(*) FROM t"}})["results"][0]["rows"][0][0], 3);
  call("POST", "/query", {{"sql", "SELECT 1"}, {"readOnly", "yes"}}, 400);
}

// The grid's undo history outlives a restart of the server within one window session (the app
// names it to each server it starts), and not into another one: a later run of the window, or a
// server the tool started, which is a session of its own.
TEST_F(ConsoleKeeping, TheUndoHistoryIsKeptForTheWindowSessionOnly) {
  restart(SIGTERM, "window-1");
  // Entries are given back as they were sent, nested values and letters beyond ASCII included; the
  // two need not have the same fields.
  const json undo = json::parse(R"({"entries":[{"kind":"edit","object":"t","key":[1],"column":"v",
                                               "value":"a","seen":"ä"},{"kind":"insert","key":[4]}]})");
  call("PUT", "/undo", undo);
  EXPECT_EQ(call("GET", "/undo"), undo);
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    restart(signal, "window-1");
    EXPECT_EQ(call("GET", "/undo"), undo);
  }
  restart(SIGTERM, "window-2");
  EXPECT_EQ(call("GET", "/undo"), json::parse(R"({"entries":[]})"));
  // A server without a session name gets nothing of an earlier session, and what is put there is
  // gone after its restart, although neither start names a window.
  restart(SIGTERM);
  EXPECT_EQ(call("GET", "/undo"), json::parse(R"({"entries":[]})"));
  call("PUT", "/undo", undo);
  restart(SIGTERM);
  EXPECT_EQ(call("GET", "/undo"), json::parse(R"({"entries":[]})"));

  for (const char* body : {R"({"entries":{}})", R"({"entries":[1]})", R"([])"}) {
    SCOPED_TRACE(body);
    call("PUT", "/undo", json::parse(body), 400);
  }
  // One entry more than a hundred is refused as a whole; the history stays empty instead of
  // keeping a part of it.
  json tooMany = {{"entries", json::array()}};
  for (int i = 0; i < 101; ++i) tooMany["entries"].push_back({{"kind", "insert"}, {"key", {i}}});
  call("PUT", "/undo", tooMany, 400);
  EXPECT_EQ(call("GET", "/undo"), json::parse(R"({"entries":[]})"));
}

TEST_F(ConsoleKeeping, ForgettingAConnectionForgetsItsConsole) {
  call("PUT", "/console/tabs", json::parse(R"({"tabs":[{"id":"console","sql":"SELECT 1"}]})"));
  call("POST", "/query", {{"sql", "SELECT 1"}});
  call("PUT", "/undo", json::parse(R"({"entries":[{"kind":"insert","key":[1]}]})"));
  call("DELETE", "");
  // The same path is opened in the same data folder, so its id is derived the same way again.
  // Files left behind by the removal would turn up here as the new connection's tabs, runs and
  // undo entries.
  id_ = server_->open(db_);
  EXPECT_EQ(call("GET", "/console")["tabs"], json::array());
  EXPECT_EQ(call("GET", "/console/history")["entries"], json::array());
  EXPECT_EQ(call("GET", "/undo")["entries"], json::array());
}

// With the data folder's disk full, a change that could not be written answers the full-disk error
// and is not shown as kept, then or after a restart; a run that cannot join the history says so.
TEST_F(ConsoleKeeping, OnAFullDiskAChangeThatWasNotKeptIsNotShownAsKept) {
  // The server stops before the mount, which covers the data folder; it would otherwise go on
  // working in the folder underneath.
  stop();
  TinyFilesystem disk(tmp_ / "data");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // The session gets a name so that the undo history is expected to outlive the restart further
  // down.
  start("window");
  call("PUT", "/console/tabs", json::parse(R"({"tabs":[{"id":"console","sql":"SELECT 1"}],"current":"console"})"));
  call("POST", "/console/saved", {{"name", "kept"}, {"sql", "SELECT 'kept'"}});
  EXPECT_FALSE(call("POST", "/query", {{"sql", "SELECT 'kept run'"}}).contains("historyError"));
  const json undo = json::parse(R"({"entries":[{"kind":"insert","key":[1]}]})");
  call("PUT", "/undo", undo);
  // The state before the disk fills is what has to be shown afterwards, both from memory and from
  // disk.
  const json before = call("GET", "/console");

  disk.fill();
  const json full = {{"error", kDiskFullMessage}};
  // Every change from here on differs from what is kept, so one that was shown in spite of its 507
  // would make the comparisons below fail.
  EXPECT_EQ(call("PUT", "/console/tabs", json::parse(R"({"tabs":[{"id":"console","sql":"SELECT 2"}]})"), 507), full);
  EXPECT_EQ(call("POST", "/console/saved", {{"name", "lost"}, {"sql", "SELECT 'lost'"}}, 507), full);
  EXPECT_EQ(call("DELETE", "/console/saved?name=kept", nullptr, 507), full);
  EXPECT_EQ(call("PUT", "/console/settings", {{"maxRows", 5}}, 507), full);
  EXPECT_EQ(call("PUT", "/undo", json::parse(R"({"entries":[]})"), 507), full);
  // The layout belongs to no connection, so its address does not fit call(), but a full disk has
  // to give the same answer.
  auto c = server_->client();
  const auto layout = c.Put("/api/layout", R"({"sidebarWidth": 300})", "application/json");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->status, 507);
  EXPECT_EQ(json::parse(layout->body), full);
  // Longer than a page of the file system, so that it needs room the disk does not have.
  const std::string longRun = "SELECT 'lost run' -- " + std::string(8192, 'x');
  // The query itself needs no room in the data folder, so it still answers 200 with its rows; the
  // history's failure is told beside them.
  const json run = call("POST", "/query", {{"sql", longRun}});
  EXPECT_EQ(run["results"][0]["rows"], json::parse(R"([["lost run"]])"));
  EXPECT_EQ(run["historyError"], std::string("this run is not in the history: ") + kDiskFullMessage);

  auto historySql = [&] {
    std::vector<std::string> sql;
    const json entries = call("GET", "/console/history")["entries"];
    for (const auto& e : entries) sql.push_back(e["sql"]);
    return sql;
  };
  // The first pass asks the server that met the full disk, the second a new one that knows just
  // what the files hold. Room is made between the two, before the new server starts.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    EXPECT_EQ(call("GET", "/console"), before);
    EXPECT_EQ(historySql(), std::vector<std::string>{"SELECT 'kept run'"});
    EXPECT_EQ(call("GET", "/undo"), undo);
    if (!restarted) {
      disk.release();
      restart(SIGTERM, "window");
    }
  }
  call("POST", "/query", {{"sql", longRun}});
  EXPECT_EQ(historySql().size(), 2u) << "the disk has room again";
  // disk is a local and is destroyed before the fixture's server_, so the server has to end here,
  // while the file system is still mounted.
  stop();
}

// A kept console file the server cannot use is set aside as it was, said on the start page, and
// started afresh: neither a 500 with the JSON library's message nor overwritten by the next save.
TEST_F(ConsoleKeeping, AConsoleFileThatCannotBeUsedIsSetAsideAndTheStartPageSaysSo) {
  struct Case {
    const char* name;
    const char* suffix;
    std::string content;
  };
  // The suffix picks which of the connection's three files is spoilt. Some contents are no valid
  // JSON, others parse but have a field of the wrong type, and in the history just the middle line
  // is bad.
  const Case cases[] = {
      {"a trailing comma", ".json", R"({"tabs":[{"id":"console","sql":"SELECT 1"},]})"},
      {"a field of the wrong type", ".json",
       R"({"tabs":[],"saved":[{"name":"q","sql":"SELECT 1","savedAt":"May"}]})"},
      {"a setting of the wrong type", ".json", R"({"settings":{"maxRows":"10"}})"},
      {"undo history cut short", ".undo.json", R"({"session":"s","entries":[{"kind")"},
      {"a history line that is no run", ".history.jsonl",
       "{\"sql\":\"SELECT 1\",\"at\":1}\n{\"sql\":5}\n{\"sql\":\"SELECT 3\",\"at\":3}\n"},
  };
  call("PUT", "/console/tabs", json::parse(R"({"tabs":[]})"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The file is written between two servers, so the one that ends cannot overwrite it and the
    // one that starts has to read it.
    stop();
    const std::string file = tmp_ / ("data/consoles/" + id_ + k.suffix);
    writeFile(file, k.content);
    start();
    const json state = call("GET", "/console");
    EXPECT_EQ(state["saved"], json::array());
    EXPECT_EQ(state["settings"]["maxRows"], 1000);

    const std::string prefix = id_ + k.suffix + ".unreadable-";
    std::vector<std::string> aside;
    for (const auto& name : consoleFiles()) {
      if (name.rfind(prefix, 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    const std::string asidePath = tmp_ / ("data/consoles/" + aside[0]);
    // The contents are compared byte for byte, so setting a file aside must not reformat or repair
    // it.
    EXPECT_EQ(readFile(asidePath), k.content);
    auto c = server_->client();
    const auto res = c.Get("/api/connections");
    ASSERT_TRUE(res);
    const json notices = json::parse(res->body)["notices"];
    ASSERT_EQ(notices.size(), 1u) << res->body;
    const std::string notice = notices[0];
    EXPECT_NE(notice.find(" of " + db_ + " could not be read ("), std::string::npos) << notice;
    EXPECT_NE(notice.find(asidePath), std::string::npos) << notice;

    call("PUT", "/console/tabs", json::parse(R"({"tabs":[{"id":"console","sql":"SELECT 2"}]})"));
    call("POST", "/query", {{"sql", "SELECT 4"}});
    EXPECT_EQ(readFile(asidePath), k.content) << "kept as it was after the next saves";
    // Three cases spoil the same file and look for the same prefix; without this the next one
    // would count this copy as its own.
    std::filesystem::remove(asidePath);
  }
  std::vector<std::string> sql;
  const json entries = call("GET", "/console/history")["entries"];
  for (const auto& e : entries) sql.push_back(e["sql"]);
  ASSERT_GE(sql.size(), 3u);
  // The last case leaves a history of 1, a bad line and 3. The good lines are carried into the new
  // file and SELECT 4 is added, so the list reads 4, 3, 1.
  EXPECT_EQ(sql[1], "SELECT 3") << "the runs of a history set aside are kept";
  EXPECT_EQ(sql[2], "SELECT 1");
}

TEST_F(ConsoleKeeping, TemporariesThatAKilledServerLeftInConsolesAreRemovedAtStart) {
  call("PUT", "/console/tabs", json::parse(R"({"tabs":[]})"));
  call("POST", "/query", {{"sql", "SELECT 1"}});
  stop(SIGKILL);
  // Leftovers are the connection's own file names followed by .tmp. and two numbers. The others
  // below lack the name or the numbers and have to stay.
  const std::vector<std::string> left = {id_ + ".json.tmp.123.456", id_ + ".history.jsonl.tmp.7.8",
                                         id_ + ".undo.json.tmp.9.10"};
  const std::vector<std::string> others = {"notes.tmp.1", id_ + ".json.tmp."};
  for (const auto& name : left) writeFile(tmp_ / ("data/consoles/" + name), "{");
  for (const auto& name : others) writeFile(tmp_ / ("data/consoles/" + name), "{");
  writeFile(tmp_ / "data/layout.json.tmp.11.12", "{");
  start();
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data/layout.json.tmp.11.12"));
  // No undo file is expected, since this test saves tabs and a run but no undo entries.
  std::vector<std::string> expected = {id_ + ".history.jsonl", id_ + ".json"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(consoleFiles(), expected);
}

}  // namespace
// The page's layout is the data folder's, not a connection's: kept across any end of the
// server, merged key by key, and refused whole when a value is out of range.
TEST_F(ConsoleKeeping, ThePageLayoutIsKeptAcrossRestartsAndCheckedKeyByKey) {
  // Takes the body as plain text, unlike call(), because one of the bodies to refuse is not JSON
  // at all.
  const auto layout = [this](const char* method, const std::string& body, int expectStatus) {
    auto c = server_->client();
    const auto res = std::string(method) == "GET" ? c.Get("/api/layout") : c.Put("/api/layout", body, "application/json");
    if (!res) throw std::runtime_error("no answer from /api/layout");
    EXPECT_EQ(res->status, expectStatus) << method << " " << body << ": " << res->body;
    return json::parse(res->body);
  };
  EXPECT_EQ(layout("GET", "", 200), json::object());
  EXPECT_EQ(layout("PUT", R"({"sidebarWidth": 300})", 200), json::parse(R"({"sidebarWidth": 300})"));
  EXPECT_EQ(layout("PUT", R"({"sidebarHidden": true})", 200), json::parse(R"({"sidebarWidth": 300, "sidebarHidden": true})"));
  // 99 is too small, 2001 too large and 250.5 not a whole number. The body with theme also carries
  // a good sidebarHidden of false; since the last check still finds true, one bad key has to
  // refuse the whole body.
  for (const char* bad : {R"({"sidebarWidth": 99})", R"({"sidebarWidth": 2001})", R"({"sidebarWidth": 250.5})",
                          R"({"sidebarWidth": "250"})", R"({"sidebarHidden": 1})", R"({"sidebarHidden": false, "theme": "dark"})",
                          R"([])", R"(not json)"}) {
    layout("PUT", bad, 400);
  }
  restart(SIGKILL);
  EXPECT_EQ(layout("GET", "", 200), json::parse(R"({"sidebarWidth": 300, "sidebarHidden": true})"));
}

}  // namespace plovex::test
