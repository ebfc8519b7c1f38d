/*
 * Shows the standard About panel, with the origin of the page in view added to the credits when it
 * has one.
 */
#include "shell/app.h"

namespace plovex {

void App::showAbout() {
  AboutOptions options;
  auto url = web->url();
  if (url && (url->scheme() == "http" || url->scheme() == "https") && url->host() && url->port()) {
    std::string origin = url->scheme() + "://" + *url->host() + ":" + std::to_string(*url->port());
    options.credits = std::vector<TextRun>{{"Web URL\n", 11, std::nullopt}, {origin, 11, origin}};
  }
  host().orderFrontStandardAboutPanel(options);
  host().activateIgnoringOtherApps();
}

}  // namespace plovex
