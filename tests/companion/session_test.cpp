// One connection through streamed uploads and on to its next request, against the HTTP layer
// alone: routes of the test's own, whose handler waits until the test lets it read the body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "companion/http/server.h"
#include "support.h"

namespace plovex::test {
namespace {

using ::testing::HasSubstr;

// Closed until the test opens it; handlers wait on it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

http::Reply textReply(int status, std::string text) {
  http::Reply r;
  r.status = status;
  r.contentType = "text/plain";
  r.body = std::move(text);
  return r;
}

// POST /upload streams its body to a handler that waits for the gate, then counts the bytes;
// GET /ping answers on the I/O thread. One I/O thread, so that an answer to another connection
// shows that what the server read before was handled.
struct Harness {
  explicit Harness(http::Limits limits) : server(router, options(limits)) { port = server.start(); }
  ~Harness() {
    gate.open();
    server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  static http::ServerOptions options(http::Limits limits) {
    limits.ioThreads = 1;
    limits.workThreads = 1;
    limits.longWorkThreads = 1;
    http::ServerOptions o;
    o.limits = limits;
    return o;
  }

  http::Response upload(http::Request& req) {
    gate.wait();
    std::string part;
    size_t bytes = 0;
    while (req.bodyStream->read(part)) bytes += part.size();
    return textReply(200, std::to_string(bytes));
  }

  // What another connection gets for GET /ping.
  std::string ping() const {
    RawConnection other(port);
    other.send(requestHead("GET", "/ping", port, "Connection: close\r\n"));
    return other.readReply();
  }

  Gate gate;
  http::Router router{
      {{"POST", "/upload", http::Runs::OnWorkPool,
        [this](http::Request& req) { return upload(req); }, 64u << 20, http::Body::Streamed},
       {"GET", "/ping", http::Runs::OnIoThread,
        [](http::Request&) -> http::Response { return textReply(200, "pong"); }}},
      [](std::exception_ptr e, const http::Request&) {
        try {
          std::rethrow_exception(e);
        } catch (const http::BodyError& b) {
          return textReply(b.status(), b.what());
        } catch (...) {
          return textReply(500, "handler failed");
        }
      }};
  http::Server server;
  int port = 0;
};

// The last part of the body fills the pipe, so the handler's first read resumes a reading that
// has nothing left to read; the reply goes out on the kept-alive connection, and the next request
// on it must be read as a request, not as more of the finished body.
TEST(Session, AnUploadEndingInAFullPipeIsAnsweredAndItsConnectionServesTheNextRequest) {
  http::Limits limits;
  Harness h(limits);
  RawConnection c(h.port);
  const std::string body(limits.streamPipeBytes, 'b');
  ASSERT_TRUE(c.send(requestHead("POST", "/upload", h.port,
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                     body));
  ASSERT_TRUE(waitUntil([&] { return unreadByServer(h.port, c.localPort()) == 0; }));
  ASSERT_THAT(h.ping(), HasSubstr("pong"));
  h.gate.open();
  EXPECT_THAT(c.readReply(), HasSubstr("\r\n\r\n" + std::to_string(body.size())));
  ASSERT_TRUE(c.send(requestHead("GET", "/ping", h.port)));
  EXPECT_THAT(c.readReply(), HasSubstr("pong"));
  EXPECT_THAT(h.ping(), HasSubstr("pong"));
}

}  // namespace
}  // namespace plovex::test
