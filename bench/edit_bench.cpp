// Benchmarks of plovex-server's writes:
//   1. importing a 1,000,000-row CSV file over HTTP, against `sqlite3 .import` of the same file;
//   2. the round trip of a single-cell edit, on disk and in /dev/shm;
//   3. a 256 MiB BLOB uploaded into a cell;
// with the server's peak resident memory after 1 and after 3.
// Usage: plovex_edit_bench [WORK_DIR]   (the CSV file is generated once and reused)
// PLOVEX_BENCH_SERVER=PATH measures another build of plovex-server (an earlier one, side by side).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr int kRows = 1000000;
constexpr int kRuns = 3;
const std::string kServer = std::getenv("PLOVEX_BENCH_SERVER") ? std::getenv("PLOVEX_BENCH_SERVER")
                                                                : PLOVEX_PACKAGE_DIR "/Contents/MacOS/plovex-server";

// The peak resident memory of a process so far, in MiB, from /proc.
double peakRssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    long kib = 0;
    if (key == "VmHWM:" && status >> kib) return kib / 1024.0;
  }
  return -1;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// id, name, price, qty, note: integers, text, reals, and quoted text with commas and quotes.
void makeCsv(const std::string& path) {
  if (std::filesystem::exists(path)) return;
  std::printf("generating %d rows in %s ...\n", kRows, path.c_str());
  std::ofstream out(path, std::ios::binary);
  out << "id,name,price,qty,note\n";
  char line[160];
  for (long long i = 1; i <= kRows; ++i) {
    const int n = std::snprintf(line, sizeof line, "%lld,item %lld,%lld.%02lld,%lld,\"note, \"\"%lld\"\" for item\"\n",
                                i, i, i * 7919 % 1000, i % 100, i * 31 % 1000, i % 977);
    out.write(line, n);
  }
}

