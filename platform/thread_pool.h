#pragma once

#include <chrono>
#include <memory>

#include "platform/dispatch.h"

namespace plovex {

class ThreadPool;

// The process-wide pools live until the process ends, so work still running at exit (or
// queued by it) never meets a destroyed pool; at exit they are shut down and their idle
// threads joined.
ThreadPool& backgroundPool();
ThreadPool& httpPool();

// now + delay on the steady clock; negative delays count as none.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::duration<double> delay);

// A pool of worker threads that grows whenever every thread is busy, so blocking work never
// waits for other blocking work, and lets threads that stayed idle for a while end. Delayed
// work waits on a timer thread of the pool's own and is queued when its deadline passes.
//
// shutdown() (also run by the destructor) drops work not yet started and joins the pool's
// threads; a thread still running an item after a short grace is left to finish on its own
// (the state it uses is shared with it, so nothing it touches of the pool goes away). Work
// queued after shutdown is dropped.
class ThreadPool {
 public:
  explicit ThreadPool(std::chrono::milliseconds idleKeepAlive = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void async(Work fn);
  std::shared_ptr<DelayedWork> after(std::chrono::duration<double> delay, Work fn);
  void waitIdle();
  void shutdown();

  struct Shared;  // defined in thread_pool.cpp; shared with the pool's threads

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace plovex
