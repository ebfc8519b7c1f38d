#include "platform/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace plovex {

namespace {

using Clock = std::chrono::steady_clock;

// How long shutdown waits for items still running before it leaves their threads to finish
// on their own. An item may block for many seconds (or on a main thread that no longer
// runs), and exit must not hang on it.
constexpr auto kShutdownGrace = std::chrono::milliseconds(250);

}  // namespace

Clock::time_point deadlineAfter(std::chrono::duration<double> delay) {
  // Bounded so that the conversion to clock ticks cannot overflow (about three years).
  const double seconds = std::clamp(delay.count(), 0.0, 1e8);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct PoolTimer;

struct ThreadPool::Shared {
  explicit Shared(std::chrono::milliseconds keepAlive) : keepAlive(keepAlive) {}

  const std::chrono::milliseconds keepAlive;

  std::mutex mutex;
  std::condition_variable workAvailable;
  std::condition_variable becameIdle;
  std::condition_variable timersChanged;

  std::deque<Work> queue;
  int idleThreads = 0;
  int busyThreads = 0;
  bool stopping = false;

  std::map<std::thread::id, std::thread> threads;
  std::set<std::thread::id> busy;    // threads inside an item
  std::vector<std::thread> retired;  // ended on their own; joined by the next caller

  std::multimap<Clock::time_point, std::shared_ptr<PoolTimer>> timers;
  std::thread timerThread;

  // All of the following run with `mutex` held.
  void enqueueLocked(Work fn, std::shared_ptr<Shared> self);
  std::vector<std::thread> takeRetiredLocked() { return std::exchange(retired, {}); }
};

struct PoolTimer : DelayedWork {
  std::weak_ptr<ThreadPool::Shared> pool;
  // Guarded by the pool's mutex.
  Work fn;
  bool pending = true;
  std::multimap<Clock::time_point, std::shared_ptr<PoolTimer>>::iterator position;

  void cancel() override {
    auto shared = pool.lock();
    if (!shared) return;
    Work dropped;
    std::lock_guard lock(shared->mutex);
    if (!pending) return;
    pending = false;
    dropped = std::move(fn);
    shared->timers.erase(position);  // may drop the pool's reference to this timer
  }
};

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void workerLoop(std::shared_ptr<ThreadPool::Shared> shared) {
  std::unique_lock lock(shared->mutex);
  while (!shared->stopping) {
    if (!shared->queue.empty()) {
      Work item = std::move(shared->queue.front());
      shared->queue.pop_front();
      ++shared->busyThreads;
      shared->busy.insert(std::this_thread::get_id());
      lock.unlock();
      item();
      item = nullptr;  // release what the item captured before counting it as done
      lock.lock();
      --shared->busyThreads;
      shared->busy.erase(std::this_thread::get_id());
      if (shared->queue.empty() && shared->busyThreads == 0) shared->becameIdle.notify_all();
      continue;
    }
    ++shared->idleThreads;
    const bool woken = shared->workAvailable.wait_for(
        lock, shared->keepAlive, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idleThreads;
    if (!woken) break;  // idle for too long
  }
  // Hand our own thread object to whoever joins next; after shutdown took it, it is joined
  // (or detached) there instead.
  auto it = shared->threads.find(std::this_thread::get_id());
  if (it != shared->threads.end()) {
    shared->retired.push_back(std::move(it->second));
    shared->threads.erase(it);
  }
}

void timerLoop(std::shared_ptr<ThreadPool::Shared> shared) {
  std::unique_lock lock(shared->mutex);
  while (!shared->stopping) {
    if (shared->timers.empty()) {
      shared->timersChanged.wait(lock);
      continue;
    }
    auto first = shared->timers.begin();
    const Clock::time_point deadline = first->first;  // a copy: the entry may go meanwhile
    if (deadline > Clock::now()) {
      shared->timersChanged.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<PoolTimer> timer = std::move(first->second);
    shared->timers.erase(first);
    timer->pending = false;
    shared->enqueueLocked(std::move(timer->fn), shared);
  }
}

}  // namespace

void ThreadPool::Shared::enqueueLocked(Work fn, std::shared_ptr<Shared> self) {
  queue.push_back(std::move(fn));
  if (static_cast<std::size_t>(idleThreads) >= queue.size()) {
    workAvailable.notify_one();
    return;
  }
  try {
    std::thread t(workerLoop, std::move(self));
    threads.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error&) {
    // No new thread: the item waits for a thread that is already there.
    workAvailable.notify_one();
  }
}

ThreadPool::ThreadPool(std::chrono::milliseconds idleKeepAlive)
    : shared_(std::make_shared<Shared>(idleKeepAlive)) {}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::shutdown() {
  std::deque<Work> dropped;
  std::vector<std::thread> threads;
  std::thread timerThread;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    dropped = std::move(shared_->queue);
    shared_->queue.clear();
    shared_->workAvailable.notify_all();
    shared_->timersChanged.notify_all();
    shared_->becameIdle.wait_for(lock, kShutdownGrace, [&] { return shared_->busyThreads == 0; });
    for (auto& [id, t] : shared_->threads) {
      if (shared_->busy.count(id)) {
        t.detach();  // still in an item; the state it uses is shared with it
      } else {
        threads.push_back(std::move(t));
      }
    }
    shared_->threads.clear();
    for (auto& t : shared_->retired) threads.push_back(std::move(t));
    shared_->retired.clear();
    timerThread = std::move(shared_->timerThread);
    shared_->timers.clear();
  }
  dropped.clear();
  joinAll(threads);
  if (timerThread.joinable()) timerThread.join();
}

void ThreadPool::async(Work fn) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->enqueueLocked(std::move(fn), shared_);
    retired = shared_->takeRetiredLocked();
  }
  joinAll(retired);
}

std::shared_ptr<DelayedWork> ThreadPool::after(std::chrono::duration<double> delay, Work fn) {
  auto timer = std::make_shared<PoolTimer>();
  timer->pool = shared_;
  const auto when = deadlineAfter(delay);
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) {
    timer->pending = false;
    return timer;
  }
  timer->fn = std::move(fn);
  timer->position = shared_->timers.emplace(when, timer);
  if (!shared_->timerThread.joinable()) {
    try {
      shared_->timerThread = std::thread(timerLoop, shared_);
    } catch (const std::system_error&) {
      shared_->timers.erase(timer->position);
      timer->pending = false;
      timer->fn = nullptr;
      return timer;
    }
  }
  shared_->timersChanged.notify_all();
  return timer;
}

void ThreadPool::waitIdle() {
  std::unique_lock lock(shared_->mutex);
  shared_->becameIdle.wait(lock,
                           [&] { return shared_->queue.empty() && shared_->busyThreads == 0; });
}

namespace {

struct ShutdownAtExit {
  ThreadPool* pool;
  ~ShutdownAtExit() { pool->shutdown(); }
};

}  // namespace

ThreadPool& backgroundPool() {
  static ThreadPool* pool = new ThreadPool();
  static ShutdownAtExit atExit{pool};
  return *pool;
}

ThreadPool& httpPool() {
  static ThreadPool* pool = new ThreadPool();
  static ShutdownAtExit atExit{pool};
  return *pool;
}

}  // namespace plovex
