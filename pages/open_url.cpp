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
    if (self->pendingOpenFile_) {
      // The held file decides what is shown next: its connection page, or an alert.
      std::string path = *std::exchange(self->pendingOpenFile_, std::nullopt);
      self->openDatabaseFile(path, std::exchange(self->pendingOpenFileResent_, false));
      return;
    }
    self->web->loadRequest(WebRequest{target, CachePolicy::UseProtocolCachePolicy, 60.0});
  });
}

}  // namespace plovex
