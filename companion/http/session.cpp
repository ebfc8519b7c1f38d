#include "companion/http/session.h"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <limits>
#include <utility>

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

bool clientGone(error_code ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted;
}

// A request as handlers see it, from its head.
template <class Header>
std::shared_ptr<Request> requestOf(const Header& head) {
  auto request = std::make_shared<Request>();
  request->method = std::string(head.method_string());
  request->target = std::string(head.target());
  const std::string_view target = request->target;
  const size_t mark = target.find('?');
  request->path = percentDecode(target.substr(0, mark), false);
  if (mark != std::string_view::npos) request->query = parseQuery(target.substr(mark + 1));
  for (const auto& field : head) {
    request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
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
      rateTimer_(socket_.get_executor()),
      lastActive_(nowTicks()) {}

Session::~Session() {
  if (token_) token_->stop(StopReason::ClientGone);
  releaseWork();
  context_.forget(this);
}

void Session::start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void Session::close(StopReason why) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), why] { self->closeNow(why); });
}

// Every completion handler belongs to the request under way when it was made: once the session
// has closed or gone on to another request it does nothing.
template <class F>
auto Session::current(F f) {
  return [self = shared_from_this(), g = requestGeneration_,
          f = std::move(f)](auto&&... args) mutable {
    if (self->closed_ || g != self->requestGeneration_) return;
    f(*self, std::forward<decltype(args)>(args)...);
  };
}

void Session::arm(std::chrono::milliseconds bound, void (Session::*onExpiry)()) {
  const unsigned generation = ++timerGeneration_;
  timer_.expires_after(bound);
  timer_.async_wait([self = shared_from_this(), generation, onExpiry](error_code ec) {
    if (ec || self->closed_ || generation != self->timerGeneration_) return;
    ((*self).*onExpiry)();
  });
}

void Session::expire() {
  closeNow(StopReason::ClientGone);
}

void Session::disarm() {
  ++timerGeneration_;
  timer_.cancel();
}

void Session::awaitRequest() {
  ++requestGeneration_;
  releaseWork();
  token_.reset();
  stream_.reset();
  streamParser_.reset();
  pipe_.reset();
  answered_ = false;
  partFilled_ = 0;
  bodyRead_ = 0;
  rateSlices_ = 0;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(context_.limits.headBytes));
  // The body's limit depends on the route, so it is set once the head is read.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buffer_.size() > 0) return readHead();  // the next request came with the last one
  idle_ = true;
  arm(context_.limits.idleTime);
  socket_.async_wait(net::ip::tcp::socket::wait_read, current([](Session& s, error_code ec) {
                       if (!ec) s.readHead();
                     }));
}

void Session::readHead() {
  idle_ = false;
  lastActive_ = nowTicks();
  arm(context_.limits.headTime);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           current([](Session& s, error_code ec, size_t) { s.onHead(ec); }));
}

void Session::onHead(error_code ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return refuse(431, "request head too large");
  }
  if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
  if (clientGone(ec)) return closeNow(StopReason::ClientGone);
  if (ec) return refuse(400, "malformed request");
  auto& head = parser_->get();
  version_ = head.version();
  keepAlive_ = head.keep_alive();
  if (needsBody(head.method_string()) && !head.has_content_length() && !head.chunked()) {
    return refuse(411, "a request with a body needs a Content-Length");
  }
  // A route may take a larger body than others (uploads), or stream it.
  const std::string_view target = head.target();
  const Route* route = context_.router.find(
      head.method_string(), percentDecode(target.substr(0, target.find('?')), false));
  const size_t limit = route && route->bodyBytes ? route->bodyBytes : context_.limits.bodyBytes;
  if (parser_->content_length() && *parser_->content_length() > limit) {
    return refuse(413, "request body too large");
  }
  parser_->body_limit(limit);
  if (route && route->body == Body::Streamed && route->runs != Runs::OnIoThread) {
    return startStreamedBody();
  }
  if (parser_->is_done()) return dispatch();
  afterContinue([this] {
    arm(context_.limits.bodyTime);
    bhttp::async_read(socket_, buffer_, *parser_,
                      current([](Session& s, error_code ec, size_t) { s.onBody(ec); }));
  });
}

