#include <condition_variable>
#include <mutex>

#include "shell/app.h"

namespace plovex {

// Stops the server this app started and gives it 5 s to exit. An adopted server is not in
// serve and keeps running; so does one that ignores the signal.
void App::applicationWillTerminate() {
  // An attempt in flight would take the exit our signal causes for a clean one and start a
  // server that nobody stops.
  terminating_ = true;
  if (!serve || !serve->isRunning()) return;
  struct Exited {
    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;
  };
  auto exited = std::make_shared<Exited>();
  serve->setTerminationHandler([exited] {
    std::lock_guard lock(exited->mutex);
    exited->done = true;
    exited->signalled.notify_all();
  });
  serve->terminate();
  std::unique_lock lock(exited->mutex);
  exited->signalled.wait_for(lock, std::chrono::duration<double>(5.0), [&] { return exited->done; });
}

}  // namespace plovex
