#include <utility>

#include "pages/address.h"
#include "platform/dispatch.h"
#include "server/discovery.h"
#include "shell/app.h"

namespace plovex {

void App::openUrl(const Url& url, const std::string& pathQuery) {
  Url target = urlWithPath(url, pathQuery);
  mainQueue().async([self = shared_from_this(), url, target] {
    self->origin = originOf(url);
    if (!self->pendingOpenFile_.empty()) {
      // The held files decide what is shown next: each is sent, in the order they came, and
      // ends in its connection page or an alert of its own.
      for (HeldFile& held : std::exchange(self->pendingOpenFile_, {})) {
        self->openDatabaseFile(held.path, held.resent);
      }
      return;
    }
    self->web->loadRequest(WebRequest{target, CachePolicy::UseProtocolCachePolicy, 60.0});
  });
}

}  // namespace plovex
