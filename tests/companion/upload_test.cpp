// Streamed uploads (CSV imports) against large, abandoned, stalled and slow clients, and SIGTERM
// in the middle of one: memory stays bounded, nothing half-imported stays, connections and
// workers are freed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kMiB = 1 << 20;

// 1 MiB of CSV records, 1024 bytes each: "1,xxx...\n".
std::string csvMiB() {
  const std::string line = "1," + std::string(1021, 'x') + "\n";
  std::string block;
  while (block.size() < kMiB) block += line;
  return block;
}

std::string importTarget(const std::string& id, const std::string& query) {
  return "/api/connections/" + id + "/import?" + query;
}

// A figure of /proc/PID/status in KiB: VmHWM the peak resident memory so far, VmRSS what is
// resident now.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == name + ":" && status >> value) return value;
  }
  return -1;
}
long peakRssKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

// What the server took for an upload of `mib` MiB, against a bound far below what holding it
// would take.
void expectBoundedGrowth(long before, long after, size_t mib, const char* what) {
  std::printf("peak RSS of the server: %ld KiB before, %ld KiB after %s of %zu MiB\n", before, after, what, mib);
  ASSERT_GT(before, 0);
  if (!kSanitized) {
    EXPECT_LT(after - before, 64 * 1024) << what << ": peak RSS " << before << " -> " << after << " KiB";
  }
}

std::string statusOf(const std::string& reply) { return reply.substr(0, 12); }

// Whether the database holds a table of that name, read from the file itself.
bool hasTable(const std::string& dbPath, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE name = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return found;
}

// An import that the server has begun to write: a 1 GiB body declared, a few MiB of it sent.
std::unique_ptr<RawConnection> importUnderWay(const Server& server, const std::string& id,
                                              const std::string& importId) {
  auto c = std::make_unique<RawConnection>(server.port());
  c->send(requestHead("POST", importTarget(id, "table=gone&importId=" + importId), server.port(),
                      "Content-Type: text/csv\r\nContent-Length: 1073741824\r\n") +
          "n,s\n");
  const std::string block = csvMiB();
  for (int i = 0; i < 4; ++i) c->send(block);
  auto http = server.client();
  EXPECT_TRUE(waitUntil([&] {
    const auto res = http.Get("/api/imports/" + importId);
    return res && res->status == 200 && json::parse(res->body)["rows"].get<long>() > 0;
  }));
  return c;
}

TEST(Upload, ALargeImportKeepsTheServersMemoryBoundedWithALengthOrChunked) {
  TempDir tmp;
  const std::string db = tmp / "sink.db";
  // Every row is dropped by the trigger, so the file and SQLite's cache stay small and what the
  // server holds is what it holds of the body.
  execSql(db, "CREATE TABLE sink (n INTEGER, s TEXT);"
              "CREATE TRIGGER drop_rows BEFORE INSERT ON sink BEGIN SELECT RAISE(IGNORE); END;");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  const int port = server.port();
  const size_t mib = kSanitized ? 16 : 160;
  const std::string block = csvMiB();
  const long before = peakRssKiB(server.process().pid());

  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    RawConnection c(port);
    const std::string target = importTarget(id, "table=sink&mode=append");
    if (chunked) {
      // As curl sends a large body: it waits for "100 Continue" first.
      c.send(requestHead("POST", target, port,
                         "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"));
      EXPECT_EQ(statusOf(c.readReply()), "HTTP/1.1 100");
    } else {
      c.send(requestHead("POST", target, port,
                         "Content-Length: " + std::to_string(4 + mib * block.size()) + "\r\n"));
    }
    const auto frame = [&](const std::string& bytes) {
      if (!chunked) return bytes;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return size + bytes + "\r\n";
    };
    ASSERT_TRUE(c.send(frame("n,s\n")));
    for (size_t i = 0; i < mib; ++i) ASSERT_TRUE(c.send(frame(block)));
    if (chunked) c.send("0\r\n\r\n");
    const std::string reply = c.readReply(seconds(120));
    ASSERT_EQ(statusOf(reply), "HTTP/1.1 200") << reply;
    const json r = json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(r["rows"], mib * 1024);
  }
  expectBoundedGrowth(before, peakRssKiB(server.process().pid()), mib, "two imports");
}

