// Another user on the machine reaches the server's port but gets nothing: the connection is
// closed before a byte is read, while the owner is served as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Sends one raw request as `user` and prints whatever comes back, then "[end]". A write to a
// connection the server closed fails instead of ending the client.
std::string sendAs(const std::vector<std::string>& user, int port, const std::string& request) {
  std::vector<std::string> argv = user;
  argv.insert(argv.end(), {"/bin/bash", "-c",
                           "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                               " || exit 9; printf '%s' \"$1\" >&3 2>/dev/null; cat <&3 "
                               "2>/dev/null; echo '[end]'",
                           "client", request});
  Child client(argv);
  std::string out = client.readAll(std::chrono::seconds(15));
  EXPECT_EQ(client.wait(), 0) << "the client could not connect";
  return out;
}

std::string rawRequest(const std::string& method, const std::string& target, int port,
                       const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  if (method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n";
  }
  return r + "\r\n" + body;
}

TEST(OtherUsers, AreClosedOutWhileTheOwnerIsServed) {
  if (!isRoot()) GTEST_SKIP() << "needs root to run a client as another user";
  const auto other = unprivileged();
  if (!other) GTEST_SKIP() << "cannot start a process as nobody here";
  TempDir tmp;
  const std::string db = tmp / "owner.db";
  execSql(db, "CREATE TABLE secrets (s); INSERT INTO secrets VALUES ('mine');");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  const int port = server.port();
  const std::string console = "/api/connections/" + id + "/query";

  auto sql = [&](const std::string& text) {
    return rawRequest("POST", console, port, json{{"sql", text}}.dump());
  };
  struct Case {
    const char* name;
    std::string theirs;  // what the other user tries
    std::string mine;    // its harmless counterpart, which the owner is served
  };
  const Case cases[] = {
      {"list the connections", rawRequest("GET", "/api/connections", port),
       rawRequest("GET", "/api/connections", port)},
      {"run SQL", sql("CREATE TABLE stolen AS SELECT * FROM secrets"), sql("SELECT 1")},
      {"health", rawRequest("GET", "/api/health", port), rawRequest("GET", "/api/health", port)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(sendAs(other->prefix, port, k.theirs), "[end]\n");
    const std::string mine = sendAs({}, port, k.mine);
    EXPECT_EQ(mine.rfind("HTTP/1.1 200", 0), 0u) << mine;
  }

  auto c = server.client();
  const auto tables = c.Post(
      console.c_str(),
      json{{"sql", "SELECT count(*) FROM sqlite_schema WHERE name = 'stolen'"}}.dump(),
      "application/json");
  ASSERT_TRUE(tables);
  EXPECT_EQ(json::parse(tables->body)["results"][0]["rows"][0][0], 0) << "their SQL ran";
}

}  // namespace
}  // namespace plovex::test
