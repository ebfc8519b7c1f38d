#include "shell/app.h"

namespace plovex {

bool App::applicationOpenFile(const std::string& path) {
  openDatabaseFile(path);
  return true;  // taken; a refusal is reported later by the open-file request
}

void App::applicationOpenUrls(const std::vector<Url>& urls) {
  for (const Url& url : urls) {
    if (url.isFileUrl()) openDatabaseFile(url.path());
  }
}

void App::openDatabaseDialog() {
  OpenPanelResult result = host().runOpenPanel(OpenPanelOptions{"Open SQLite Database", true, false, false});
  if (result.response == kModalResponseOK && result.url) openDatabaseFile(result.url->path());
}

}  // namespace plovex