// Runs next once the client may send the body: at once, or after "100 Continue" when it asked.
void Session::afterContinue(std::function<void()> next) {
  const auto expect =
      parser_ ? parser_->get()[bhttp::field::expect] : streamParser_->get()[bhttp::field::expect];
  if (expect.empty() || !boost::beast::iequals(expect, "100-continue")) return next();
  // Nothing to destroy at exit, where an I/O thread may still be writing it.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continuing_ = true;
  net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                   current([next = std::move(next)](Session& s, error_code ec, size_t) {
                     s.continuing_ = false;
                     if (ec) return s.closeNow(StopReason::ClientGone);
                     // A handler that answered meanwhile waited for this write to end.
                     if (s.heldBack_) return s.deliver(*std::exchange(s.heldBack_, std::nullopt));
                     next();
                   }));
}

void Session::onBody(error_code ec) {
  if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
  if (clientGone(ec)) return closeNow(StopReason::ClientGone);
  if (ec) return refuse(400, "malformed request body");
  dispatch();
}

void Session::dispatch() {
  disarm();
  auto message = parser_->release();
  auto request = requestOf(message);
  request->body = std::move(message.body());
  keepAlive_ = message.keep_alive();
  if (start(std::move(request), false)) watchClient();
}

// Screens and routes a request and starts its handler; false when it was answered at once. A
// streamed request has its pipe before its handler runs; answered before its body is read, its
// connection closes after the reply.
bool Session::start(std::shared_ptr<Request> request, bool streamed) {
  if (auto refusal = context_.router.screen(*request)) {
    sendReply(std::move(*refusal), streamed);
    return false;
  }
  const Route* route = context_.router.match(*request);
  if (!route) {
    sendReply(errorReply(404, "not found"), streamed);
    return false;
  }
  if (route->runs == Runs::OnIoThread) {
    deliver(context_.router.run(*route, *request));
    return false;
  }
  if (!claimWork()) {
    sendReply(errorReply(503, "the server is busy; try again"), streamed);
    return false;
  }
  token_ = std::make_shared<WorkToken>();
  token_->setDeadline(Clock::now() + context_.limits.workDeadline);
  request->work = token_;
  if (streamed) {
    const auto length = streamParser_->content_length();
    pipe_ = std::make_shared<BodyPipe>(
        context_.limits.streamPipeBytes,
        length ? std::optional<std::uint64_t>(*length) : std::nullopt, token_);
    request->bodyStream = pipe_;
  }
  pool_ = route->runs == Runs::OnLongWorkPool ? &context_.longPool : &context_.pool;
  auto answer = current([](Session& s, Response response) { s.deliver(std::move(response)); });
  const bool queued = pool_->submit([self = shared_from_this(), route, request, answer] {
    Response response = self->context_.router.run(*route, *request);
    net::post(self->socket_.get_executor(),
              [answer, response = std::move(response)]() mutable { answer(std::move(response)); });
  });
  if (!queued) {
    releaseWork();
    token_.reset();
    pipe_.reset();
    sendReply(errorReply(503, "the server is busy; try again"), streamed);
    return false;
  }
  return true;
}

// The head of a streamed request is read: its handler starts now and takes the body as it comes.
void Session::startStreamedBody() {
  disarm();
  streamParser_.emplace(std::move(*parser_));
  parser_.reset();
  keepAlive_ = streamParser_->get().keep_alive();
  if (!start(requestOf(streamParser_->get()), true)) return;
  if (streamParser_->is_done()) {
    pipe_->end();
    return watchClient();
  }
  watchRate();
  afterContinue([self = shared_from_this()] { self->readBodyPart(); });
}

// Reads the next part of a streamed body, unless one is being read, the handler has answered or
// the body is complete (a resume can come after its last part was read).
void Session::readBodyPart() {
  if (answered_ || bodyReading_ || !streamParser_ || streamParser_->is_done()) return;
  part_.resize(context_.limits.streamPartBytes);
  auto& body = streamParser_->get().body();
  body.data = part_.data() + partFilled_;
  body.size = part_.size() - partFilled_;
  bodyReading_ = true;
  arm(context_.limits.bodyIdleTime, &Session::bodyStalled);
  bhttp::async_read_some(socket_, buffer_, *streamParser_,
                         current([](Session& s, error_code ec, size_t) { s.onBodyPart(ec); }));
}

