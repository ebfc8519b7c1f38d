#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "companion/http/limits.h"
#include "companion/http/router.h"
#include "companion/http/work.h"

namespace plovex::http {

// What a session needs of the server that accepted it.
struct SessionContext {
  const Router& router;
  const Limits& limits;
  const Fields& defaultHeaders;
  WorkPool& pool;
  WorkPool& longPool;
  std::function<void(const void* session)> forget;  // the session is closed
  // Connections with work under way now, and how many may have at once.
  std::atomic<size_t>& working;
  size_t workCap;
};

// One connection: reads requests one at a time, runs each route where it says, writes replies and
// streams, and keeps a timer on every wait. Lives on its socket's strand; jobs on the work pool
// hold it and post their results back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionContext& context, boost::asio::ip::tcp::socket socket);
  ~Session();

  void start();
  // Closes the connection now and stops its job, if any; on any thread.
  void close(StopReason why);
  // Since when (steady clock ticks) the connection waits for a request with nothing read of it,
  // counted from its last reply's start, which comes before the client can send anything more;
  // 0 while a request is under way.
  std::int64_t idleSince() const { return idle_.load() ? lastActive_.load() : 0; }

 private:
  struct StreamState;
  using Clock = std::chrono::steady_clock;

  void awaitRequest();
  void readHead();
  void onHead(boost::system::error_code ec);
  void onBody(boost::system::error_code ec);
  void afterContinue(std::function<void()> next);
  void dispatch();
  bool start(std::shared_ptr<Request> request, bool streamed);
  void startStreamedBody();
  void readBodyPart();
  void onBodyPart(boost::system::error_code ec);
  void bodyStalled();
  void watchRate();
  void checkRate();
  void deliver(Response response);
  void sendReply(Reply reply, bool closeAfter);
  void writeReply(Reply reply, bool closeAfter);
  void afterReply(boost::system::error_code ec, bool keepAlive);
  void refuse(int status, const char* message);
  void watchClient();
  void startStream(Stream stream);
  void streamStep();
  void submitFill();
  void finishAndClose();
  void drain();
  void closeNow(StopReason why);
  bool claimWork();
  void releaseWork();
  template <class F>
  auto current(F f);
  void arm(std::chrono::milliseconds bound, void (Session::*onExpiry)() = &Session::expire);
  void expire();
  void disarm();

  SessionContext& context_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer delay_;
  boost::asio::steady_timer rateTimer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // A streamed body: the parser, once the head is read, the pipe to the handler, and the part
  // being read into.
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> streamParser_;
  std::shared_ptr<BodyPipe> pipe_;
  std::string part_;
  size_t partFilled_ = 0;
  std::uint64_t bodyRead_ = 0;  // of a streamed body, so far
  // The minimum rate of an upload under a write lock: bodyRead_ at the end of each of the last
  // slices of Limits::uploadRateWindow in which the server waited for the client, oldest first
  // from rateSlices_ % size().
  static constexpr size_t kRateSlices = 30;
  std::array<std::uint64_t, kRateSlices + 1> rateMarks_{};
  size_t rateSlices_ = 0;
  bool bodyReading_ = false;          // a read of it is under way
  bool answered_ = false;             // the handler has replied, so the rest of it is not wanted
  bool lingering_ = false;            // the reply is out; what the client still sends is dropped
  bool continuing_ = false;           // "100 Continue" is being written
  std::optional<Response> heldBack_;  // an answer that came during that write
  std::shared_ptr<WorkToken> token_;
  WorkPool* pool_ = nullptr;  // of the request under way
  std::shared_ptr<StreamState> stream_;
  std::unique_ptr<std::array<char, 16384>> scratch_;  // for what is read and dropped
  size_t drained_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool closed_ = false;
  bool working_ = false;  // counted in context_.working
  unsigned timerGeneration_ = 0;
  unsigned requestGeneration_ = 0;
  std::atomic<bool> idle_{false};
  std::atomic<std::int64_t> lastActive_;
};

}  // namespace plovex::http
