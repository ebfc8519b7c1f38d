#pragma once

#include <chrono>
#include <cstddef>

namespace plovex::http {

// Every bound the server puts on a client, in one place. The session enforces the connection
// ones, the work pool the queue, and handlers the reply and statement ones.
struct Limits {
  size_t headBytes = 16 * 1024;  // request line and headers; 431 beyond
  size_t bodyBytes = 1 << 20;    // 413 beyond (POST, PUT, PATCH without a length: 411)
  // From the first byte of a request to the end of its head, and then to the end of its body.
  std::chrono::milliseconds headTime{10'000};
  std::chrono::milliseconds bodyTime{30'000};
  // A streamed body (uploads) has no time limit as a whole; it is cut off when no byte of it
  // comes for this long while the server waits for one.
  std::chrono::milliseconds bodyIdleTime{15'000};
  // A streamed body is read in parts of this size, and at most this much of it waits for its
  // handler; beyond that the socket is not read until the handler takes a part.
  size_t streamPartBytes = 256 * 1024;
  size_t streamPipeBytes = 1 << 20;
  // An upload read while its handler holds a database's write lock (an import, a large BLOB
  // written in place) keeps every other writer waiting, so it gets a minimum rate of its own:
  // over any stretch of uploadRateWindow in which the server waits for its bytes, this many
  // bytes a second on average, or 408 (and the handler rolls back).
  size_t uploadMinRate = 64 * 1024;
  std::chrono::milliseconds uploadRateWindow{30'000};
  // A kept-alive connection waiting for its next request (also a new one, before its first byte).
  std::chrono::milliseconds idleTime{30'000};
  // One write that the client does not take in: the connection is closed.
  std::chrono::milliseconds sendStall{30'000};
  // Open connections at once; at the cap the oldest idle one is closed for a new one, and a new
  // one is refused when none is idle.
  size_t connections = 1000;
  // Connections with work under way at once (a request on a work pool, from its start to the
  // end of its reply, an upload or a download included); a request that would start more is
  // answered 503 at once. At most nine in ten of `connections`, so that however many of them
  // the user's own pages keep busy, the cap always finds an idle one to close for the next
  // client (the health check, the page).
  size_t workConnections = 900;
  // Work: threads of each pool (0: one per core), jobs waiting at most in each (503 beyond), and
  // the deadline of one job (a handler may set another), after which its statement is
  // interrupted.
  unsigned ioThreads = 2;
  unsigned workThreads = 0;
  unsigned longWorkThreads = 0;
  size_t workQueue = 1024;
  // Added to the niceness of every work thread, so that however much database work runs, the I/O
  // threads get a CPU as soon as a client needs them.
  int workNice = 10;
  std::chrono::milliseconds workDeadline{60'000};
  // A reply built in memory stops growing here (the console sets "truncated").
  size_t replyBytes = 64u << 20;
};

}  // namespace plovex::http
