#include <glib.h>

#include "shell/app.h"

namespace plovex {

namespace {

// The file-system path of a file URL, byte for byte: a name that is not UTF-8 stays the
// name the file has.
std::string filePathOf(const Url& url) {
  if (gchar* path = g_filename_from_uri(url.absoluteString().c_str(), nullptr, nullptr)) {
    std::string result(path);
    g_free(path);
    return result;
  }
  return url.path();
}

}  // namespace

bool App::applicationOpenFile(const std::string& path) {
  openDatabaseFile(path);
  return true;  // taken; a refusal is reported later by the open-file request
}

void App::applicationOpenUrls(const std::vector<Url>& urls) {
  for (const Url& url : urls) {
    if (url.isFileUrl()) openDatabaseFile(filePathOf(url));
  }
}

void App::openDatabaseDialog() {
  OpenPanelResult result =
      host().runOpenPanel(OpenPanelOptions{"Open SQLite Database", true, false, false});
  if (result.response == kModalResponseOK && result.url) openDatabaseFile(filePathOf(*result.url));
}

}  // namespace plovex