TEST(Upload, AHugeFieldIsHeldOnceAndItsMemoryGoesBackAfterwards) {
  TempDir tmp;
  const std::string db = tmp / "huge.db";
  execSql(db, "PRAGMA user_version = 1");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  const size_t mib = kSanitized ? 8 : 64;
  const pid_t pid = server.process().pid();
  const long peakBefore = peakRssKiB(pid), residentBefore = statusKiB(pid, "VmRSS");
  RawConnection c(server.port());
  const std::string head = "id,big\n1,\"", tail = "\"\n2,small\n";
  c.send(requestHead("POST", importTarget(id, "table=huge"), server.port(),
                     "Content-Type: text/csv\r\nContent-Length: " + std::to_string(head.size() + mib * kMiB + tail.size()) + "\r\n") +
         head);
  const std::string block(kMiB, 'x');
  for (size_t i = 0; i < mib; ++i) ASSERT_TRUE(c.send(block));
  c.send(tail);
  const std::string reply = c.readReply(seconds(120));
  ASSERT_EQ(statusOf(reply), "HTTP/1.1 200") << reply;
  const long peakAfter = peakRssKiB(pid), residentAfter = statusKiB(pid, "VmRSS");
  std::printf("a field of %zu MiB: peak RSS %ld -> %ld KiB, resident %ld -> %ld KiB\n", mib, peakBefore, peakAfter,
              residentBefore, residentAfter);
  EXPECT_EQ(runShell("sqlite3 '" + db + "' 'SELECT id, typeof(big), length(big) FROM huge'"),
            "1|text|" + std::to_string(mib * kMiB) + "\n2|text|5\n");
  if (!kSanitized) {
    // The field once in the reader and once in SQLite's row, with room to spare below a third copy.
    EXPECT_LT(peakAfter - peakBefore, static_cast<long>(mib * 1024 * 5 / 2));
    EXPECT_LT(residentAfter - residentBefore, 32 * 1024) << "the import's memory goes back";
  }
}

TEST(Upload, ALargeBlobGoesIntoItsCellInBoundedMemory) {
  TempDir tmp;
  const std::string db = tmp / "files.db";
  execSql(db, "CREATE TABLE files (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO files VALUES (1, NULL);");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  const int port = server.port();
  const size_t mib = kSanitized ? 16 : 160;
  std::string block(kMiB, 'b');
  const long before = peakRssKiB(server.process().pid());
  RawConnection c(port);
  c.send(requestHead("POST", "/api/connections/" + id + "/edit/blob?object=files&key=%5B1%5D&column=data&seen=null",
                     port, "Content-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(mib * kMiB) + "\r\n"));
  for (size_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c.send(block));
  }
  const std::string reply = c.readReply(seconds(120));
  ASSERT_EQ(statusOf(reply), "HTTP/1.1 200") << reply;
  expectBoundedGrowth(before, peakRssKiB(server.process().pid()), mib, "a BLOB");
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(h, "SELECT length(data), substr(data, 1, 1), substr(data, ?, 2) FROM files WHERE id = 1", -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(mib * kMiB));
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(static_cast<size_t>(sqlite3_column_int64(stmt, 0)), mib * kMiB);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 1)), 1), "a");
  // The last byte of the last MiB, which begins with its own letter.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 2)), 1), "b");
  sqlite3_finalize(stmt);
  sqlite3_close(h);
}

TEST(Upload, AnAbandonedImportRollsBackAndFreesItsWorker) {
  TempDir tmp;
  const std::string db = tmp / "target.db";
  execSql(db, "PRAGMA user_version = 1");
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=longWorkThreads=1"});
  const std::string id = server.open(db);
  auto c = importUnderWay(server, id, "a1");
  c.reset();  // the client goes away mid-body

  auto http = server.client();
  EXPECT_TRUE(waitUntil([&] {
    const auto res = http.Get("/api/imports/a1");
    return res && res->status == 404;
  }));
  // The one long-work thread is free and the table was never made: the same import works now.
  const auto res = http.Post(importTarget(id, "table=gone").c_str(), "n,s\n1,x\n", "text/csv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["rows"], 1);
}

TEST(Upload, SigtermInTheMiddleOfAnImportEndsTheServerPromptlyAndImportsNothing) {
  TempDir tmp;
  const std::string db = tmp / "target.db";
  execSql(db, "PRAGMA user_version = 1");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  auto c = importUnderWay(server, id, "t1");
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(seconds(3)), 0);
  EXPECT_FALSE(hasTable(db, "gone"));
}

TEST(Upload, AStalledUploadIsCutOffButASlowOneIsNot) {
  TempDir tmp;
  const std::string db = tmp / "target.db";
  execSql(db, "PRAGMA user_version = 1");
  // A whole-body time far below how long the slow upload takes: streamed bodies have none.
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=bodyIdleMs=1000,bodyMs=100"});
  const std::string id = server.open(db);
  const int port = server.port();

  RawConnection stalled(port);
  stalled.send(requestHead("POST", importTarget(id, "table=stalled"), port,
                           "Content-Length: 10485760\r\n") +
               "n,s\n1,x\n2,y\n");
  const std::string reply = stalled.readReply(seconds(10));
  EXPECT_EQ(statusOf(reply), "HTTP/1.1 408") << reply;
  EXPECT_TRUE(stalled.closedByServer(seconds(10)));
  EXPECT_FALSE(hasTable(db, "stalled"));

  RawConnection slow(port);
  std::string body = "n,s\n";
  for (int i = 0; i < 12; ++i) body += std::to_string(i) + ",row\n";
  slow.send(requestHead("POST", importTarget(id, "table=slow"), port,
                        "Content-Length: " + std::to_string(body.size()) + "\r\n"));
  // A client's pace, not a wait for the server: well within the idle time, past the body time.
  for (size_t at = 0; at < body.size(); at += 6) {
    slow.send(body.substr(at, 6));
    std::this_thread::sleep_for(milliseconds(50));
  }
  const std::string done = slow.readReply(seconds(10));
  ASSERT_EQ(statusOf(done), "HTTP/1.1 200") << done;
  EXPECT_EQ(json::parse(done.substr(done.find("\r\n\r\n") + 4))["rows"], 12);
}

