/*
 * Listens on the loopback interface, gives each accepted connection a Session, and owns the I/O
 * threads and the two work pools. An accept leads through onAccept() and makeRoom() to a session
 * that is registered and then started. Once the threads run, the acceptor, its retry timer and
 * stopping_ are used only on acceptStrand_, while mutex_ guards the session registry and the count
 * of running I/O threads. The registry holds weak pointers, so it keeps no session alive.
 */
#include "companion/http/server.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "companion/http/session.h"

namespace plovex::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The minimum of two also covers hardware_concurrency() returning 0 when the core count is
// unknown.
unsigned threadsFor(unsigned wanted) {
  return wanted ? wanted : std::max(2u, std::thread::hardware_concurrency());
}

// Work may take nine in ten of the connections at most (Limits::workConnections).
size_t workCapFor(const Limits& limits) {
  // With 100 connections and workConnections at 900 this gives min(900, 90) = 90; the outer max
  // leaves room for at least one.
  return std::max<size_t>(
      1, std::min(limits.workConnections, limits.connections - limits.connections / 10));
}

}  // namespace

class Server::Impl {
 public:
  Impl(const Router& router, ServerOptions options)
      : options_(std::move(options)),
        context_{router,
                 options_.limits,
                 options_.defaultHeaders,
                 pool_,
                 longPool_,
                 [this](const void* s) { forget(s); },
                 working_,
                 workCapFor(options_.limits)},
        pool_(threadsFor(options_.limits.workThreads), options_.limits.workQueue,
              options_.limits.workNice),
        longPool_(threadsFor(options_.limits.longWorkThreads), options_.limits.workQueue,
                  options_.limits.workNice) {}

  int start() {
    // Port 0 lets the system choose a free port, which is read back below and returned.
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
    const int port = acceptor_.local_endpoint().port();
    // Queued before the threads start, because run() returns at once when the context has no work.
    accept();
    const unsigned n = std::max(1u, options_.limits.ioThreads);
    ioRunning_ = n;
    for (unsigned i = 0; i < n; ++i) {
      ioThreads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "plovex-io");
        for (;;) {
          try {
            // After an exception, run() may be called again without a restart; a normal return
            // means that no work is left or the context was stopped.
            ioc_.run();
            break;
          } catch (const std::exception&) {
            // A handler that throws loses its connection, not the server.
          }
        }
        std::lock_guard lock(mutex_);
        if (--ioRunning_ == 0) ioEnded_.notify_all();
      });
    }
    return port;
  }

  bool stop(std::chrono::steady_clock::time_point until) {
    // Posted to the strand because accept handlers may be using the acceptor and stopping_ at this
    // moment.
    net::post(acceptStrand_, [this] {
      stopping_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (const auto& s : sessions()) s->close(StopReason::ShuttingDown);
    });
    pool_.stop();
    longPool_.stop();
    // All the waits share one deadline. On false, threads may still be running and are left to the
    // destructors.
    if (!pool_.join(until) || !longPool_.join(until)) return false;
    std::unique_lock lock(mutex_);
    // std::thread::join() takes no deadline, so the count is awaited first and the joins below
    // find threads that are about to end.
    if (!ioEnded_.wait_until(lock, until, [this] { return ioRunning_ == 0; })) return false;
    lock.unlock();
    for (auto& t : ioThreads_) t.join();
    ioThreads_.clear();
    return true;
  }

  ~Impl() {
    // Threads are left here when stop() was not called or ran out of time; destroying a joinable
    // std::thread would end the process.
    if (!ioThreads_.empty()) {
      ioc_.stop();
      for (auto& t : ioThreads_) t.join();
    }
  }

 private:
  void accept() {
    // Each socket gets a strand of its own, while the completion handler runs on acceptStrand_.
    acceptor_.async_accept(
        net::make_strand(ioc_),
        net::bind_executor(acceptStrand_, [this](error_code ec, tcp::socket socket) {
          onAccept(ec, std::move(socket));
        }));
  }

  void onAccept(error_code ec, tcp::socket socket) {
    if (stopping_ || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed rather than spin.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](error_code e) {
        if (!e && !stopping_) accept();
      });
      return;
    }
    // The next accept is queued first, so the early returns below drop only this connection, whose
    // socket closes as it goes out of scope.
    accept();
    if (options_.admit && !options_.admit(socket.native_handle())) return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!makeRoom()) return;
    auto session = std::make_shared<Session>(context_, std::move(socket));
    {
      std::lock_guard lock(mutex_);
      // Registered before start(), so that a session that ends at once finds its entry to remove.
      sessions_.emplace(session.get(), session);
    }
    session->start();
  }

  // At the cap, closes the connection that has waited longest for a request; false when every
  // open connection is busy.
  bool makeRoom() {
    std::shared_ptr<Session> oldest;
    {
      std::lock_guard lock(mutex_);
      if (sessions_.size() < options_.limits.connections) return true;
      std::int64_t since = 0;
      for (const auto& [key, weak] : sessions_) {
        auto s = weak.lock();
        if (!s) continue;
        const auto t = s->idleSince();
        // An idleSince() of 0 marks a busy session: of 500, 300 and 0, the one at 300 is closed.
        if (t && (!since || t < since)) {
          since = t;
          oldest = s;
        }
      }
      if (!oldest) return false;
      sessions_.erase(oldest.get());
    }
    // Closed after mutex_ is released, since forget() locks it too.
    oldest->close(StopReason::None);
    return true;
  }

  std::vector<std::shared_ptr<Session>> sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [key, weak] : sessions_) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // The pointer is only a key and is never dereferenced.
  void forget(const void* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
  }

  ServerOptions options_;
  std::mutex mutex_;
  std::condition_variable ioEnded_;
  unsigned ioRunning_ = 0;
  std::unordered_map<const void*, std::weak_ptr<Session>> sessions_;
  std::atomic<size_t> working_{0};
  SessionContext context_;  // refers to the pools, which are built after it
  // Declared after the registry, so that sessions still held by handlers can unregister when the
  // I/O context is destroyed; the pool comes after it, so its threads end first.
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> acceptStrand_{net::make_strand(ioc_)};
  tcp::acceptor acceptor_{acceptStrand_};
  net::steady_timer retry_{acceptStrand_};
  bool stopping_ = false;
  std::vector<std::thread> ioThreads_;
  WorkPool pool_;
  WorkPool longPool_;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

int Server::start() {
  return impl_->start();
}

bool Server::stop(std::chrono::steady_clock::time_point until) {
  return impl_->stop(until);
}

}  // namespace plovex::http
