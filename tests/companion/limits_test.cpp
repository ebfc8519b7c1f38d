// The bounds on what a client may send and hold: heads, bodies, lengths, idle and slow
// connections, and the number of connections.
#include <gtest/gtest.h>

#include <memory>

#include "support.h"

namespace plovex::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct RefusalCase {
  const char* name;
  std::string request;  // sent whole; the server must answer without waiting for more
  const char* status;
};

TEST(Limits, OversizedHeadsBodiesAndMissingLengthsAreRefusedAtOnce) {
  TempDir tmp;
  Server server(tmp / "data");
  const int port = server.port();
  const std::vector<RefusalCase> cases = {
      {"head over 16 KiB",
       requestHead("GET", "/api/health", port, "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"),
       "431"},
      {"many small headers",
       requestHead("GET", "/api/health", port, [] {
         std::string lines;
         for (int i = 0; i < 2000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
       }()),
       "431"},
      // The body is never sent: the length alone is refused.
      {"declared body over 1 MiB",
       requestHead("POST", "/api/sample", port, "Content-Length: 2097152\r\n"), "413"},
      {"chunked body over 1 MiB",
       requestHead("POST", "/api/sample", port, "Transfer-Encoding: chunked\r\n") + "200000\r\n" +
           std::string(0x200000, 'a') + "\r\n0\r\n\r\n",
       "413"},
      {"POST without a length", requestHead("POST", "/api/sample", port), "411"},
      {"malformed request line", "GET\r\n\r\n", "400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    c.send(k.request);
    // Well within the 10 s the head and the 30 s the body may take.
    const std::string reply = c.readReply(seconds(3));
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closedByServer(seconds(6)));
  }
  // None of that hurt the server.
  RawConnection after(port);
  after.send(requestHead("GET", "/api/health", port));
  EXPECT_EQ(after.readReply().substr(0, 12), "HTTP/1.1 200");
}

TEST(Limits, IdleAndSlowConnectionsAreClosedWhenTheirTimeIsUp) {
  TempDir tmp;
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=idleMs=300,headMs=300"});
  const int port = server.port();

  RawConnection silent(port);  // never sends a byte
  RawConnection keptAlive(port);
  keptAlive.send(requestHead("GET", "/api/health", port));
  EXPECT_EQ(keptAlive.readReply().substr(0, 12), "HTTP/1.1 200");
  RawConnection trickle(port);  // starts a head and never finishes it
  trickle.send("GET /api/health HTTP/1.1\r\nHo");

  EXPECT_TRUE(silent.closedByServer(seconds(5)));
  EXPECT_TRUE(keptAlive.closedByServer(seconds(5)));
  EXPECT_TRUE(trickle.closedByServer(seconds(5)));
}

TEST(Limits, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  TempDir tmp;
  Server server(tmp / "data", {"PLOVEX_TEST_LIMITS=connections=4"});
  const int port = server.port();
  auto served = [port](RawConnection& c) {
    c.send(requestHead("GET", "/api/health", port));
    return c.readReply(seconds(5)).substr(0, 12) == "HTTP/1.1 200";
  };

  // Four kept-alive connections, each served once, the first the oldest.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(served(*idle.back()));
  }
  RawConnection fifth(port);
  EXPECT_TRUE(served(fifth));
  EXPECT_TRUE(idle[0]->closedByServer(seconds(5)));
  EXPECT_TRUE(served(*idle[1]));

  // When every connection is in the middle of a request, a new one is refused instead.
  for (auto* c : {idle[1].get(), idle[2].get(), idle[3].get(), &fifth}) {
    c->send("GET /api/he");
    ASSERT_TRUE(waitUntil([&] { return unreadByServer(port, c->localPort()) == 0; }));
  }
  RawConnection refused(port);
  EXPECT_TRUE(refused.closedByServer(seconds(5)));
}

}  // namespace
}  // namespace plovex::test
