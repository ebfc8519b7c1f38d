#pragma once

#include <sys/types.h>

#include <optional>

namespace plovex {

// The socket at the other end of an accepted loopback TCP connection, as the kernel's socket
// diagnostics (netlink sock_diag) report it.
struct PeerSocket {
  uid_t uid = 0;
  // 0 when no process holds the socket any more: it was closed (an orphan or a TIME_WAIT
  // remnant, which the kernel reports with uid 0).
  unsigned long inode = 0;
};

// Looks up the peer socket of the connected TCP socket fd (IPv4, IPv6, or IPv4 mapped into
// IPv6). nullopt when the lookup fails: not a TCP socket, no such peer socket on this host, or
// netlink refused. Nothing is cached; every call asks the kernel.
std::optional<PeerSocket> lookUpPeerSocket(int fd);

// Whether the process at the other end of fd may use the server: its socket is still held by a
// process of the server's own user or of root. A failed lookup refuses.
bool peerIsOwnerOrRoot(int fd);

}  // namespace plovex
