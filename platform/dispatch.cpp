#include "platform/dispatch.h"

#include <glib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/thread_pool.h"

namespace plovex {

namespace {

// Items run per dispatch of the queue's source before other sources get a turn.
constexpr int kItemsPerDispatch = 64;

// The main queue's state. It is never destroyed: background threads may still post or wait
// on it while the process ends.
struct MainState {
  std::mutex mutex;
  std::deque<Work> queue;
  // The source's ready time is 0 exactly while `scheduled` holds; both change under `mutex`.
  bool scheduled = false;
  GSource* source = nullptr;
  std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};

  MainState();
  void post(Work fn);
};

gboolean dispatchQueue(GSource*, GSourceFunc, gpointer);

GSourceFuncs queueSourceFuncs = {nullptr, nullptr, dispatchQueue, nullptr, nullptr, nullptr};

MainState& mainState() {
  static MainState* state = new MainState();
  return *state;
}

// Whoever runs static initialisation (the process's first thread) is the main thread until
// bindToCurrentThread says otherwise.
[[maybe_unused]] const bool kMainStateReady = (mainState(), true);

MainState::MainState() {
  source = g_source_new(&queueSourceFuncs, sizeof(GSource));
  g_source_set_name(source, "plovex main queue");
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // Items must also run while an item is inside a nested loop (a modal dialog).
  g_source_set_can_recurse(source, TRUE);
  g_source_set_ready_time(source, -1);
  g_source_attach(source, g_main_context_default());
}

void MainState::post(Work fn) {
  std::lock_guard lock(mutex);
  queue.push_back(std::move(fn));
  if (!scheduled) {
    scheduled = true;
    g_source_set_ready_time(source, 0);
  }
}

// Takes items one at a time from the front, so a nested dispatch (from a loop run inside an
// item) goes on with the next item and the order in which items start stays the queue order.
gboolean dispatchQueue(GSource*, GSourceFunc, gpointer) {
  MainState& state = mainState();
  for (int i = 0; i < kItemsPerDispatch; ++i) {
    Work item;
    {
      std::lock_guard lock(state.mutex);
      if (state.queue.empty()) {
        state.scheduled = false;
        g_source_set_ready_time(state.source, -1);
        return G_SOURCE_CONTINUE;
      }
      item = std::move(state.queue.front());
      state.queue.pop_front();
    }
    item();
  }
  return G_SOURCE_CONTINUE;  // more items: the source stays ready
}

guint toMilliseconds(std::chrono::duration<double> delay) {
  const double ms = std::ceil(delay.count() * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms > static_cast<double>(G_MAXUINT)) return G_MAXUINT;
  return static_cast<guint>(ms);
}

// Delayed work on the main thread: a GLib timeout on the default context that, when it
// fires, queues the work on the main queue (behind what was queued before the deadline).
//
// Every hand-over through GLib goes under `timerMutex`: GLib's own locks are invisible to
// thread checkers, and a timer may be created and cancelled on any thread.
std::mutex timerMutex;

struct MainTimer : DelayedWork, std::enable_shared_from_this<MainTimer> {
  std::mutex mutex;
  Work fn;
  bool cancelled = false;
  GSource* source = nullptr;  // our reference

  ~MainTimer() override {
    if (source) g_source_unref(source);
  }

  void cancel() override {
    GSource* s = nullptr;
    Work dropped;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      dropped = std::move(fn);
      s = source;
    }
    if (s) g_source_destroy(s);
  }

  void run() {
    Work work;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;  // a later cancel does nothing
      work = std::move(fn);
    }
    if (work) work();
  }
};

gboolean fireMainTimer(gpointer data) {
  std::shared_ptr<MainTimer> timer;
  {
    std::lock_guard lock(timerMutex);
    timer = *static_cast<std::shared_ptr<MainTimer>*>(data);
  }
  mainState().post([timer] { timer->run(); });
  return G_SOURCE_REMOVE;
}

void releaseMainTimer(gpointer data) {
  std::lock_guard lock(timerMutex);
  delete static_cast<std::shared_ptr<MainTimer>*>(data);
}

}  // namespace

void MainQueue::async(Work fn) {
  mainState().post(std::move(fn));
}

void MainQueue::sync(Work fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  mainState().post([&fn, done] {
    fn();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

std::shared_ptr<DelayedWork> MainQueue::after(std::chrono::duration<double> delay, Work fn) {
  auto timer = std::make_shared<MainTimer>();
  std::lock_guard lock(timerMutex);
  {
    std::lock_guard timerLock(timer->mutex);
    timer->fn = std::move(fn);
    timer->source = g_timeout_source_new(toMilliseconds(delay));
  }
  g_source_set_name(timer->source, "plovex main queue timer");
  g_source_set_callback(timer->source, fireMainTimer, new std::shared_ptr<MainTimer>(timer),
                        releaseMainTimer);
  g_source_attach(timer->source, g_main_context_default());
  return timer;
}

bool MainQueue::isMainThread() const {
  return mainState().mainThread.load() == std::this_thread::get_id();
}

void MainQueue::bindToCurrentThread() {
  mainState().mainThread.store(std::this_thread::get_id());
}

MainQueue& mainQueue() {
  static MainQueue* queue = new MainQueue();  // usable by threads that outlive exit
  return *queue;
}

void BackgroundQueue::async(Work fn) {
  backgroundPool().async(std::move(fn));
}

std::shared_ptr<DelayedWork> BackgroundQueue::after(std::chrono::duration<double> delay, Work fn) {
  return backgroundPool().after(delay, std::move(fn));
}

void BackgroundQueue::waitIdle() {
  backgroundPool().waitIdle();
}

BackgroundQueue& backgroundQueue() {
  static BackgroundQueue* queue = new BackgroundQueue();
  return *queue;
}

bool runUntil(const std::function<bool()>& condition, std::chrono::duration<double> bound) {
  GMainContext* context = g_main_context_default();
  // A steady wakeup so the iteration blocks for at most 10 ms before the condition is checked
  // again, also when nothing is posted to the context.
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  const auto deadline = deadlineAfter(bound);
  bool held = false;
  while (true) {
    if (condition()) {
      held = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return held;
}

}  // namespace plovex
