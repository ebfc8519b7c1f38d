#include "pages/address.h"
#include "platform/dispatch.h"
#include "server/discovery.h"
#include "shell/app.h"

namespace plovex {

// Single-flight: while an attempt is in progress further requests are dropped, not queued.
void App::ensureServerRunning(bool forceReload, std::optional<std::string> pathQuery) {
  if (terminating_) return;
  {
    std::lock_guard lock(recoverLock_);
    serverAskedFor_ = true;
    if (recovering_) return;
    recovering_ = true;
  }
  backgroundQueue().async([self = shared_from_this(), forceReload, pathQuery] {
    std::string path = pathQuery.value_or("/");
    std::string currentOrigin;
    mainQueue().sync([&] {
      if (!pathQuery) path = pathAndQuery(self->web->url());
      currentOrigin = self->origin;
    });

    std::optional<std::string> failure;
    if (auto address = readServerAsonUrl(self->dataDir()); address && isHealthy(*address)) {
      // Adopt the server that answers for the data folder, whichever process runs it.
      if (forceReload || originOf(*address) != currentOrigin) self->openUrl(*address, path);
    } else {
      mainQueue().sync([&] {
        if (self->terminating_) return;
        if (!(self->serve && self->serve->isRunning())) self->startServe();
      });
      failure = self->join(forceReload, path, currentOrigin);
    }

    // openUrl has queued its update of origin on the main queue before this point, so the
    // next attempt, which reads origin through the same queue, sees it.
    {
      std::lock_guard lock(self->recoverLock_);
      self->recovering_ = false;
    }
    // Queued after the guard is released: a file held later asks for an attempt of its own,
    // and one held before is settled here (openUrl's work item, queued earlier, has sent the
    // files held until then).
    if (self->terminating_) return;
    mainQueue().async([self, failure] { self->settleHeldFiles(failure); });
  });
}

}  // namespace plovex
