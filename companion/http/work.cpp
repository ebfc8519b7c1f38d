/*
 * Runs queued jobs on a fixed set of threads and lets a job be told to stop. Jobs pass from
 * submit() through one locked queue to run(), which each thread loops in until stop(). A WorkToken
 * carries the stop request: a job polls shouldStop(), or registers an Interrupter to be called by
 * stop().
 */
#include "companion/http/work.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace plovex::http {

void WorkToken::stop(StopReason why) {
  StopReason none = StopReason::None;
  // The exchange succeeds only from None, so the first reason stays: a Deadline already recorded
  // is not replaced by ClientGone.
  reason_.compare_exchange_strong(none, why);
  std::lock_guard lock(mutex_);
  for (auto& interrupt : interrupters_) interrupt();
}

bool WorkToken::shouldStop() {
  if (reason_.load() != StopReason::None) return true;
  if (Clock::now().time_since_epoch().count() < deadline_.load()) return false;
  StopReason none = StopReason::None;
  reason_.compare_exchange_strong(none, StopReason::Deadline);
  return true;
}

WorkToken::Interrupter::Interrupter(WorkToken* token, std::function<void()> interrupt)
    : token_(token) {
  if (!token_) return;
  std::lock_guard lock(token_->mutex_);
  it_ = token_->interrupters_.insert(token_->interrupters_.end(), std::move(interrupt));
}

WorkToken::Interrupter::~Interrupter() {
  if (!token_) return;
  // stop() calls interrupters under this mutex, so the destructor waits for a call under way and
  // what the callback uses can be freed afterwards.
  std::lock_guard lock(token_->mutex_);
  token_->interrupters_.erase(it_);
}

WorkPool::WorkPool(unsigned threads, size_t queueCapacity, int nice) : capacity_(queueCapacity) {
  running_ = threads;
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, nice] {
      pthread_setname_np(pthread_self(), "plovex-work");
      // On Linux a niceness set for a thread id holds for that thread alone.
      if (nice > 0) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                      ::getpriority(PRIO_PROCESS, 0) + nice);
      }
      run();
    });
  }
}

WorkPool::~WorkPool() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Running jobs have left the queue and do not count: one thread with capacity 2 can hold three
    // jobs.
    if (stopped_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkPool::stop() {
  // Declared outside the lock's scope so that dropped jobs, and the sessions they may hold, are
  // destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
}

bool WorkPool::join(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_until(lock, until, [this] { return running_ == 0; })) return false;
  lock.unlock();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  return true;
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) {
        if (--running_ == 0) ended_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace plovex::http
