#pragma once

#include <glib.h>

#include <string>

#include "platform/ui.h"

namespace plovex {

// Translates a load failure reported by WebKitGTK into the URL error domain where the app
// tells the cases apart: cancelled -999, cannot connect -1004, connection lost -1005, cannot
// find host -1003. Other errors keep their own domain (the GError quark's name) and code.
NavigationError translateLoadError(const GError& error, const char* failingUri);

// Our own time-out (WebKitGTK has none): -1001.
NavigationError timedOutLoadError(const char* failingUri);

}  // namespace plovex
