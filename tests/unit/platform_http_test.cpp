/*
 * Drives the HTTP client against a real server living inside the test process, and checks
 * statuses, bodies, sent headers, redirects, transport errors, proxy variables and the thread of
 * the completion. Each test starts its own server on a loopback port, builds a request from the
 * server's address and sends it, either blocking or with a completion callback. The server runs on
 * a separate thread and is shut down when the test's scope ends. Failures are provoked with a late
 * answer, a port without a listener and a host name that cannot resolve.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/http.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;

// A real HTTP server on a free loopback port, for the length of one test.
class LoopbackServer {
 public:
  // All routes are registered before the listening thread exists, so the handler table does not
  // change while requests are served.
  LoopbackServer() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.Get("/empty",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get("/redirect",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Answers late: after 1.5 s, or at once when the test ends.
      std::unique_lock lock(mutex_);
      // The predicate covers both orders: a stop set before the wait begins returns at once, and a
      // spurious wakeup does not release the answer early.
      released_.wait_for(lock, 1500ms, [&] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    // Binding happens here rather than on the listening thread, so port_ is final before url() can
    // be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks until stop(), hence the extra thread. The loop below holds the constructor
    // until the server runs, so neither a first request nor the destructor's stop() can come too
    // early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    {
      // Setting the flag under the mutex keeps a /slow handler from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Must come before stop() and join(): a handler still waiting in /slow would otherwise hold up
    // the end of the test for the rest of its 1.5 s.
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
};

// A loopback port that nobody listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind() choose a free one; getsockname() then tells which. The
  // socket never listens and is closed again, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

HttpRequest get(const std::string& url, double timeout = 5.0) {
  HttpRequest request;
  request.url = url;
  request.timeoutSeconds = timeout;
  return request;
}

TEST(HttpTest, DeliversStatusAndBody) {
  LoopbackServer server;
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // The /redirect row expects the result of /ok, because redirects are followed unless the request
  // says otherwise.
  for (const Case& c : {Case{"/ok", 200, "hello"}, Case{"/empty", 204, ""},
                        Case{"/missing", 404, "not here"}, Case{"/redirect", 200, "hello"}}) {
    auto response = httpSendSync(get(server.url(c.path)));
    // The message is only evaluated when the check fails, so the error is dereferenced only when
    // there is one.
    EXPECT_FALSE(response.error) << c.path << ": " << response.error->fullDescription();
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
}

TEST(HttpTest, RedirectIsNotFollowedWhenAskedNotTo) {
  LoopbackServer server;
  auto request = get(server.url("/redirect"));
  request.followRedirects = false;
  EXPECT_EQ(httpSendSync(request).status, 302);
}

TEST(HttpTest, PostsBodyAndHeaders) {
  LoopbackServer server;
  HttpRequest request = get(server.url("/echo"));
  request.method = "POST";
  request.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  request.body = std::string(5000, 'b');  // large enough that curl would ask to continue
  auto response = httpSendSync(request);
  EXPECT_EQ(response.status, 200);
  // The route answers with the X-Test value, a colon and the body, so one comparison of 5004
  // characters proves that both the header and the whole body arrived.
  EXPECT_EQ(response.body, "yes:" + request.body);
}

TEST(HttpTest, TransportFailuresAreUrlErrorsWithThePlatformWording) {
  LoopbackServer server;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/health";
  struct Case {
    std::string url;
    double timeout;
    long code;
    std::string message;
  };
  // The first case gives up after 0.5 s while the server would answer only after 1.5 s, so the
  // timeout always comes first.
  const Case cases[] = {
      {server.url("/slow"), 0.5, url_error::kTimedOut, "The request timed out."},
      {refused, 5.0, url_error::kCannotConnectToHost, "Could not connect to the server."},
      {"http://no-such-host.invalid/", 5.0, url_error::kCannotFindHost,
       "A server with the specified hostname could not be found."},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto response = httpSendSync(get(c.url, c.timeout));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response.error) << c.url;
    // No answer came, so no status may be reported beside the error.
    EXPECT_FALSE(response.status);
    EXPECT_EQ(response.error->domain, kUrlErrorDomain);
    EXPECT_EQ(response.error->code, c.code) << c.url;
    EXPECT_EQ(response.error->localizedDescription(), c.message);
    EXPECT_EQ(response.error->details.at("NSErrorFailingURLStringKey"), c.url);
    // One second of slack is allowed. For /slow the limit is 0.5 + 1.0 = 1.5 s, the moment at
    // which the server itself would have answered.
    EXPECT_LT(elapsed, std::chrono::duration<double>(c.timeout + 1.0)) << c.url;
  }
}

// A proxy variable that points nowhere must not affect loopback requests.
TEST(HttpTest, LoopbackIsReachedDirectlyWhateverTheProxyVariablesSay) {
  LoopbackServer server;
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // The exemption lists are removed as well, so a success cannot be owed to a no_proxy entry on
  // the machine running the test.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto response = httpSendSync(get(server.url("/ok")));
  // url("") ends with the port; cutting off the address prefix leaves just the digits to put
  // behind localhost.
  auto viaLocalhost = httpSendSync(
      get("http://localhost:" + server.url("").substr(std::string("http://127.0.0.1:").size()) +
          "/ok"));
  // The variables belong to the whole process, so they are cleared before the checks and do not
  // leak into later tests.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(response.status, 200) << (response.error ? response.error->fullDescription() : "");
  EXPECT_EQ(viaLocalhost.status, 200);
}

TEST(HttpTest, CompletionRunsOnAThreadOfTheClient) {
  LoopbackServer server;
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::optional<long> status;
    std::thread::id thread;
  };
  // Shared with the callback, so the mutex and condition variable stay alive even if the test
  // gives up waiting and returns before the completion runs.
  auto outcome = std::make_shared<Outcome>();
  {
    httpSend(get(server.url("/ok")), [outcome](HttpResponse response) {
      std::lock_guard lock(outcome->mutex);
      ++outcome->calls;
      outcome->status = response.status;
      outcome->thread = std::this_thread::get_id();
      outcome->done.notify_all();
    });
  }
  std::unique_lock lock(outcome->mutex);
  // Counting calls instead of relying on the notification also covers a completion that ran before
  // this wait began. The lock is held again afterwards, so the fields can be read below.
  ASSERT_TRUE(outcome->done.wait_for(lock, 10s, [&] { return outcome->calls > 0; }));
  EXPECT_EQ(outcome->status, 200);
  EXPECT_NE(outcome->thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace plovex
