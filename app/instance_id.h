#pragma once

#include <string>

namespace plovex {

// The application id of the default data folder: the desktop file and D-Bus activation use it.
inline constexpr const char* kDefaultApplicationId = "io.plovex.Plovex";

// The application id, and so the session-bus name, of the instance that serves a data folder:
// launches for one folder reach the same instance, launches for different folders run side by
// side. The default folder keeps kDefaultApplicationId; another folder gets it followed by an
// element made from a hash of the folder's absolute path (relative folders are taken against
// the current folder, symbolic links of existing parts resolved).
std::string applicationIdFor(const std::string& dataDir, const std::string& defaultDataDir);

}  // namespace plovex
