#include "companion/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plovex {

namespace {

// One end of a connection in the form sock_diag wants: family, address words and port, both in
// network byte order.
struct Endpoint {
  int family = AF_UNSPEC;
  std::uint32_t address[4] = {};
  std::uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& s) {
  Endpoint e;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    e.family = AF_INET;
    e.address[0] = in.sin_addr.s_addr;
    e.port = in.sin_port;
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    e.family = AF_INET6;
    std::memcpy(e.address, &in6.sin6_addr, sizeof e.address);
    e.port = in6.sin6_port;
    return e;
  }
  return std::nullopt;
}

bool isV4Mapped(const Endpoint& e) {
  return e.family == AF_INET6 && e.address[0] == 0 && e.address[1] == 0 &&
         e.address[2] == htonl(0xffff);
}

Endpoint unmapped(const Endpoint& e) {
  Endpoint v4;
  v4.family = AF_INET;
  v4.address[0] = e.address[3];
  v4.port = e.port;
  return v4;
}

// The same end whether written as IPv4 or as IPv4 mapped into IPv6.
bool sameEnd(const Endpoint& a, const Endpoint& b) {
  const Endpoint x = isV4Mapped(a) ? unmapped(a) : a;
  const Endpoint y = isV4Mapped(b) ? unmapped(b) : b;
  return x.family == y.family && x.port == y.port &&
         std::memcmp(x.address, y.address, sizeof x.address) == 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the kernel for the one TCP socket whose own end is `self` and whose other end is `other`.
std::optional<PeerSocket> querySocket(const Endpoint& self, const Endpoint& other) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(self.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = self.port;
  request.body.id.idiag_dport = other.port;
  std::memcpy(request.body.id.idiag_src, self.address, sizeof self.address);
  std::memcpy(request.body.id.idiag_dst, other.address, sizeof other.address);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  // The kernel answers a single-socket request while handling the send; the bound only guards
  // against a kernel that does not.
  pollfd p{nl.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  const ssize_t got = ::recvfrom(nl.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got <= 0 || from.nl_pid != 0) return std::nullopt;

  // Unsigned, as the netlink macros compare it with the message's unsigned length.
  unsigned int left = static_cast<unsigned int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: not found
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket found under its IPv4 address may be an IPv6 one that reports mapped addresses.
    Endpoint foundSelf{msg->idiag_family, {}, msg->id.idiag_sport};
    Endpoint foundOther{msg->idiag_family, {}, msg->id.idiag_dport};
    std::memcpy(foundSelf.address, msg->id.idiag_src, sizeof foundSelf.address);
    std::memcpy(foundOther.address, msg->id.idiag_dst, sizeof foundOther.address);
    if (!sameEnd(foundSelf, self) || !sameEnd(foundOther, other)) return std::nullopt;
    return PeerSocket{static_cast<uid_t>(msg->idiag_uid), msg->idiag_inode};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeerSocket> lookUpPeerSocket(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  sockaddr_storage localAddress{}, remoteAddress{};
  socklen_t localLength = sizeof localAddress, remoteLength = sizeof remoteAddress;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remoteAddress), &remoteLength) != 0) {
    return std::nullopt;
  }
  const auto local = endpointOf(localAddress);
  const auto remote = endpointOf(remoteAddress);
  if (!local || !remote || local->family != remote->family) return std::nullopt;

  // The peer's own end is our remote address. On a dual-stack listener an IPv4 client shows as
  // mapped addresses while its socket is an IPv4 one; a dual-stack client has an IPv6 socket.
  if (isV4Mapped(*local) && isV4Mapped(*remote)) {
    if (auto found = querySocket(unmapped(*remote), unmapped(*local))) return found;
  }
  return querySocket(*remote, *local);
}

bool peerIsOwnerOrRoot(int fd) {
  const auto peer = lookUpPeerSocket(fd);
  if (!peer || peer->inode == 0) return false;
  return peer->uid == ::geteuid() || peer->uid == 0;
}

}  // namespace plovex
