// The owner of the other end of a loopback connection, looked up in the kernel's socket tables.
#include "companion/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support.h"

namespace plovex::test {
namespace {

// Owns one file descriptor and closes it when destroyed, so the socket tests can return early
// without leaking. The helpers build on it: one listens on a port the kernel picks, another
// connects a client and accepts it, giving both ends of a loopback connection in one process. The
// tests pass an end to the peer lookup and check the uid and inode it finds, and whether that peer
// is accepted. Our own live connections must pass; closed clients, other users and sockets without
// an IP peer must not.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  // The source is left at -1 so that only one object ever closes the descriptor.
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  // Setting -1 makes a second call harmless, as when a test closes the client early and the
  // destructor runs later.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_storage address(int family, const char* text, int port) {
  // Large enough for either family and zeroed, so the fields not set below stay 0.
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return s;
}

// Goes by the family stored in the address, so that must be filled in first.
socklen_t lengthOf(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

struct Listener {
  Socket socket;
  int port = 0;
};

// A listener on an ephemeral port of `host`; a listener on "::" takes IPv4 clients too.
std::optional<Listener> listenOn(int family, const char* host) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  if (family == AF_INET6) {
    // Turned off explicitly because the system default can differ, and before bind, after which it
    // can no longer be changed.
    int no = 0;
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  // Port 0 lets the kernel choose a free port, which is read back from the bound socket below.
  const auto a = address(family, host, 0);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), lengthOf(a)) != 0 ||
      ::listen(s.get(), 8) != 0) {
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return Listener{std::move(s), port};
}

// Waiting with poll first means a client that never arrives costs at most the given time instead
// of blocking the test. The result then holds -1, which callers have to check.
Socket acceptWithin(const Listener& l, int ms) {
  pollfd p{l.socket.get(), POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return Socket();
  return Socket(::accept4(l.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

struct Pair {
  Socket client;
  Socket accepted;
};

std::optional<Pair> connectPair(const Listener& l, int family, const char* host) {
  Pair pair{Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), Socket()};
  const auto a = address(family, host, l.port);
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards.
  if (::connect(pair.client.get(), reinterpret_cast<const sockaddr*>(&a), lengthOf(a)) != 0) {
    return std::nullopt;
  }
  pair.accepted = acceptWithin(l, 5000);
  if (pair.accepted.get() < 0) return std::nullopt;
  return pair;
}

struct FamilyCase {
  const char* name;
  int listenFamily;
  const char* listenHost;
  int clientFamily;
  const char* clientHost;
};

TEST(PeerUid, TheOtherEndOfOurOwnConnectionIsOurUidInEveryAddressForm) {
  // In the two dual-stack cases the accepted socket is IPv6 and sees the client as
  // ::ffff:127.0.0.1. In the third, the client's own socket is plain IPv4, so the two ends
  // describe the same connection in different forms.
  const FamilyCase cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
      {"IPv4 client on a dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
      {"mapped IPv6 client on a dual-stack listener", AF_INET6, "::", AF_INET6,
       "::ffff:127.0.0.1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto listener = listenOn(k.listenFamily, k.listenHost);
    if (!listener) {
      // Only IPv6 may be missing from a machine; without IPv4 loopback the test would prove
      // nothing.
      if (k.listenFamily == AF_INET) FAIL() << "cannot listen on 127.0.0.1";
      continue;  // no IPv6 on this machine
    }
    auto pair = connectPair(*listener, k.clientFamily, k.clientHost);
    ASSERT_TRUE(pair);
    const auto peer = lookUpPeerSocket(pair->accepted.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::geteuid());
    // A nonzero inode means a process still holds the socket; the closed client further down shows
    // 0.
    EXPECT_NE(peer->inode, 0u);
    EXPECT_TRUE(peerIsOwnerOrRoot(pair->accepted.get()));
    // The client's own socket is answered the same way: the lookup is symmetric.
    EXPECT_TRUE(peerIsOwnerOrRoot(pair->client.get()));
  }
}

TEST(PeerUid, WhatCannotBeLookedUpIsRefused) {
  int unixPair[2];
  // These two are connected to each other but have no IP addresses or ports to look up. The next
  // socket is of the right family but has no peer, and -1 is no descriptor at all.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unixPair), 0);
  Socket a(unixPair[0]), b(unixPair[1]);
  EXPECT_FALSE(lookUpPeerSocket(a.get()));
  EXPECT_FALSE(peerIsOwnerOrRoot(a.get()));

  Socket unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(peerIsOwnerOrRoot(unconnected.get()));
  EXPECT_FALSE(peerIsOwnerOrRoot(-1));
}

// A client that closed its end leaves an orphan or a TIME_WAIT remnant, which the kernel reports
// without an owner (TIME_WAIT with uid 0, which must not pass for root).
TEST(PeerUid, AClientThatClosedItsEndIsRefused) {
  auto listener = listenOn(AF_INET, "127.0.0.1");
  ASSERT_TRUE(listener);
  auto pair = connectPair(*listener, AF_INET, "127.0.0.1");
  ASSERT_TRUE(pair);
  // Only the client's end is closed; the accepted end stays open, so it can still be asked about
  // its peer.
  pair->client.reset();
  EXPECT_FALSE(peerIsOwnerOrRoot(pair->accepted.get()));
  // Once the close has been acknowledged the remnant is in TIME_WAIT (or FIN_WAIT2) form.
  EXPECT_TRUE(waitUntil([&] {
    const auto peer = lookUpPeerSocket(pair->accepted.get());
    // Uid 0 alone would look like root, so the zero inode is what tells this remnant from a live
    // socket of root's.
    return peer && peer->uid == 0 && peer->inode == 0;
  }));
  EXPECT_FALSE(peerIsOwnerOrRoot(pair->accepted.get()));
}

TEST(PeerUid, AClientOfAnotherUserIsRefused) {
  if (!isRoot()) GTEST_SKIP() << "needs root to start a client as another user";
  const auto other = unprivileged();
  if (!other) GTEST_SKIP() << "cannot start a process as nobody here";
  auto listener = listenOn(AF_INET, "127.0.0.1");
  ASSERT_TRUE(listener);
  std::vector<std::string> argv = other->prefix;
  // The client prints its line only after connecting, then waits up to 30 seconds in read so that
  // its socket stays open and owned during the lookup.
  argv.insert(argv.end(),
              {"/bin/bash", "-c",
               "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener->port) +
                   " && echo connected && read -t 30 <&3"});
  Child client(argv);
  ASSERT_EQ(client.readLine(), "connected");
  Socket accepted = acceptWithin(*listener, 5000);
  ASSERT_GE(accepted.get(), 0);
  const auto peer = lookUpPeerSocket(accepted.get());
  ASSERT_TRUE(peer);
  // The uid must be that of the other user, not of the root process that started the client.
  EXPECT_EQ(peer->uid, 65534u);
  EXPECT_NE(peer->inode, 0u);
  EXPECT_FALSE(peerIsOwnerOrRoot(accepted.get()));
}

}  // namespace
}  // namespace plovex::test