struct Server {
  pid_t pid = -1;
  std::string host;
  int port = 0;
  explicit Server(const std::string& dataDir) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(kServer.c_str(), kServer.c_str(), "serve", "--data", dataDir.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string text;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') text += c;
    close(fds[0]);
    const auto at = text.find("http://127.0.0.1:");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no address from the server: %s\n", text.c_str());
      std::exit(1);
    }
    port = std::stoi(text.substr(at + 17));
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600, 0);
    c.set_write_timeout(600, 0);
    return c;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A server that closes a connection mid-request is reported, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  const std::string work = argc > 1 ? argv[1] : "bench-work";
  std::filesystem::create_directories(work);
  const std::string csv = work + "/import.csv";
  makeCsv(csv);
  const auto csvBytes = std::filesystem::file_size(csv);
  std::string body;
  {
    std::ifstream in(csv, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }

  // 1. sqlite3 .import into a fresh file, and the server's import into a fresh file.
  std::vector<double> cli, server, serverSide;
  for (int i = 0; i < kRuns; ++i) {
    const std::string db = work + "/cli.db";
    std::filesystem::remove(db);
    const auto t = Clock::now();
    run("sqlite3 '" + db + "' '.import --csv " + csv + " items'");
    cli.push_back(msSince(t));
  }
  const std::string dataDir = work + "/data";
  std::filesystem::remove_all(dataDir);
  const std::string db = work + "/server.db";
  Server s(dataDir);
  auto client = s.client();
  for (int i = 0; i < kRuns; ++i) {
    std::filesystem::remove(db);
    run("sqlite3 '" + db + "' 'PRAGMA user_version = 1'");
    const auto open = client.Post("/api/connections/open-file", "{ path: '" + std::filesystem::absolute(db).string() + "' }",
                                  "text/plain");
    if (!open || open->status != 200) {
      std::fprintf(stderr, "open-file failed: %s\n", open ? open->body.c_str() : httplib::to_string(open.error()).c_str());
      return 1;
    }
    const std::string reply = open->body;
    const auto q = reply.find('\'');
    const std::string id = reply.substr(q + 1, reply.find('\'', q + 1) - q - 1);
    const auto t = Clock::now();
    const auto res = client.Post("/api/connections/" + id + "/import?table=items", body, "text/csv");
    server.push_back(msSince(t));
    if (!res || res->status != 200) {
      std::fprintf(stderr, "import failed: %s\n", res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
      return 1;
    }
    const auto timing = res->get_header_value("Server-Timing");
    if (auto eq = timing.find("dur="); eq != std::string::npos) serverSide.push_back(std::stod(timing.substr(eq + 4)));
  }
  std::printf("import of %d rows (%.1f MB CSV)\n", kRows, csvBytes / 1e6);
  std::printf("  sqlite3 .import      median %.0f ms (runs:", percentile(cli, 50));
  for (double v : cli) std::printf(" %.0f", v);
  std::printf(")\n  POST /import          median %.0f ms (runs:", percentile(server, 50));
  for (double v : server) std::printf(" %.0f", v);
  std::printf(")\n  of which server-side  median %.0f ms\n", serverSide.empty() ? 0.0 : percentile(serverSide, 50));
  std::printf("  ratio sqlite3 / server %.2fx\n", percentile(cli, 50) / percentile(server, 50));
  std::printf("  server peak RSS after the imports: %.1f MiB\n", peakRssMiB(s.pid));

  // 2. Single-cell edits, each seeing the value the last one wrote: on the imported file, and on
  // a copy in /dev/shm, where a commit's fsync costs nothing, to tell the server's share from the
  // disk's. The disk's share is what one UPDATE costs the sqlite3 command on the same file.
  auto edits = [&](const std::string& file) {
    const auto open = client.Post("/api/connections/open-file",
                                  "{ path: '" + std::filesystem::absolute(file).string() + "' }", "text/plain");
    if (!open || open->status != 200) std::exit(1);
    const std::string reply = open->body;
    const auto q = reply.find('\'');
    const std::string id = reply.substr(q + 1, reply.find('\'', q + 1) - q - 1);
    std::vector<double> times;
    json seen = "item 500000";
    for (int i = 0; i < 500; ++i) {
      const json value = "item " + std::to_string(i);
      const json edit = {{"object", "items"}, {"key", {500000}}, {"column", "name"}, {"value", value}, {"seen", seen}};
      const auto t = Clock::now();
      const auto res = client.Post("/api/connections/" + id + "/edit/cell", edit.dump(), "application/json");
      times.push_back(msSince(t));
      if (!res || res->status != 200) {
        std::fprintf(stderr, "edit failed: %s\n", res ? res->body.c_str() : "no reply");
        std::exit(1);
      }
      seen = value;
    }
    return times;
  };
  auto cliUpdates = [&](const std::string& file) {
    const auto t = Clock::now();
    run("for i in $(seq 100); do echo \"UPDATE items SET qty = qty + 1 WHERE rowid = 7;\"; done | sqlite3 '" + file + "'");
    return msSince(t) / 100;
  };
  const std::string shm = "/dev/shm/plovex-edit-bench.db";
  std::filesystem::copy_file(db, shm, std::filesystem::copy_options::overwrite_existing);
  const auto onDisk = edits(db);
  const auto inMemory = edits(shm);
  const double cliDisk = cliUpdates(db), cliShm = cliUpdates(shm);
  std::filesystem::remove(shm);
  std::printf("single-cell edit round trip (500 edits on a kept-alive connection)\n");
  std::printf("  file on disk:     p50 %.2f ms, p99 %.2f ms; one UPDATE by sqlite3 on it: %.2f ms\n",
              percentile(onDisk, 50), percentile(onDisk, 99), cliDisk);
  std::printf("  file in /dev/shm: p50 %.2f ms, p99 %.2f ms; one UPDATE by sqlite3 on it: %.2f ms\n",
              percentile(inMemory, 50), percentile(inMemory, 99), cliShm);

  // 3. A BLOB of 256 MiB into a cell of a rowid table, from the file's bytes.
  {
    const std::string files = work + "/files.db";
    std::filesystem::remove(files);
    run("sqlite3 '" + files + "' 'CREATE TABLE files (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO files VALUES (1, NULL)'");
    const auto open = client.Post("/api/connections/open-file",
                                  "{ path: '" + std::filesystem::absolute(files).string() + "' }", "text/plain");
    if (!open || open->status != 200) std::exit(1);
    const auto q = open->body.find('\'');
    const std::string id = open->body.substr(q + 1, open->body.find('\'', q + 1) - q - 1);
    const std::string blob(256u << 20, 'b');
    const auto t = Clock::now();
    const auto res = client.Post("/api/connections/" + id + "/edit/blob?object=files&key=%5B1%5D&column=data&seen=null",
                                 blob, "application/octet-stream");
    const double ms = msSince(t);
    std::printf("BLOB of 256 MiB into a cell: ");
    if (res && res->status == 200) {
      std::printf("%.0f ms (%.0f MB/s); server peak RSS after it: %.1f MiB\n", ms, blob.size() / 1e3 / ms,
                  peakRssMiB(s.pid));
    } else {
      std::printf("not taken (%d)\n", res ? res->status : 0);
    }
  }
  return 0;
}
