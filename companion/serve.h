#pragma once

#include <string>

namespace plovex {

// `plovex-server serve`: serves the data folder until SIGTERM, SIGINT or SIGHUP; 0 on a clean
// stop, and also when another live server already serves the folder (its address is printed).
int runServe(const std::string& dataDir);

}  // namespace plovex
