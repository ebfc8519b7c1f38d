// Database work against slow, endless and abandoned requests: health never waits for it, an
// abandoned statement stops, deadlines and reply sizes are kept, and SIGTERM ends everything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support.h"

namespace plovex::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* kEndlessSql =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";

// A database with a view whose rows never come: every page of it scans forever.
std::string endlessDatabase(const TempDir& tmp) {
  const std::string db = tmp / "endless.db";
  execSql(db, R"sql(CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);
    INSERT INTO t VALUES (1, 'one');
    CREATE VIEW endless AS
      WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i FROM r WHERE i < 0;)sql");
  return db;
}

std::string postJson(const std::string& target, int port, const std::string& body) {
  return requestHead("POST", target, port,
                     "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n") +
         body;
}

std::string endlessQuery(const std::string& id, int port) {
  return postJson("/api/connections/" + id + "/query", port,
                  nlohmann::json{{"sql", kEndlessSql}, {"timeoutMs", 3600000}}.dump());
}

std::string endlessRows(const std::string& id, int port) {
  return requestHead("GET", "/api/connections/" + id + "/rows?object=endless&limit=1", port);
}

// Sends a request the server will work on, and waits until the server has read all of it.
std::unique_ptr<RawConnection> started(int port, const std::string& request) {
  auto c = std::make_unique<RawConnection>(port);
  c->send(request);
  waitUntil([&] { return unreadByServer(port, c->localPort()) == 0; });
  return c;
}

// A fresh connection per probe, as the app's health check makes, with the app's 1 s limit.
bool healthAnswersPromptly(const Server& server) {
  httplib::Client c(server.address());
  c.set_connection_timeout(1);
  c.set_read_timeout(1);
  const auto res = c.Get("/api/health");
  return res && res->status == 200;
}

TEST(Work, HealthAnswersWhileEveryWorkerIsBusyAndManyClientsTrickle) {
  TempDir tmp;
  const std::string db = endlessDatabase(tmp);
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=workThreads=2,longWorkThreads=2"});
  const int port = server.port();
  const std::string id = server.open(db);

  std::vector<std::unique_ptr<RawConnection>> load;
  for (int i = 0; i < 4; ++i) load.push_back(started(port, endlessQuery(id, port)));
  for (int i = 0; i < 4; ++i) load.push_back(started(port, endlessRows(id, port)));
  for (int i = 0; i < 200; ++i) {
    load.push_back(std::make_unique<RawConnection>(port));
    load.back()->send("GET /api/health HTTP/1.1\r\nHo");
  }
  for (int probe = 0; probe < 20; ++probe) {
    SCOPED_TRACE(probe);
    EXPECT_TRUE(healthAnswersPromptly(server));
  }
  // The pages and assets are answered without the workers too.
  auto c = server.client();
  const auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Every connection busy with the user's own work (an endless console query each) leaves room at
// the connection cap: work beyond nine in ten of the connections is refused at once, and such a
// connection waits idle, to be closed for the next client.
TEST(Work, ConnectionsBusyWithWorkLeaveRoomForHealthAtTheConnectionCap) {
  TempDir tmp;
  const std::string db = endlessDatabase(tmp);
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=connections=50,longWorkThreads=2"});
  const int port = server.port();
  const std::string id = server.open(db);

  std::vector<std::unique_ptr<RawConnection>> load;
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    load.push_back(started(port, endlessQuery(id, port)));
    if (i >= 45) refused += load.back()->readReply(seconds(5)).rfind("HTTP/1.1 503", 0) == 0;
  }
  EXPECT_EQ(refused, 5);
  for (int probe = 0; probe < 5; ++probe) {
    SCOPED_TRACE(probe);
    EXPECT_TRUE(healthAnswersPromptly(server));
  }
}

// The niceness of each of the process's threads, by thread name.
std::multimap<std::string, int> threadNiceness(pid_t pid) {
  std::multimap<std::string, int> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name, stat;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::getline(std::ifstream(task.path() / "stat"), stat);
    if (stat.empty()) continue;  // the thread has ended
    // After the name in parentheses: state is field 3, niceness field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    out.emplace(name, std::stoi(field));
  }
  return out;
}

