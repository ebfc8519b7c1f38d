#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "companion/http/work.h"

namespace plovex::http {

// Alive on a thread while that thread holds a database's write lock: a streamed body it reads
// meanwhile is held to the minimum rate of Limits::uploadMinRate, since every other writer waits.
class HoldingWriteLock {
 public:
  HoldingWriteLock() { ++depth_; }
  ~HoldingWriteLock() { --depth_; }
  HoldingWriteLock(const HoldingWriteLock&) = delete;
  HoldingWriteLock& operator=(const HoldingWriteLock&) = delete;
  static bool onThisThread() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

// Why a streamed body ended before its last byte, as the status its request is answered with.
class BodyError : public std::runtime_error {
 public:
  BodyError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The body of a request whose route streams it. The session puts parts in as they come off the
// socket; the handler takes them out on the pool. At most `capacity` bytes wait at once: beyond
// that the session stops reading the socket until the handler has taken a part, so memory stays
// bounded and a fast client is held to the pace of the work.
class BodyPipe {
 public:
  BodyPipe(size_t capacity, std::optional<std::uint64_t> length, std::shared_ptr<WorkToken> token)
      : capacity_(capacity), length_(length), token_(std::move(token)) {}

  // Handler side. Waits for the next part and moves it into out; false after the last one.
  // Throws BodyError when the body cannot be had whole (the client went or stalled, the body
  // was malformed or too large) or the work was stopped.
  bool read(std::string& out);
  // The Content-Length the request declared, if any.
  std::optional<std::uint64_t> length() const { return length_; }
  // Whether the handler has read a part while holding a write lock (HoldingWriteLock).
  bool readUnderWriteLock() const { return underWriteLock_.load(std::memory_order_relaxed); }

  // Session side. Adds a part; false when the pipe is now full, in which case resume is called
  // (on the handler's thread) once a part has been taken.
  bool put(std::string part, std::function<void()> resume);
  // After the last part.
  void end();
  // The body stops here; the handler's read throws BodyError(status, message). The first
  // failure stays.
  void fail(int status, const std::string& message);

 private:
  const size_t capacity_;
  const std::optional<std::uint64_t> length_;
  const std::shared_ptr<WorkToken> token_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> parts_;
  size_t queued_ = 0;
  bool ended_ = false;
  std::optional<BodyError> failure_;
  std::function<void()> resume_;
  std::atomic<bool> underWriteLock_{false};
};

}  // namespace plovex::http
