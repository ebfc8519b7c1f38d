#pragma once

#include <webkit2/webkit2.h>

namespace plovex {

// Downloads the page starts (the export links) ask where to save, in a Save dialog that
// starts in the user's download folder with the suggested name and confirms an overwrite.
// Without it WebKit saves silently into the download folder and fails when the name exists.
void handleDownloads(WebKitWebView* view);

}  // namespace plovex