// Database work yields the CPU to the threads that answer health and pages, not the whole
// process: the I/O threads keep the process's own priority.
TEST(Work, WorkThreadsRunBelowThePriorityOfTheIoThreads) {
  TempDir tmp;
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=workThreads=2,longWorkThreads=2"});
  const int own = ::getpriority(PRIO_PROCESS, 0);  // the server inherits it
  std::multimap<std::string, int> nice;
  // Each thread names itself (and a work thread sets its niceness) once it runs.
  ASSERT_TRUE(waitUntil([&] {
    nice = threadNiceness(server.process().pid());
    const auto [from, to] = nice.equal_range("plovex-work");
    return nice.count("plovex-io") == 2 && std::distance(from, to) == 4 &&
           std::all_of(from, to, [&](const auto& t) { return t.second == std::min(19, own + 10); });
  })) << "I/O threads: " << nice.count("plovex-io") << ", work threads: " << nice.count("plovex-work");
  const auto [from, to] = nice.equal_range("plovex-io");
  for (auto it = from; it != to; ++it) EXPECT_EQ(it->second, own);
}

TEST(Work, AnAbandonedEndlessStatementStopsAndFreesItsWorker) {
  TempDir tmp;
  const std::string db = endlessDatabase(tmp);
  // One worker per pool: until the abandoned statements stop, nothing else gets one.
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=workThreads=1,longWorkThreads=1"});
  const int port = server.port();
  const std::string id = server.open(db);
  {
    auto rows = started(port, endlessRows(id, port));
    auto query = started(port, endlessQuery(id, port));
  }  // both clients leave

  // Well under the 60 s deadline of the page and the hour the query asked for.
  httplib::Client c(server.address());
  c.set_read_timeout(10);
  const auto info = c.Get(("/api/connections/" + id).c_str());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  const auto q = c.Post(("/api/connections/" + id + "/query").c_str(), R"({"sql": "SELECT 1"})",
                        "application/json");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_NE(q->body.find("\"rows\":[[1]]"), std::string::npos) << q->body;
}

TEST(Work, AStatementPastItsDeadlineIsStoppedWithAClearError) {
  TempDir tmp;
  const std::string db = endlessDatabase(tmp);
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=workDeadlineMs=300"});
  const std::string id = server.open(db);
  auto c = server.client();
  const auto res = c.Get(("/api/connections/" + id + "/rows?object=endless").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find("took longer than"), std::string::npos) << res->body;
}

TEST(Work, AConsoleReplyStopsGrowingAtItsByteLimit) {
  TempDir tmp;
  const std::string db = endlessDatabase(tmp);
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=replyBytes=1000000"});
  const std::string id = server.open(db);
  auto c = server.client();
  // 100,000 rows of 1,000 bytes would be 100 MB.
  const auto body = nlohmann::json{{"sql",
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                                    "n WHERE i < 100000) SELECT printf('%.1000c', 'x') FROM n"},
                                   {"maxRows", 100000}}
                        .dump();
  const auto res =
      c.Post(("/api/connections/" + id + "/query").c_str(), body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(res->body.size(), 1100000u);
  const auto reply = nlohmann::json::parse(res->body);
  const auto& result = reply["results"][0];
  EXPECT_TRUE(result["truncated"].get<bool>());
  EXPECT_GT(result["rows"].size(), 900u);
  EXPECT_LT(result["rows"].size(), 1000u);
}

// A client that asks for a large export and then stops reading, until the server cannot send.
std::unique_ptr<RawConnection> stalledExport(int port, const std::string& id) {
  auto c = std::make_unique<RawConnection>(port);
  c->send(requestHead("GET", "/api/connections/" + id + "/export?object=big&format=json", port));
  return c;
}

TEST(Work, SigtermEndsTheServerPromptlyWhateverItsClientsDo) {
  TempDir tmp;
  const std::string db = endlessDatabase(tmp);
  execSql(db, R"sql(CREATE TABLE big (id INTEGER PRIMARY KEY, s TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
    INSERT INTO big SELECT i, printf('%.60d', i) FROM n;)sql");
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=workThreads=2,longWorkThreads=2"});
  const int port = server.port();
  const std::string id = server.open(db);

  std::vector<std::unique_ptr<RawConnection>> load;
  for (int i = 0; i < 3; ++i) load.push_back(started(port, endlessQuery(id, port)));
  for (int i = 0; i < 3; ++i) load.push_back(started(port, endlessRows(id, port)));
  for (int i = 0; i < 2; ++i) load.push_back(stalledExport(port, id));
  for (int i = 0; i < 20; ++i) {
    load.push_back(std::make_unique<RawConnection>(port));  // idle
    load.push_back(std::make_unique<RawConnection>(port));  // half a head
    load.back()->send("GET /api/health HTTP/1.1\r\nHo");
  }
  ASSERT_TRUE(healthAnswersPromptly(server));

  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(seconds(3)), 0);
  EXPECT_NE(::access((tmp / "data/server.ason").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace plovex::test