void Session::onBodyPart(error_code ec) {
  bodyReading_ = false;
  if (lingering_) return drain();
  if (answered_) return;
  disarm();
  if (ec == bhttp::error::need_buffer) ec = {};
  if (clientGone(ec)) return closeNow(StopReason::ClientGone);
  if (ec == bhttp::error::body_limit) return pipe_->fail(413, "request body too large");
  if (ec) return pipe_->fail(400, "malformed request body");
  const size_t filled = part_.size() - streamParser_->get().body().size;
  bodyRead_ += filled - partFilled_;
  partFilled_ = filled;
  const bool done = streamParser_->is_done();
  bool room = true;
  // A full part goes to the handler; a short one waits for more unless the body is complete.
  if (partFilled_ == part_.size() || (done && partFilled_ > 0)) {
    part_.resize(partFilled_);
    partFilled_ = 0;
    // The pipe holds its resume until the handler takes a part: a weak hold on the session.
    room = pipe_->put(std::exchange(part_, std::string()),
                      [weak = weak_from_this(), g = requestGeneration_] {
                        auto self = weak.lock();
                        if (!self) return;
                        net::post(self->socket_.get_executor(), [self, g] {
                          if (!self->closed_ && g == self->requestGeneration_) self->readBodyPart();
                        });
                      });
  }
  if (done) {
    pipe_->end();
    return watchClient();
  }
  // With the pipe full, the handler's taking a part resumes the reading.
  if (room) readBodyPart();
}

// No byte of a streamed body came in time: the handler is told (and answers 408); should it not
// answer, the connection closes anyway.
void Session::bodyStalled() {
  pipe_->fail(408, "the upload stopped: no data came for " +
                       std::to_string(context_.limits.bodyIdleTime.count()) + " ms");
  arm(kLingerTime);
}

// Once a slice of the rate window, while the body comes: a slice in which the handler held a write
// lock and the server waited for the client counts (one in which the pipe was full, waiting for
// the handler, does not).
void Session::watchRate() {
  rateTimer_.expires_after(context_.limits.uploadRateWindow / kRateSlices);
  rateTimer_.async_wait(current([](Session& s, error_code ec) {
    if (!ec) s.checkRate();
  }));
}

void Session::checkRate() {
  if (answered_ || !pipe_ || !streamParser_ || streamParser_->is_done()) return;
  if (bodyReading_ && pipe_->readUnderWriteLock()) {
    rateMarks_[rateSlices_++ % rateMarks_.size()] = bodyRead_;
    if (rateSlices_ > kRateSlices) {
      const std::uint64_t windowStart = rateMarks_[rateSlices_ % rateMarks_.size()];
      const auto window = context_.limits.uploadRateWindow;
      const std::uint64_t needed =
          static_cast<std::uint64_t>(context_.limits.uploadMinRate) * window.count() / 1000;
      if (bodyRead_ - windowStart < needed) {
        pipe_->fail(408, "the upload is too slow: while it writes to the database it must bring " +
                             std::to_string(context_.limits.uploadMinRate / 1024) + " KiB/s over " +
                             std::to_string(window.count()) + " ms");
        return arm(kLingerTime);
      }
    }
  }
  watchRate();
}

// While a job runs, a readable socket means the client has gone (or sent its next request early,
// which says nothing either way until this one is answered).
void Session::watchClient() {
  socket_.async_wait(net::ip::tcp::socket::wait_read, current([](Session& s, error_code ec) {
                       if (ec || !s.token_) return;
                       char c;
                       const ssize_t n =
                           ::recv(s.socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                         return s.closeNow(StopReason::ClientGone);
                       }
                       if (n < 0) s.watchClient();
                     }));
}

void Session::deliver(Response response) {
  // One write at a time: the answer waits for "100 Continue" to be out.
  if (continuing_) {
    heldBack_ = std::move(response);
    return;
  }
  // The rest of a streamed body that the handler did not read is not waited for; nor is the
  // connection kept past a body read still under way, which would read into the next request.
  const bool bodyLeft = streamParser_ && (bodyReading_ || !streamParser_->is_done());
  if (bodyLeft) {
    answered_ = true;
    keepAlive_ = false;
    if (!bodyReading_) disarm();
  }
  if (auto* stream = std::get_if<Stream>(&response)) return startStream(std::move(*stream));
  sendReply(std::move(std::get<Reply>(response)), bodyLeft);
}