// While an upload of this server holds the file's write lock, a write that the lock turns away is
// told which upload it waits for, not that another program is using the database.
TEST(Upload, AWriteThatWaitsForAnUploadOfThisWindowIsToldSo) {
  TempDir tmp;
  const std::string db = tmp / "busy.db";
  execSql(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'a');"
              "CREATE TABLE other (n);");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  auto http = server.client();
  auto insert = [&] {
    return http.Post("/api/connections/" + id + "/edit/insert",
                     R"({"object":"other","values":{"n":1}})", "application/json");
  };
  auto expectToldOf = [&](const std::string& job) {
    const auto res = insert();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    const std::string told = job + " in this window is writing to this database";
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find(told), std::string::npos)
        << res->body;
    const auto run = http.Post("/api/connections/" + id + "/query",
                               json{{"sql", "DELETE FROM other"}}.dump(), "application/json");
    ASSERT_TRUE(run);
    const json error = json::parse(run->body)["error"];
    EXPECT_EQ(error["kind"], "busy") << run->body;
    EXPECT_NE(error["message"].get<std::string>().find(told), std::string::npos) << run->body;
  };

  {
    const auto upload = importUnderWay(server, id, "holding");
    expectToldOf("an import");
  }
  {
    // A BLOB with a length is written in place as it comes, in one write transaction.
    RawConnection upload(server.port());
    upload.send(requestHead("POST",
                            "/api/connections/" + id + "/edit/blob?object=t&key=%5B1%5D&column=v&seen=%22a%22",
                            server.port(),
                            "Content-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(16 * kMiB) + "\r\n") +
                std::string(kMiB, 'b'));
    ASSERT_TRUE(waitUntil([&] {
      const auto res = insert();
      return res && res->status == 409;
    }, seconds(20)));
    expectToldOf("a BLOB upload");
  }
  // Both uploads went away unfinished: rolled back, and the lock is free again.
  EXPECT_TRUE(waitUntil([&] {
    const auto res = insert();
    return res && res->status == 200;
  }, seconds(20)));
}

// An upload read while its handler holds the write lock (an import once it writes, a large BLOB
// written in place) is cut off when it comes slower than its minimum rate, and nothing of it is
// kept; one whose handler reads it whole before it writes (a small BLOB) may be as slow as it
// likes.
TEST(Upload, AnUploadHoldingTheWriteLockIsCutOffBelowItsMinimumRate) {
  TempDir tmp;
  const std::string db = tmp / "target.db";
  execSql(db,
          "CREATE TABLE files (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO files VALUES (1, "
          "NULL);");
  // At least 64 KiB/s over any 1.5 s; after a first burst, the clients bring 1 KB/s.
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=uploadRateWindowMs=1500"});
  const std::string id = server.open(db);
  const int port = server.port();
  const std::string blob =
      "/api/connections/" + id + "/edit/blob?object=files&key=%5B1%5D&column=data&seen=null";
  struct Case {
    const char* name;
    std::string target, type, body;
    size_t burst;  // sent at once, before the trickle (an import takes the lock after a sample)
    const char* status;
  };
  std::string csv = "n\n";
  while (csv.size() < kMiB) csv += "1\n";
  const std::vector<Case> cases = {
      {"an import", importTarget(id, "table=slow"), "text/csv", csv, 600 * 1024, "HTTP/1.1 408"},
      {"a BLOB written in place", blob, "application/octet-stream", std::string(kMiB, 'b'), 0,
       "HTTP/1.1 408"},
      {"a small BLOB", blob, "application/octet-stream", std::string(3000, 's'), 0, "HTTP/1.1 200"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c(port);
    c.send(requestHead("POST", k.target, port,
                       "Content-Type: " + k.type +
                           "\r\nContent-Length: " + std::to_string(k.body.size()) + "\r\n") +
           k.body.substr(0, k.burst));
    // 100 bytes every 100 ms, a client's pace, until the server answers (for 10 s at most).
    std::string reply;
    const size_t end = std::min(k.body.size(), k.burst + 10'000);
    for (size_t at = k.burst; reply.empty() && at < end; at += 100) {
      if (!c.send(k.body.substr(at, 100))) break;
      reply = c.readReply(milliseconds(100));
    }
    if (reply.empty()) reply = c.readReply(seconds(10));
    EXPECT_EQ(statusOf(reply), k.status) << reply;
  }
  EXPECT_FALSE(hasTable(db, "slow"));
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(h, "SELECT length(data) FROM files WHERE id = 1", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 3000);  // only the small BLOB's write stayed
  sqlite3_finalize(stmt);
  sqlite3_close(h);
}

}  // namespace
}  // namespace plovex::test
