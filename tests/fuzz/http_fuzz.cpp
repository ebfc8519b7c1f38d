// Raw bytes through the server's HTTP layer: the real server (request parsing, limits, the
// request screen and routing, and the handlers behind them) on loopback in this process, over a
// data folder with one database opened. Each input is written on a new connection, which is then
// half-closed; the server must answer with well-formed replies or close, and must close the
// connection within a bound. (A half-closed client counts as gone, so requests routed to the work
// pool are parsed, screened and routed, and their work started and stopped, but not answered.)
//
// In the input, {host} becomes the server's own 127.0.0.1:PORT and {id} the opened connection's
// id, so that seeds reach past the Host check and into the routes of a connection; {bytes N}
// becomes N bytes of filler (a large streamed body from a small seed). {reply} splits the input
// into steps on the same connection: what comes before it is sent without half-closing, and one
// reply is awaited (for a bound; a server still waiting for a body is no fault), so that work-pool
// routes answer, a reply can come while a streamed body is still being sent, and the bytes after
// it arrive as the connection's next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "companion/ason.h"
#include "companion/http/server.h"
#include "companion/http_api.h"

namespace {

constexpr int kCloseBoundMs = 5000;
constexpr int kReplyBoundMs = 2000;
constexpr size_t kMaxFillerBytes = 8u << 20;

// Whether text holds a whole reply: a head, then its Content-Length body or a chunked body's end
// (a reply with neither ends when the server closes).
bool replyComplete(const std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = text.substr(0, end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    return text.size() >= end + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return text.find("\r\n0\r\n\r\n", end) != std::string::npos;
  }
  return false;
}

// A connected socket to 127.0.0.1:port, closed when done.
class Connection {
 public:
  explicit Connection(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {  // an interrupted connect goes on in the background: start again
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      if (fd_ < 0 || errno != EINTR) {
        std::perror("connect");
        std::abort();
      }
      ::close(fd_);
    }
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends everything (the server may close early: a refusal), then half-closes when asked.
  // A half-closed client counts as gone, so work-pool routes then close unanswered.
  void sendAll(const std::string& bytes, bool halfClose) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (halfClose) ::shutdown(fd_, SHUT_WR);
  }
  // One reply: its head and its body (by Content-Length, or to the end of a chunked body), or
  // what came before the server closed or the bound passed.
  std::string readReply() {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyBoundMs);
    char buf[65536];
    while (!replyComplete(out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Everything until the server closes; nullopt when it has not closed within the bound.
  std::optional<std::string> readUntilClosed() {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseBoundMs);
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int ready = 0;
      if (left.count() > 0) ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timers interrupt waits
      if (ready <= 0) {
        std::fprintf(stderr, "the server kept the connection open for %d ms after: %.300s\n",
                     kCloseBoundMs, out.c_str());
        return std::nullopt;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;  // closed (or reset after a refusal)
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Every step of the input on one connection; the answers of the steps, the last one until the
// server closed (nullopt when it did not within the bound).
std::optional<std::string> roundTrip(int port, const std::string& bytes, bool halfClose = true) {
  static const std::string kStep = "{reply}";
  Connection c(port);
  std::string answers;
  size_t from = 0;
  for (size_t at = bytes.find(kStep); at != std::string::npos; at = bytes.find(kStep, from)) {
    c.sendAll(bytes.substr(from, at - from), false);
    answers += c.readReply();
    from = at + kStep.size();
  }
  c.sendAll(bytes.substr(from), halfClose);
  auto rest = c.readUntilClosed();
  if (!rest) return std::nullopt;
  return answers + *rest;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// {bytes N} becomes N bytes of filler (at most kMaxFillerBytes each).
void expandFiller(std::string& text) {
  static const std::string kOpen = "{bytes ";
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
    const size_t close = text.find('}', at);
    if (close == std::string::npos) return;
    const std::string digits = text.substr(at + kOpen.size(), close - at - kOpen.size());
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      at += kOpen.size();
      continue;
    }
    const size_t n = std::min<size_t>(std::stoul(digits), kMaxFillerBytes);
    text.replace(at, close + 1 - at, std::string(n, 'x'));
    at += n;
  }
}

struct Fixture {
  Fixture()
      : dir(makeDir()),
        state(dir + "/data", plovex::AssetSource(std::nullopt)),
        router(plovex::makeRouter(state)),
        server(router, options()) {
    makeDatabase(dir + "/f.db");
    port = server.start();
    state.port = port;
    host = "127.0.0.1:" + std::to_string(port);
    const std::string body = plovex::writeAson({{"path", dir + "/f.db"}});
    const std::string reply =
        roundTrip(port,
                  "POST /api/connections/open-file HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                  false)
            .value_or("");
    const auto start = reply.find("\r\n\r\n");
    const auto parsed =
        plovex::parseAson(start == std::string::npos ? "" : reply.substr(start + 4));
    if (!parsed.error.empty() || !parsed.fields.count("id")) {
      std::fprintf(stderr, "fixture: open-file answered %s\n", reply.c_str());
      std::abort();
    }
    id = parsed.fields.at("id");
  }

  static std::string makeDir() {
    char tmpl[] = "/tmp/plovex-http-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const std::string dir = tmpl;
    std::filesystem::create_directory(dir + "/data");
    return dir;
  }
  static void makeDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    const char* sql =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL);"
        "INSERT INTO t VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, NULL, -3);"
        "CREATE VIEW v AS SELECT a FROM t;";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_close(db);
  }
  static plovex::http::ServerOptions options() {
    plovex::http::ServerOptions o;
    o.limits.workDeadline = std::chrono::milliseconds(2000);  // the fuzzer may start long work
    return o;
  }

  std::string dir;
  plovex::ServerState state;
  plovex::http::Router router;
  plovex::http::Server server;
  int port = 0;
  std::string host, id;
};

Fixture* made = nullptr;

// At a normal exit: the server's threads end before its folder goes, since they may be writing
// into it. Should they not end in time the folder is left in place.
void stopAndClean() {
  if (!made->server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "the server's threads did not end; %s is left in place\n",
                 made->dir.c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(made->dir, ignored);
}

// Built once and never destroyed (libFuzzer may end the process from anywhere); stopped and
// cleaned up at a normal exit.
Fixture& fixture() {
  if (!made) {
    made = new Fixture();
    std::atexit(stopAndClean);
  }
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::string input(reinterpret_cast<const char*>(data), size);
  replaceAll(input, "{host}", f.host);
  replaceAll(input, "{id}", f.id);
  expandFiller(input);
  const auto answer = roundTrip(f.port, input);
  if (!answer) {
    // Whether the server still answers others, for the report.
    const auto health = roundTrip(
        f.port, "GET /api/health HTTP/1.1\r\nHost: " + f.host + "\r\nConnection: close\r\n\r\n",
        false);
    std::fprintf(stderr, "a new health request then got: %.100s\n",
                 health ? health->c_str() : "(no answer either)");
    std::abort();
  }
  const std::string& reply = *answer;
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0 && reply.rfind("HTTP/1.0 ", 0) != 0) {
    std::fprintf(stderr, "not an HTTP reply: %.200s\n", reply.c_str());
    std::abort();
  }
  return 0;
}
