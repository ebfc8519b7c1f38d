/*
 * Exercises the main queue, whose items run on one bound thread while that thread runs its loop,
 * and the background queue, whose items run on a pool of threads. The main-queue tests bind the
 * test's own thread and then drive it with runUntil(), since nothing queued there runs otherwise.
 * Most items capture locals of the test by reference, so a test has to see them finish before it
 * returns. The last test lets the process exit while work is still running.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/http.h"

namespace plovex {
namespace {

using namespace std::chrono_literals;

class MainQueueTest : public ::testing::Test {
 protected:
  // Has to come before a test queues anything or asks isMainThread(), as both depend on which
  // thread is bound.
  void SetUp() override { mainQueue().bindToCurrentThread(); }
  // Keeps background work of one test from running on into the next.
  void TearDown() override { backgroundQueue().waitIdle(); }
};

// Four threads post 250 items each. Drawing the number and posting happen under one lock, so the
// item with ticket 7 is also the eighth in the queue, and the items must run as 0, 1, 2 and so on
// up to 999.
TEST_F(MainQueueTest, ItemsFromManyThreadsRunOnTheMainThreadInTheOrderQueued) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::mutex ticketMutex;  // posting under it makes the ticket order the queue order
  int nextTicket = 0;
  std::vector<int> ran;  // main thread only
  std::atomic<bool> offMainThread{false};

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard lock(ticketMutex);
        const int ticket = nextTicket++;
        // The ticket is copied, because nextTicket has moved on by the time the item runs.
        mainQueue().async([&, ticket] {
          if (!mainQueue().isMainThread()) offMainThread = true;
          ran.push_back(ticket);
        });
      }
    });
  }
  // Joining ahead of the loop works only because async() returns without waiting for its item; if
  // it waited, this thread would block here and never run one.
  for (auto& p : producers) p.join();

  ASSERT_TRUE(runUntil([&] { return ran.size() == kThreads * kPerThread; }, 10s));
  EXPECT_FALSE(offMainThread);
  for (int i = 0; i < static_cast<int>(ran.size()); ++i) ASSERT_EQ(ran[i], i);
}

TEST_F(MainQueueTest, SyncFromABackgroundThreadWaitsForTheMainThread) {
  int value = 0;  // written on the main thread, read by the background thread after sync
  std::atomic<bool> ranOnMain{false};
  std::atomic<int> seenAfterSync{-1};
  std::atomic<bool> done{false};
  backgroundQueue().async([&] {
    EXPECT_FALSE(mainQueue().isMainThread());
    // The caller blocks until the main thread has run the block, which is why value can be a plain
    // int. If sync() came back early, seenAfterSync could hold 0 instead of 42.
    mainQueue().sync([&] {
      ranOnMain = mainQueue().isMainThread();
      value = 42;
    });
    seenAfterSync = value;
    done = true;
  });
  // The main thread must run its loop while it waits; blocking here in any other way would leave
  // the sync() call stuck.
  ASSERT_TRUE(runUntil([&] { return done.load(); }, 5s));
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(seenAfterSync, 42);
}

// Queueing the block and waiting for it would deadlock, since the waiting thread is the one that
// should run it. No loop runs in this test, so it can only have run inside the call.
TEST_F(MainQueueTest, SyncOnTheMainThreadRunsAtOnce) {
  bool ran = false;
  mainQueue().sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(MainQueueTest, DelayedWorkRunsAfterItsDelayUnlessCancelled) {
  std::atomic<bool> kept{false};
  std::atomic<bool> cancelledRan{false};
  std::atomic<bool> cancelledElsewhereRan{false};
  const auto start = std::chrono::steady_clock::now();
  // Due after the two cancelled items, at 0.2 s against 0.1 s. Once it has run, they have had
  // their chance, and flags still unset mean the cancelling worked.
  auto keptWork = mainQueue().after(0.2s, [&] { kept = mainQueue().isMainThread(); });
  auto cancelled = mainQueue().after(0.1s, [&] { cancelledRan = true; });
  auto cancelledElsewhere = mainQueue().after(0.1s, [&] { cancelledElsewhereRan = true; });
  cancelled->cancel();
  // Cancels from another thread; the join makes sure that is done before the loop gets to run
  // anything.
  std::thread([&] { cancelledElsewhere->cancel(); }).join();

  ASSERT_TRUE(runUntil([&] { return kept.load(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 0.2s);
  EXPECT_FALSE(cancelledRan);
  EXPECT_FALSE(cancelledElsewhereRan);
  keptWork->cancel();  // after it ran: nothing happens
}

TEST_F(MainQueueTest, DelayedWorkCanBeScheduledFromABackgroundThread) {
  std::atomic<bool> ran{false};
  // The returned handle is dropped at once and the thread ends, yet the work must still run:
  // letting go of the handle does not cancel it.
  std::thread([&] { mainQueue().after(0.01s, [&] { ran = mainQueue().isMainThread(); }); }).join();
  EXPECT_TRUE(runUntil([&] { return ran.load(); }, 5s));
}

// A modal dialog runs a nested loop inside a work item; items queued meanwhile must run in it.
TEST_F(MainQueueTest, ItemsRunInsideANestedMainLoop) {
  std::vector<std::string> events;
  bool outerDone = false;
  mainQueue().async([&] {
    events.push_back("outer starts");
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    // Quits the nested loop through the queue, so the quit lands behind "queued behind outer",
    // which was posted before the loop first ran. If the queue held its items back until the outer
    // one returned, the quit would never run and the test would hang.
    std::thread([nested] { mainQueue().async([nested] { g_main_loop_quit(nested); }); }).join();
    g_main_loop_run(nested);
    g_main_loop_unref(nested);
    events.push_back("outer ends");
    outerDone = true;
  });
  mainQueue().async([&] { events.push_back("queued behind outer"); });

  ASSERT_TRUE(runUntil([&] { return outerDone; }, 5s));
  EXPECT_EQ(events,
            (std::vector<std::string>{"outer starts", "queued behind outer", "outer ends"}));
}

// User plus system time of the calling thread alone, in seconds, so work on other threads does not
// count. For example, 1 s and 250000 microseconds give 1.25.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(MainQueueTest, RunUntilGivesUpAtItsBoundWithoutSpinning) {
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runUntil([] { return false; }, 0.5s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 0.5s);
  EXPECT_LT(elapsed, 2s);
  // Polling without a pause would burn close to the full 0.5 s of processor time; half of that is
  // the limit.
  EXPECT_LT(cpuSeconds() - cpuBefore, 0.25);
}

// With a fixed pool of fewer than 12 threads, the first items would hold every thread until their
// 10 s wait ran out, and the count would stay below 12.
TEST(BackgroundQueueTest, BlockingItemsRunConcurrently) {
  constexpr int kItems = 12;
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::atomic<int> sawEveryone{0};
  for (int i = 0; i < kItems; ++i) {
    backgroundQueue().async([&] {
      // The wait gives the mutex up while it blocks; otherwise the next item could not get in to
      // raise the count.
      std::unique_lock lock(mutex);
      ++started;
      allStarted.notify_all();
      // Each item blocks until all have started: only a pool that grows gets there.
      if (allStarted.wait_for(lock, 10s, [&] { return started == kItems; })) ++sawEveryone;
    });
  }
  // The items use the mutex and counters of this function, so they must be finished before it
  // returns.
  backgroundQueue().waitIdle();
  EXPECT_EQ(sawEveryone, kItems);
}

TEST(BackgroundQueueTest, DelayedWorkRunsUnlessCancelled) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  std::atomic<bool> cancelledRan{false};
  auto cancelled = backgroundQueue().after(0.05s, [&] { cancelledRan = true; });
  backgroundQueue().after(0.1s, [&] {
    std::lock_guard lock(mutex);
    ran = true;
    changed.notify_all();
  });
  cancelled->cancel();
  std::unique_lock lock(mutex);
  // The flag is set and read under the mutex, so it does not matter whether the item runs before
  // or during the wait.
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return ran; }));
  // If the wait timed out, a late item may still need the mutex, and waiting for it below with the
  // lock held would hang.
  lock.unlock();
  backgroundQueue().waitIdle();
  EXPECT_FALSE(cancelledRan);
}

// Work still running while the process exits keeps using the queues (and the HTTP client);
// that must neither crash nor hang the exit.
TEST(BackgroundQueueDeathTest, WorkRunningAtExitMayStillUseTheQueues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        backgroundQueue().async([&started] {
          // The exit starts only after this, so the item is certain to be running by then. The
          // reference stays valid because std::exit() does not unwind the stack that holds the
          // flag.
          started = true;
          // Never ends, so an exit that waited for the background queue to drain would hang.
          // Static objects are destroyed while the loop is still posting to both queues.
          while (true) {
            backgroundQueue().async([] {});
            mainQueue().async([] {});
            HttpRequest request;
            request.url = "http://127.0.0.1:9/";
            httpSend(request, [](HttpResponse) {});
            std::this_thread::sleep_for(1ms);
          }
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plovex
