/*
 * Hands the parts of a request body from the session to the handler through a queue under one
 * mutex. read() sleeps until there is a part, an end, a failure or a stop, and put() reports when
 * the session must pause until its resume callback runs.
 */
#include "companion/http/body_pipe.h"

namespace plovex::http {

bool BodyPipe::read(std::string& out) {
  if (HoldingWriteLock::onThisThread()) underWriteLock_.store(true, std::memory_order_relaxed);
  // A stop (client gone, shutdown) wakes the wait; the token's lock is never taken under ours.
  WorkToken::Interrupter wake(token_.get(), [this] {
    // Taking the mutex keeps this notify from falling between the waiter's check of reason() and
    // its sleep, where it would be lost.
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  });
  std::function<void()> resume;
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] {
      return !parts_.empty() || ended_ || failure_ || (token_ && token_->reason() != StopReason::None);
    });
    if (failure_) throw *failure_;
    if (token_ && token_->reason() != StopReason::None) throw BodyError(503, "the upload was stopped");
    if (parts_.empty()) return false;
    out = std::move(parts_.front());
    parts_.pop_front();
    queued_ -= out.size();
    // Swapped out to be called once, and after unlocking, since a resumed session may call put(),
    // which locks mutex_.
    if (resume_ && queued_ < capacity_) resume.swap(resume_);
  }
  if (resume) resume();
  return true;
}

bool BodyPipe::put(std::string part, std::function<void()> resume) {
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    queued_ += part.size();
    parts_.push_back(std::move(part));
    full = queued_ >= capacity_;
    if (full) resume_ = std::move(resume);
  }
  ready_.notify_all();
  return !full;
}

void BodyPipe::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

void BodyPipe::fail(int status, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_.emplace(status, message);
    parts_.clear();
    queued_ = 0;
    resume_ = nullptr;
  }
  ready_.notify_all();
}

}  // namespace plovex::http
