#include <chrono>
#include <thread>

#include "platform/dispatch.h"
#include "server/discovery.h"
#include "shell/app.h"

namespace plovex {

namespace {

using Clock = std::chrono::steady_clock;

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

// Waits for the server on the ensure-running thread. Never on the main thread: startServe
// is run there synchronously.
std::optional<std::string> App::join(bool forceReload, const std::string& pathQuery,
                                     const std::string& currentOrigin) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(settings_.startWait));
  const std::shared_ptr<Tail> output = serveOutput;
  bool restarted = false;

  auto succeed = [&](const Url& address) -> std::optional<std::string> {
    if (forceReload || originOf(address) != currentOrigin) openUrl(address, pathQuery);
    return std::nullopt;
  };
  auto fail = [&](std::string message) -> std::optional<std::string> {
    showError(message);
    return message;
  };

  while (Clock::now() < deadline) {
    // One search pass. The output is searched first; server.ason only when it holds none.
    std::optional<Url> address = extractHttpUrl(output->text());
    if (!address) address = readServerAsonUrl(dataDir());
    if (address && isHealthy(*address)) return succeed(*address);

    std::shared_ptr<Process> process = serve;
    if (!process || process->isRunning()) {
      pause(0.05);
      continue;  // the deadline is tested again before the next pass
    }

    // The process has exited.
    if (terminating_) return std::nullopt;  // our own signal at quit: nothing to report
    int status = process->terminationStatus();
    if (status != 0 || restarted) {
      return fail("Plovex server exited with status " + std::to_string(status) + ".");
    }
    pause(0.2);
    if (auto named = readServerAsonUrl(dataDir()); named && isHealthy(*named)) {
      return succeed(*named);
    }
    mainQueue().sync([this] {
      if (!terminating_) startServe();
    });
    restarted = true;
  }
  return fail("Plovex did not start within " +
              std::to_string(static_cast<long long>(settings_.startWait)) + " s.");
}

}  // namespace plovex
