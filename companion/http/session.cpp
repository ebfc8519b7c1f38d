#include "companion/http/session.h"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <limits>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>

namespace plovex::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// An export or other chunked reply under way: one part being filled on the pool while the one
// before it is written.
struct Session::StreamState {
  std::function<bool(std::string&)> fill;
  std::string ready;    // filled, not yet written
  std::string sending;  // being written
  bool headSent = false;
  bool filling = false;
  bool writing = false;
  bool done = false;  // the last part is filled
};

namespace {

// Bytes read and thrown away after a refusal, so that the client gets to read the reply.
constexpr size_t kLingerBytes = 64u << 20;
constexpr std::chrono::milliseconds kLingerTime{5000};
constexpr std::chrono::milliseconds kBusyRetry{20};
constexpr size_t kSmallReply = 16 * 1024;

std::int64_t nowTicks() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return t > 0 ? t : 1;
}

Reply errorReply(int status, const char* message) {
  Reply r;
  r.status = status;
  r.contentType = "application/json; charset=utf-8";
  r.body = std::string("{\"error\":\"") + message + "\"}";
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bool needsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

template <class Message>
void setFields(Message& m, const Fields& defaults, const std::string& contentType,
               const Fields& headers) {
  for (const auto& [k, v] : defaults) m.set(k, v);
  if (!contentType.empty()) m.set(bhttp::field::content_type, contentType);
  for (const auto& [k, v] : headers) m.set(k, v);
}

}  // namespace

Session::Session(SessionContext& context, net::ip::tcp::socket socket)
    : context_(context),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      delay_(socket_.get_executor()),
      lastActive_(nowTicks()) {}

Session::~Session() {
  if (token_) token_->stop(StopReason::ClientGone);
  context_.forget(this);
}

void Session::start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void Session::close(StopReason why) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), why] { self->closeNow(why); });
}

void Session::arm(std::chrono::milliseconds bound) {
  const unsigned generation = ++timerGeneration_;
  timer_.expires_after(bound);
  timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || self->closed_ || generation != self->timerGeneration_) return;
    self->closeNow(StopReason::ClientGone);
  });
}

void Session::disarm() {
  ++timerGeneration_;
  timer_.cancel();
}

void Session::awaitRequest() {
  ++requestGeneration_;
  token_.reset();
  stream_.reset();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(context_.limits.headBytes));
  // The body's limit depends on the route, so it is set once the head is read.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buffer_.size() > 0) return readHead();  // the next request came with the last one
  idle_ = true;
  arm(context_.limits.idleTime);
  socket_.async_wait(net::ip::tcp::socket::wait_read,
                     [self = shared_from_this(), g = requestGeneration_](error_code ec) {
                       if (ec || self->closed_ || g != self->requestGeneration_) return;
                       self->readHead();
                     });
}

void Session::readHead() {
  idle_ = false;
  lastActive_ = nowTicks();
  arm(context_.limits.headTime);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
}

void Session::onHead(error_code ec) {
  if (closed_) return;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return refuse(431, "request head too large");
  }
  if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return closeNow(StopReason::ClientGone);
  }
  if (ec) return refuse(400, "malformed request");
  auto& head = parser_->get();
  version_ = head.version();
  keepAlive_ = head.keep_alive();
  if (needsBody(head.method_string()) && !head.has_content_length() && !head.chunked()) {
    return refuse(411, "a request with a body needs a Content-Length");
  }
  // A route may take a larger body than others (uploads).
  const std::string_view target = head.target();
  const size_t limit = context_.router.bodyLimit(
      head.method_string(), percentDecode(target.substr(0, target.find('?')), false),
      context_.limits.bodyBytes);
  if (parser_->content_length() && *parser_->content_length() > limit) {
    return refuse(413, "request body too large");
  }
  parser_->body_limit(limit);
  if (parser_->is_done()) return dispatch();
  auto readBody = [self = shared_from_this()] {
    self->arm(self->context_.limits.bodyTime);
    bhttp::async_read(self->socket_, self->buffer_, *self->parser_,
                      [self](error_code ec, size_t) { self->onBody(ec); });
  };
  const auto expect = head[bhttp::field::expect];
  if (!expect.empty() && boost::beast::iequals(expect, "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue),
                     [self = shared_from_this(), readBody](error_code ec, size_t) {
                       if (self->closed_) return;
                       if (ec) return self->closeNow(StopReason::ClientGone);
                       readBody();
                     });
    return;
  }
  readBody();
}

