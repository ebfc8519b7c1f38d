#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace plovex::http {

enum class StopReason { None, ClientGone, Deadline, Cancelled, ShuttingDown };

// The stop signal of one request's work. The I/O side stops it when the client goes or the server
// shuts down; another request may cancel it; its deadline stops it when checked. Whoever runs an
// interruptible statement registers an interrupter for as long as the statement may run.
class WorkToken {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the reason (the first one stays) and calls every registered interrupter.
  void stop(StopReason why);
  StopReason reason() const { return reason_.load(); }
  // Whether the work should end now; a passed deadline stops the token on the way.
  bool shouldStop();

  void setDeadline(Clock::time_point when) { deadline_ = when.time_since_epoch().count(); }

  // Registered while alive; its function is never called after the destructor returns.
  class Interrupter {
   public:
    Interrupter(WorkToken* token, std::function<void()> interrupt);
    ~Interrupter();
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

   private:
    WorkToken* token_;
    std::list<std::function<void()>>::iterator it_;
  };

 private:
  std::atomic<StopReason> reason_{StopReason::None};
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::mutex mutex_;
  std::list<std::function<void()>> interrupters_;
};

// A fixed set of threads taking jobs from a bounded queue.
class WorkPool {
 public:
  // Each thread runs at `nice` (a niceness added to the process's own, 0 to 19).
  WorkPool(unsigned threads, size_t queueCapacity, int nice = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the queue is full or the pool stopped; the job is then dropped.
  bool submit(std::function<void()> job);
  // Takes no more jobs and drops the queued ones; running jobs go on.
  void stop();
  // Waits until every thread has ended (after stop) or the time is up; true when they all did.
  bool join(std::chrono::steady_clock::time_point until);

 private:
  void run();

  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  unsigned running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace plovex::http
