/*
 * Checks how a server's address is found in text, reduced to its origin and read from server.ason,
 * and how a server at that address is judged healthy. The text functions run over tables of named
 * cases, and the file reader works on temporary folders. The health probe talks to a real HTTP
 * server on a thread of this process, whose handlers choose the status, delay or redirect and can
 * record the path requested. State shared between handler and test is guarded by a mutex.
 */
#include "server/discovery.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "temp_folder.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;

// ---- extractHttpUrl -------------------------------------------------------------------------

struct ExtractCase {
  // Becomes part of the test's name, so only letters, digits and underscores fit.
  const char* name;
  std::string text;
  // Empty when no address may be found in the text.
  std::optional<std::string> address;
};

class ExtractHttpUrl : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractHttpUrl, FindsTheFirstParseableAddress) {
  const auto found = extractHttpUrl(GetParam().text);
  if (GetParam().address) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->absoluteString(), *GetParam().address);
  } else {
    // The address is read for the message only when the check fails, that is, when there is one.
    EXPECT_FALSE(found.has_value()) << found->absoluteString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractHttpUrl,
    ::testing::Values(
        ExtractCase{"empty_text", "", std::nullopt},
        ExtractCase{"no_prefix", "starting\nhttp://example.com:80\nhttps://127.0.0.1:1\n",
                    std::nullopt},
        ExtractCase{"loopback_at_end_of_line", "Listening on http://127.0.0.1:4321\n",
                    "http://127.0.0.1:4321"},
        ExtractCase{"localhost_at_end_of_text", "up at http://localhost:5173",
                    "http://localhost:5173"},
        ExtractCase{"loopback_preferred_on_one_line",
                    "http://localhost:1111 and http://127.0.0.1:2222", "http://127.0.0.1:2222"},
        ExtractCase{"ends_at_space", "at http://127.0.0.1:4321 now", "http://127.0.0.1:4321"},
        ExtractCase{"ends_at_apostrophe", "{ url: 'http://127.0.0.1:4321' }",
                    "http://127.0.0.1:4321"},
        ExtractCase{"ends_at_double_quote", "{\"url\":\"http://127.0.0.1:4321\"}",
                    "http://127.0.0.1:4321"},
        ExtractCase{"ends_at_comma", "http://127.0.0.1:4321, pid 7", "http://127.0.0.1:4321"},
        ExtractCase{"ends_at_right_parenthesis", "(http://127.0.0.1:4321)",
                    "http://127.0.0.1:4321"},
        ExtractCase{"trailing_path_kept", "Listening on http://127.0.0.1:4321/\n",
                    "http://127.0.0.1:4321/"},
        ExtractCase{"full_stop_is_part_of_candidate", "see http://127.0.0.1:4321.", std::nullopt},
        ExtractCase{"tab_is_part_of_candidate", "http://127.0.0.1:4321\tready", std::nullopt},
        ExtractCase{"carriage_return_is_part_of_candidate", "http://127.0.0.1:4321\r\n",
                    std::nullopt},
        ExtractCase{"colour_codes_make_the_line_unparseable",
                    "\x1b[32mhttp://127.0.0.1:4321\x1b[0m\n", std::nullopt},
        ExtractCase{"colour_codes_then_a_plain_line",
                    "\x1b[1mhttp://127.0.0.1:1111\x1b[0m\nhttp://localhost:2222\n",
                    "http://localhost:2222"},
        ExtractCase{"unparseable_then_good_line", "http://127.0.0.1:abc\nhttp://127.0.0.1:4321\n",
                    "http://127.0.0.1:4321"},
        ExtractCase{"unparseable_line_is_not_searched_again",
                    "http://127.0.0.1:x http://localhost:4321\n", std::nullopt},
        ExtractCase{"earlier_line_wins", "old http://127.0.0.1:1111\nnew http://127.0.0.1:2222\n",
                    "http://127.0.0.1:1111"},
        ExtractCase{"earlier_localhost_line_beats_later_loopback_line",
                    "http://localhost:1111\nhttp://127.0.0.1:2222\n", "http://localhost:1111"},
        ExtractCase{"empty_lines_skipped", "\n\n\nhttp://127.0.0.1:4321\n\n",
                    "http://127.0.0.1:4321"},
        ExtractCase{"prefix_is_case_sensitive", "HTTP://127.0.0.1:4321", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- originOf -------------------------------------------------------------------------------

struct OriginCase {
  const char* name;
  std::string address;
  std::string origin;
};

class OriginOf : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginOf, IsSchemeHostAndPortWithoutPath) {
  const auto url = Url::parse(GetParam().address);
  // Stops here if the case's own address does not parse, since the next line dereferences it.
  ASSERT_TRUE(url.has_value()) << GetParam().address;
  EXPECT_EQ(originOf(*url), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginOf,
    ::testing::Values(
        OriginCase{"port_only", "http://127.0.0.1:4321", "http://127.0.0.1:4321"},
        OriginCase{"port_and_path", "http://127.0.0.1:4321/c/abc?x=1", "http://127.0.0.1:4321"},
        OriginCase{"trailing_slash", "http://localhost:5173/", "http://localhost:5173"},
        OriginCase{"no_port", "http://127.0.0.1/", "http://127.0.0.1:80"},
        OriginCase{"https_without_port_still_80", "https://example.com/x",
                   "https://example.com:80"},
        OriginCase{"explicit_port_80", "http://localhost:80", "http://localhost:80"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- readServerAsonUrl ----------------------------------------------------------------------

TEST(ReadServerAsonUrl, MissingFileOrFolderIsAbsent) {
  testing::TempFolder data;
  // First the folder exists without the file, then the folder itself is missing. Both give an
  // empty result, not an exception.
  EXPECT_EQ(readServerAsonUrl(data.path()), std::nullopt);
  EXPECT_EQ(readServerAsonUrl(data / "no-such-folder"), std::nullopt);
}

struct AsonCase {
  const char* name;
  std::string content;
  std::optional<std::string> address;
};

class ReadServerAsonContent : public ::testing::TestWithParam<AsonCase> {};

TEST_P(ReadServerAsonContent, GivesTheAddressOfItsText) {
  testing::TempFolder data;
  // The content is written byte for byte, so cases can hold bytes that are not valid text.
  data.write("server.ason", GetParam().content);
  const auto url = readServerAsonUrl(data.path());
  if (GetParam().address) {
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->absoluteString(), *GetParam().address);
  } else {
    EXPECT_FALSE(url.has_value()) << url->absoluteString();
  }
}

// The address is searched for in the raw text, so it need not be a url field: in the last case it
// stands after the closing brace. One invalid UTF-8 sequence rejects the whole file, even with a
// good address in it. The length 33 is given because a string built from the bare literal would
// end at the NUL, after 6 characters. It covers 11 characters up to the first newline, 21 of
// address and the last newline, so it must change with the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadServerAsonContent,
    ::testing::Values(
        AsonCase{"address_line", "{\n  url: 'http://127.0.0.1:4321',\n  pid: 77,\n}\n",
                 "http://127.0.0.1:4321"},
        AsonCase{"localhost_only", "{ url: 'http://localhost:5173' }\n", "http://localhost:5173"},
        AsonCase{"no_address", "{ url: 'https://example.com' }\n", std::nullopt},
        AsonCase{"empty_file", "", std::nullopt},
        AsonCase{"invalid_utf8_even_with_an_address",
                 "{ name: '\xFF\xFE', url: 'http://127.0.0.1:4321' }\n", std::nullopt},
        AsonCase{"nul_is_valid_text", std::string("{ a: '\0' }\nhttp://127.0.0.1:4321\n", 33),
                 "http://127.0.0.1:4321"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadServerAsonUrl, FolderInPlaceOfTheFileIsAbsent) {
  testing::TempFolder data;
  // The path exists here but cannot be read as a file, which must count as absent too.
  data.makeFolder("server.ason");
  EXPECT_EQ(readServerAsonUrl(data.path()), std::nullopt);
}

TEST(ReadServerAsonUrl, UnreadableFileIsAbsent) {
  // The mode 0000 set below does not stop root from reading, so the test would fail for that user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  testing::TempFolder data;
  data.write("server.ason", "{ url: 'http://127.0.0.1:4321' }\n", 0000);
  EXPECT_EQ(readServerAsonUrl(data.path()), std::nullopt);
}

TEST(ReadServerAsonUrl, ReadsAfreshOnEveryCall) {
  testing::TempFolder data;
  data.write("server.ason", "{ url: 'http://127.0.0.1:1111' }\n");
  ASSERT_EQ(readServerAsonUrl(data.path())->absoluteString(), "http://127.0.0.1:1111");
  // Replaces the first content. A cached address or an appended file would still give port 1111.
  data.write("server.ason", "{ url: 'http://127.0.0.1:2222' }\n");
  EXPECT_EQ(readServerAsonUrl(data.path())->absoluteString(), "http://127.0.0.1:2222");
}

// ---- isHealthy against a real loopback server -----------------------------------------------

// An HTTP server on 127.0.0.1 in this process. Handlers that hold a request wait on release(),
// which the destructor calls, so a test ends without waiting out a slow answer.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&, LoopbackServer&)>& routes) {
    // Routes are registered before the thread starts to serve. They get this object for use inside
    // handlers; its port is still 0 at this point.
    routes(server_, *this);
    // Bound here and not on the thread, so address() is right as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // Held handlers must be let go first, or the join would wait until their bound runs out. The
    // join must come before the members are destroyed, because the thread is still using them.
    release();
    server_.stop();
    thread_.join();
  }

  Url address() const { return *Url::parse("http://127.0.0.1:" + std::to_string(port_)); }
  int port() const { return port_; }

  // Waits up to the bound or until release; returns whether released.
  bool hold(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so a release that came
    // earlier returns at once and a spurious wake-up does not end the wait.
    return released_cv_.wait_for(lock, bound, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a waiter cannot miss it between its check and its sleep. It is never
    // reset, so later holds do not wait at all.
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Uses the steady clock, which changes to the system time do not affect.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class IsHealthyStatus : public ::testing::TestWithParam<int> {};

TEST_P(IsHealthyStatus, OnlyStatus200CountsAsHealthy) {
  const int status = GetParam();
  LoopbackServer server([status](httplib::Server& s, LoopbackServer&) {
    s.Get("/api/health", [status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      // A 204 answer has no body by definition, so none is set.
      if (status != 204) response.set_content("ok", "text/plain");
    });
  });
  // Also rules out 204, a success in HTTP terms.
  EXPECT_EQ(isHealthy(server.address()), status == 200);
}

INSTANTIATE_TEST_SUITE_P(Statuses, IsHealthyStatus, ::testing::Values(200, 204, 404, 500, 503));

TEST(IsHealthy, ProbesTheAddressFollowedByTheHealthPath) {
  std::mutex mutex;
  std::string seen;
  LoopbackServer server([&](httplib::Server& s, LoopbackServer&) {
    // The pattern takes every path, so a wrong one is recorded and answered with 404 instead of
    // being lost. The handler runs on the server's side, hence the lock around the shared string.
    s.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      seen = request.path;
      response.status = request.path == "/base/api/health" ? 200 : 404;
    });
  });
  // The health path is appended to the address's own path, so /base leads to /base/api/health.
  const auto withPath = Url::parse(server.address().absoluteString() + "/base");
  EXPECT_TRUE(isHealthy(*withPath));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "/base/api/health");
}

TEST(IsHealthy, AddressWithTrailingSlashProbesADoubleSlashPath) {
  std::mutex mutex;
  std::string seen;
  LoopbackServer server([&](httplib::Server& s, LoopbackServer&) {
    s.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      seen = request.path;
      response.status = 404;
    });
  });
  // Nothing merges the slashes: the address ends in one and the health path begins with one, so
  // the server sees //api/health.
  const auto withSlash = Url::parse(server.address().absoluteString() + "/");
  EXPECT_FALSE(isHealthy(*withSlash));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "//api/health");
}

TEST(IsHealthy, SlowAnswerIsUnhealthyAndTheProbeReturnsWithinItsBound) {
  LoopbackServer server([](httplib::Server& s, LoopbackServer& self) {
    s.Get("/api/health", [&self](const httplib::Request&, httplib::Response& response) {
      // Outlasts the probe. The status set afterwards is 200, so an unhealthy result can only come
      // from the time limit.
      self.hold(1500ms);
      response.status = 200;
    });
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(isHealthy(server.address()));
  const double elapsed = secondsSince(start);
  // The lower bound shows that the probe really waited and did not fail at once; the upper one
  // shows that it gave up by itself. Once the test ends, the destructor releases the handler.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 2.0);
}

TEST(IsHealthy, RedirectToAHealthyAnswerIsFollowed) {
  LoopbackServer server([](httplib::Server& s, LoopbackServer&) {
    s.Get("/api/health", [](const httplib::Request&, httplib::Response& response) {
      // The first answer is a redirect status, not 200, so the probe is healthy only if it goes on
      // to the second path.
      response.set_redirect("/really/healthy");
    });
    s.Get("/really/healthy",
          [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  });
  EXPECT_TRUE(isHealthy(server.address()));
}

TEST(IsHealthy, ClosedPortIsUnhealthy) {
  // A port that was free a moment ago and has nobody listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port is left at 0, which asks the system for a free one; getsockname then tells which it
  // chose. The socket never listens and is closed before the probe.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ::close(fd);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(isHealthy(*Url::parse("http://127.0.0.1:" + std::to_string(port))));
  // A refused connection must end the probe within the same upper bound as a slow answer.
  EXPECT_LT(secondsSince(start), 2.0);
}

// Points every proxy variable at a port nobody listens on, and restores them afterwards.
class UnreachableProxy {
 public:
  UnreachableProxy() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied because setenv may invalidate the pointer from getenv. An empty
      // optional marks a variable that was not set, as distinct from one set to an empty value.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  ~UnreachableProxy() {
    // Variables that were not set before are removed again, so later tests in this process do not
    // inherit the proxy.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // Both spellings are covered. The names are literals, so saved_ can keep bare pointers to them.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(IsHealthy, LoopbackIsProbedDirectlyWhateverTheProxySettings) {
  LoopbackServer server([](httplib::Server& s, LoopbackServer&) {
    s.Get("/api/health",
          [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  });
  // Must exist before the probes run. A probe that used the proxy would get no answer, so a
  // healthy result shows a direct connection.
  UnreachableProxy proxy;
  EXPECT_TRUE(isHealthy(server.address()));
  const auto localhost = Url::parse("http://localhost:" + std::to_string(server.port()));
  EXPECT_TRUE(isHealthy(*localhost));
}

}  // namespace
}  // namespace plovex
