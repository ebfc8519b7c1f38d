// Benchmarks of plovex-server against a generated 1,000,000-row table:
//   1. streaming every row as JSON over HTTP, against `sqlite3 -json` on the same file;
//   2. a table page at depth 900,000 (server-side time from the Server-Timing header);
//   3. page requests while 16 exports stream (latency percentiles).
// Usage: plovex_companion_bench [WORK_DIR]   (the database is generated once and reused)
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "companion/ason.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// The SQL in makeDatabase repeats this number as a literal. The two must change together, or the
// row count never matches and the table is rebuilt on every run.
constexpr int kRows = 1000000;
const std::string kServer = PLOVEX_PACKAGE_DIR "/Contents/MacOS/plovex-server";

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty. With
// an even count it takes the upper of the two middle values: index 100 of 200.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Picks a measured sample without interpolating: p 99 of 200 samples is index 198, the second
// largest. The minimum keeps p 100 inside the list, which must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
  return v[i];
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  sqlite3_stmt* s = nullptr;
  // Preparing fails when the table does not exist yet, and a different count fails the last test;
  // both fall through to generating the table.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == kRows) {
    sqlite3_finalize(s);
    sqlite3_close(db);
    return;
  }
  sqlite3_finalize(s);
  std::printf("generating %d rows in %s ...\n", kRows, path.c_str());
  // The values depend only on i, so every rebuild gives the same rows. Row 1 gets price 79.19, qty
  // 31 and a note with "1" in double quotes, which JSON has to escape; row 10 gets price 791.9,
  // qty 310 and a NULL note.
  check(sqlite3_exec(
            db,
            "DROP TABLE IF EXISTS items;"
            "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, "
            "qty INTEGER, note TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
            " INSERT INTO items SELECT i, 'item ' || i, (i * 7919 % 100000) / 100.0,"
            " i * 31 % 1000, CASE WHEN i % 10 = 0 THEN NULL ELSE 'note \"' || (i % 977) "
            "|| '\" for item' END FROM n;"
            "CREATE INDEX items_qty ON items(qty);",
            nullptr, nullptr, nullptr),
        db);
  sqlite3_close(db);
}

