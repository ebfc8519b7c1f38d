#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace plovex {

using Work = std::function<void()>;

// A scheduled piece of work that can be cancelled before it runs. Cancelling after it ran,
// or twice, does nothing. Destroying the handle does not cancel.
class DelayedWork {
 public:
  virtual ~DelayedWork() = default;
  virtual void cancel() = 0;
};

// The main queue: work runs on the main thread, strictly in the order queued. It is one FIFO
// drained by a single GSource attached to the default GLib main context, so it also runs
// inside nested modal loops (gtk_dialog_run). The main thread is the thread that iterates
// that context: the GTK event loop in the app, runUntil() in tests.
class MainQueue {
 public:
  // Queues fn; callable from any thread.
  void async(Work fn);
  // Runs fn on the main thread and waits for it. For background threads only; called on the
  // main thread it runs fn at once.
  void sync(Work fn);
  // Runs fn on the main thread after the delay, unless cancelled first.
  std::shared_ptr<DelayedWork> after(std::chrono::duration<double> delay, Work fn);

  bool isMainThread() const;
  // Makes the calling thread the main thread. Called once by the entry point and by tests.
  void bindToCurrentThread();
};

MainQueue& mainQueue();

// The global background queue of default quality of service: work runs on pool threads,
// concurrently. Blocking work (a 15 s wait, a login shell) is fine: the pool grows.
class BackgroundQueue {
 public:
  void async(Work fn);
  std::shared_ptr<DelayedWork> after(std::chrono::duration<double> delay, Work fn);
  // Waits until no work is queued or running (tests use it before tearing down).
  void waitIdle();
};

BackgroundQueue& backgroundQueue();

// Test driver: iterates the default GLib main context on the calling (main) thread until
// condition() holds or the bound passes. Returns whether the condition held.
bool runUntil(const std::function<bool()>& condition, std::chrono::duration<double> bound);

}  // namespace plovex
