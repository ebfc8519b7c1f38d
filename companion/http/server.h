#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "companion/http/limits.h"
#include "companion/http/router.h"

namespace plovex::http {

struct ServerOptions {
  Limits limits;
  // Called on an I/O thread for each accepted connection before any byte of it is read, with
  // its socket; false closes the connection unanswered.
  std::function<bool(int fd)> admit;
  // Added to every reply.
  Fields defaultHeaders;
};

// The HTTP server: an acceptor and every connection on a few I/O threads, handlers that need the
// work pool on it. Nothing here waits on a handler.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 on a free port and starts the threads; the port. Throws on failure.
  int start();
  // Stops accepting, closes every connection (idle, reading, or with a write under way) and
  // stops every job. True when every thread has ended by `until`.
  bool stop(std::chrono::steady_clock::time_point until);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovex::http