// Runs the server as a child process for as long as the object lives. The constructor blocks until
// the child has printed its first line, which must be its http address; the destructor sends
// SIGTERM and waits, so the child is reaped before the benchmark ends.
struct ServerProcess {
  pid_t pid = -1;
  std::string address;
  ServerProcess(const std::string& dataDir) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl(kServer.c_str(), kServer.c_str(), "serve", "--data", dataDir.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[128];
    std::string line;
    // A read may return part of a line, so pieces are collected up to the newline. If the program
    // cannot be executed, the child exits, the pipe reaches its end and the address test below
    // fails. That works only because the parent has closed its own copy of the write end.
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    address = line.substr(0, line.find('\n'));
    if (address.rfind("http://", 0) != 0) {
      std::fprintf(stderr, "the server did not start\n");
      std::exit(1);
    }
  }
  ~ServerProcess() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Downloads the whole table once and returns the size of the body. Each call has its own client,
// so the export threads share no connection. Asking for identity encoding makes the count the size
// of the JSON itself.
size_t streamExport(const std::string& address, const std::string& id) {
  httplib::Client c(address);
  c.set_read_timeout(300);
  c.set_decompress(false);
  size_t bytes = 0;
  const auto res =
      c.Get(("/api/connections/" + id + "/export?object=items&format=json").c_str(),
            httplib::Headers{{"Accept-Encoding", "identity"}}, [&](const char*, size_t n) {
              // The chunk is counted and dropped, so memory use does not grow with the export;
              // returning false here would cancel the download.
              bytes += n;
              return true;
            });
  if (!res || res->status != 200) {
    std::fprintf(stderr, "export failed\n");
    std::exit(1);
  }
  return bytes;
}

// Reads the number after "dur=", in milliseconds: "dur=1.25" gives 1.25, and a header without it
// gives -1. The result must hold a response.
double serverTiming(const httplib::Result& res) {
  const std::string t = res->get_header_value("Server-Timing");
  const auto at = t.find("dur=");
  return at == std::string::npos ? -1 : std::atof(t.c_str() + at + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "bench-work";
  std::filesystem::create_directories(work);
  // The path goes to another process inside a request, so it is made independent of the current
  // folder.
  const std::string db = std::filesystem::absolute(work + "/bench.db").string();
  makeDatabase(db);
  const std::string data = std::filesystem::absolute(work + "/data").string();
  ServerProcess server(data);
  httplib::Client client(server.address);
  const auto opened = client.Post("/api/connections/open-file", plovex::writeAson({{"path", db}}),
                                  "text/plain; charset=utf-8");
  // The id names the opened file in the path of each later request; at() throws when the reply has
  // none.
  const std::string id = plovex::parseAson(opened->body).fields.at("id");
  std::printf("server %s, connection %s, SQLite %s, %u hardware threads\n\n",
              server.address.c_str(), id.c_str(), sqlite3_libversion(),
              std::thread::hardware_concurrency());

  // 1. Every row as JSON.
  {
    std::vector<double> ours, shell;
    size_t bytes = 0;
    // The two programs take turns, so a change in the machine's load during the runs touches both.
    for (int run = 0; run < 3; ++run) {
      auto t = Clock::now();
      bytes = streamExport(server.address, id);
      ours.push_back(msSince(t));
      t = Clock::now();
      const std::string cmd = "sqlite3 -json '" + db + "' 'SELECT * FROM items' > /dev/null";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
      shell.push_back(msSince(t));
    }
    // The ratio is the sqlite3 time over the server's: 500 ms against 250 ms prints 2.00x, so
    // above 1 the server is faster.
    std::printf(
        "export, all %d rows as JSON over HTTP: %.0f ms (%.1f MB); sqlite3 -json: %.0f ms;"
        " ratio %.2fx (median of 3)\n",
        kRows, median(ours), bytes / 1e6, median(shell), median(shell) / median(ours));
  }

  // 2. A page at depth 900,000, in three orders.
  {
    struct Order {
      const char* name;
      const char* query;
    };
    const Order orders[] = {
        {"rowid order", ""},
        {"sorted by indexed qty", "&sort=qty"},
        {"sorted by unindexed price", "&sort=price"},
    };
    for (const auto& o : orders) {
      std::string cursor;
      if (*o.query == '\0') {
        // The cursor of row 900,000: the first row of a filtered page.
        const auto first = client.Get(
            ("/api/connections/" + id + "/rows?object=items&limit=1&filter=id~ge~900000").c_str());
        cursor = json::parse(first->body)["next"];
      } else {
        // 100 pages of 1,000 back from the end: 900,000 rows before it.
        const auto end = client.Get(
            ("/api/connections/" + id + "/rows?object=items&limit=1000&at=end" + o.query).c_str());
        cursor = json::parse(end->body)["prev"];
        // The request above was the first page from the end; 99 more make 100 pages, or 100,000
        // rows, which leaves 900,000 before the cursor.
        for (int step = 0; step < 99; ++step) {
          const auto p = client.Get(("/api/connections/" + id +
                                     "/rows?object=items&limit=1000&before=" + cursor + o.query)
                                        .c_str());
          cursor = json::parse(p->body)["prev"];
        }
      }
      // Inside this block the name server means these samples and hides the ServerProcess.
      std::vector<double> server, roundTrip;
      // The same page is fetched 200 times, so the figures describe repeated reads, not a first
      // one.
      for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        const auto res = client.Get(
            ("/api/connections/" + id + "/rows?object=items&limit=100&after=" + cursor + o.query)
                .c_str());
        // The clock is read before the header is parsed, so parsing is not counted.
        roundTrip.push_back(msSince(t));
        server.push_back(serverTiming(res));
      }
      std::printf(
          "page of 100 at depth 900,000, %s: server median %.3f ms, p99 %.3f ms; "
          "round trip median %.3f ms\n",
          o.name, median(server), percentile(server, 99), median(roundTrip));
    }
  }

  // 3. Pages while 16 exports stream.
  {
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> exports;
    for (int i = 0; i < 16; ++i) {
      exports.emplace_back([&] {
        // The flag is looked at only between exports, so a running one is always completed and
        // counted.
        while (!stop) {
          streamExport(server.address, id);
          ++finished;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them all get going
    std::vector<double> latency;
    std::string cursor;
    const auto t0 = Clock::now();
    // Each page starts where the last one ended. 1,000 pages of 100 cover 100,000 rows, a tenth of
    // the table, so the cursor does not run out.
    while (latency.size() < 1000) {
      const auto t = Clock::now();
      const auto res = client.Get(("/api/connections/" + id + "/rows?object=items&limit=100" +
                                   (cursor.empty() ? "" : "&after=" + cursor))
                                      .c_str());
      latency.push_back(msSince(t));
      cursor = json::parse(res->body)["next"];
    }
    // Taken before the threads are told to stop, so waiting for their last exports is not part of
    // the span.
    const double span = msSince(t0);
    stop = true;
    // The threads use this block's variables by reference, and destroying an unjoined thread would
    // terminate the program. The printed export count includes those that finished during the
    // initial pause and during this wait.
    for (auto& t : exports) t.join();
    std::printf(
        "page of 100 while 16 exports stream: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
        "(1000 pages in %.0f ms; %d exports finished meanwhile)\n",
        percentile(latency, 50), percentile(latency, 99),
        *std::max_element(latency.begin(), latency.end()), span, finished.load());
  }
  return 0;
}