void Session::onBody(error_code ec) {
  if (closed_) return;
  if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return closeNow(StopReason::ClientGone);
  }
  if (ec) return refuse(400, "malformed request body");
  dispatch();
}

void Session::dispatch() {
  disarm();
  auto message = parser_->release();
  auto request = std::make_shared<Request>();
  request->method = std::string(message.method_string());
  request->target = std::string(message.target());
  const std::string_view target = request->target;
  const size_t mark = target.find('?');
  request->path = percentDecode(target.substr(0, mark), false);
  if (mark != std::string_view::npos) request->query = parseQuery(target.substr(mark + 1));
  for (const auto& field : message) {
    request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request->body = std::move(message.body());
  keepAlive_ = message.keep_alive();

  if (auto refusal = context_.router.screen(*request)) return sendReply(std::move(*refusal), false);
  const Route* route = context_.router.match(*request);
  if (!route) return sendReply(errorReply(404, "not found"), false);
  if (route->runs == Runs::OnIoThread) return deliver(context_.router.run(*route, *request));

  token_ = std::make_shared<WorkToken>();
  token_->setDeadline(Clock::now() + context_.limits.workDeadline);
  request->work = token_;
  pool_ = route->runs == Runs::OnLongWorkPool ? &context_.longPool : &context_.pool;
  const bool queued = pool_->submit([self = shared_from_this(), route, request] {
    Response response = self->context_.router.run(*route, *request);
    net::post(self->socket_.get_executor(),
              [self, response = std::move(response)]() mutable { self->deliver(std::move(response)); });
  });
  if (!queued) {
    token_.reset();
    return sendReply(errorReply(503, "the server is busy; try again"), false);
  }
  watchClient();
}

// While a job runs, a readable socket means the client has gone (or sent its next request early,
// which says nothing either way until this one is answered).
void Session::watchClient() {
  socket_.async_wait(net::ip::tcp::socket::wait_read,
                     [self = shared_from_this(), g = requestGeneration_](error_code ec) {
                       if (ec || self->closed_ || g != self->requestGeneration_ || !self->token_) {
                         return;
                       }
                       char c;
                       const ssize_t n =
                           ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                         return self->closeNow(StopReason::ClientGone);
                       }
                       if (n < 0) self->watchClient();
                     });
}

void Session::deliver(Response response) {
  if (closed_) return;
  if (auto* stream = std::get_if<Stream>(&response)) return startStream(std::move(*stream));
  sendReply(std::move(std::get<Reply>(response)), false);
}

void Session::sendReply(Reply reply, bool closeAfter) {
  if (reply.delay.count() > 0) {
    const auto delay = reply.delay;
    delay_.expires_after(delay);
    delay_.async_wait([self = shared_from_this(), reply = std::move(reply),
                       closeAfter](error_code ec) mutable {
      if (ec || self->closed_) return;
      self->writeReply(std::move(reply), closeAfter);
    });
    return;
  }
  writeReply(std::move(reply), closeAfter);
}

void Session::writeReply(Reply reply, bool closeAfter) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
      static_cast<bhttp::status>(reply.status), version_);
  setFields(*res, context_.defaultHeaders, reply.contentType, reply.headers);
  res->body() = std::move(reply.body);
  res->keep_alive(keepAlive_ && !closeAfter);
  res->prepare_payload();
  lastActive_ = nowTicks();
  // A small kept-alive reply goes into the socket's buffer at once, so from here on the
  // connection waits for its next request; marking it now keeps the order of idleness the order
  // in which the clients got their replies.
  if (res->keep_alive() && res->body().size() <= kSmallReply) idle_ = true;
  arm(context_.limits.sendStall);
  // Head and body leave in one gathered write.
  bhttp::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
    self->afterReply(ec, res->keep_alive());
  });
}