void Session::sendReply(Reply reply, bool closeAfter) {
  if (reply.delay.count() > 0) {
    const auto delay = reply.delay;
    delay_.expires_after(delay);
    delay_.async_wait(
        current([reply = std::move(reply), closeAfter](Session& s, error_code ec) mutable {
          if (!ec) s.writeReply(std::move(reply), closeAfter);
        }));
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
  bhttp::async_write(socket_, *res, current([res](Session& s, error_code ec, size_t) {
                       s.afterReply(ec, res->keep_alive());
                     }));
}

void Session::afterReply(error_code ec, bool keepAlive) {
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
  lingering_ = true;
  // A read of a streamed body under way goes on; its end starts the draining.
  if (!bodyReading_) drain();
}

void Session::drain() {
  socket_.async_read_some(net::buffer(*scratch_), current([](Session& s, error_code ec, size_t n) {
                            s.drained_ += n;
                            if (ec || s.drained_ > kLingerBytes)
                              return s.closeNow(StopReason::None);
                            s.drain();
                          }));
}

void Session::closeNow(StopReason why) {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  ++timerGeneration_;
  timer_.cancel();
  delay_.cancel();
  rateTimer_.cancel();
  if (token_) token_->stop(why == StopReason::None ? StopReason::ClientGone : why);
  if (pipe_) pipe_->fail(503, "the connection closed before the body was read");
  releaseWork();
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  context_.forget(this);
}

// A request on a work pool counts against Limits::workConnections until its reply is out.
bool Session::claimWork() {
  if (context_.working.fetch_add(1) >= context_.workCap) {
    context_.working.fetch_sub(1);
    return false;
  }
  working_ = true;
  return true;
}

void Session::releaseWork() {
  if (std::exchange(working_, false)) context_.working.fetch_sub(1);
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
                            current([res, serializer](Session& s, error_code ec, size_t) {
                              s.disarm();
                              if (ec) return s.closeNow(StopReason::ClientGone);
                              s.stream_->headSent = true;
                              s.streamStep();
                            }));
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
                     current([](Session& self, error_code ec, size_t) {
                       self.disarm();
                       if (ec) return self.closeNow(StopReason::ClientGone);
                       self.stream_->writing = false;
                       self.streamStep();
                     }));
    if (!s.filling && !s.done) submitFill();
    return;
  }
  if (!s.done) {
    if (!s.filling) submitFill();
    return;
  }
  s.writing = true;
  arm(context_.limits.sendStall);
  net::async_write(
      socket_, bhttp::make_chunk_last(),
      current([](Session& self, error_code ec, size_t) { self.afterReply(ec, self.keepAlive_); }));
}

void Session::submitFill() {
  StreamState& s = *stream_;
  s.filling = true;
  token_->setDeadline(Clock::now() + context_.limits.workDeadline);
  auto filled = current([](Session& self, const std::string& part, bool more, bool failed) {
    if (failed) return self.closeNow(StopReason::None);
    StreamState& state = *self.stream_;
    state.filling = false;
    state.ready += part;
    if (!more) state.done = true;
    self.streamStep();
  });
  const bool queued = pool_->submit([self = shared_from_this(), state = stream_, filled] {
    std::string part;
    bool more = false, failed = false;
    try {
      more = state->fill(part);
    } catch (...) {
      failed = true;
    }
    net::post(self->socket_.get_executor(), [filled, part = std::move(part), more,
                                             failed]() mutable { filled(part, more, failed); });
  });
  if (queued) return;
  // The pool is full: try again shortly rather than fail a download under way.
  s.filling = false;
  delay_.expires_after(kBusyRetry);
  delay_.async_wait(current([](Session& self, error_code ec) {
    const StreamState& state = *self.stream_;
    if (!ec && !state.filling && !state.done && state.ready.empty()) self.submitFill();
  }));
}

}  // namespace plovex::http