void Session::afterReply(error_code ec, bool keepAlive) {
  if (closed_) return;
  disarm();
  if (ec) return closeNow(StopReason::ClientGone);
  if (!keepAlive) return finishAndClose();
  awaitRequest();
}

void Session::refuse(int status, const char* message) {
  idle_ = false;
  sendReply(errorReply(status, message), true);
}

// Ends the sending side, then reads and drops what the client still sends (the rest of a refused
// body) until it closes, so the reply is not lost to a reset.
void Session::finishAndClose() {
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  arm(kLingerTime);
  scratch_ = std::make_unique<std::array<char, 16384>>();
  drain();
}

void Session::drain() {
  socket_.async_read_some(net::buffer(*scratch_),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            if (self->closed_) return;
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) {
                              return self->closeNow(StopReason::None);
                            }
                            self->drain();
                          });
}

void Session::closeNow(StopReason why) {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  ++timerGeneration_;
  timer_.cancel();
  delay_.cancel();
  if (token_) token_->stop(why == StopReason::None ? StopReason::ClientGone : why);
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  context_.forget(this);
}

void Session::startStream(Stream stream) {
  stream_ = std::make_shared<StreamState>();
  stream_->fill = std::move(stream.fill);
  auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(
      static_cast<bhttp::status>(stream.status), version_);
  setFields(*res, context_.defaultHeaders, stream.contentType, stream.headers);
  res->keep_alive(keepAlive_);
  res->chunked(true);
  auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
  arm(context_.limits.sendStall);
  bhttp::async_write_header(socket_, *serializer,
                            [self = shared_from_this(), res, serializer](error_code ec, size_t) {
                              if (self->closed_) return;
                              self->disarm();
                              if (ec) return self->closeNow(StopReason::ClientGone);
                              self->stream_->headSent = true;
                              self->streamStep();
                            });
  submitFill();
}

void Session::streamStep() {
  if (closed_ || !stream_) return;
  StreamState& s = *stream_;
  if (!s.headSent || s.writing) return;
  if (!s.ready.empty()) {
    s.sending = std::move(s.ready);
    s.ready.clear();
    s.writing = true;
    arm(context_.limits.sendStall);
    net::async_write(socket_, bhttp::make_chunk(net::buffer(s.sending)),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (self->closed_) return;
                       self->disarm();
                       if (ec) return self->closeNow(StopReason::ClientGone);
                       self->stream_->writing = false;
                       self->streamStep();
                     });
    if (!s.filling && !s.done) submitFill();
    return;
  }
  if (!s.done) {
    if (!s.filling) submitFill();
    return;
  }
  s.writing = true;
  arm(context_.limits.sendStall);
  net::async_write(socket_, bhttp::make_chunk_last(),
                   [self = shared_from_this()](error_code ec, size_t) {
                     self->afterReply(ec, self->keepAlive_);
                   });
}

void Session::submitFill() {
  StreamState& s = *stream_;
  s.filling = true;
  token_->setDeadline(Clock::now() + context_.limits.workDeadline);
  auto state = stream_;
  const bool queued = pool_->submit([self = shared_from_this(), state] {
    std::string part;
    bool more = false, failed = false;
    try {
      more = state->fill(part);
    } catch (...) {
      failed = true;
    }
    net::post(self->socket_.get_executor(),
              [self, state, part = std::move(part), more, failed]() mutable {
                if (self->closed_ || state != self->stream_) return;
                if (failed) return self->closeNow(StopReason::None);
                state->filling = false;
                state->ready += part;
                if (!more) state->done = true;
                self->streamStep();
              });
  });
  if (queued) return;
  // The pool is full: try again shortly rather than fail a download under way.
  s.filling = false;
  delay_.expires_after(kBusyRetry);
  delay_.async_wait([self = shared_from_this(), state](error_code ec) {
    if (ec || self->closed_ || state != self->stream_) return;
    if (!state->filling && !state->done && state->ready.empty()) self->submitFill();
  });
}

}  // namespace plovex::http
