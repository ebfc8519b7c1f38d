#pragma once

#include "platform/process.h"

namespace plovex {

// Runs the login shell once ("$SHELL" -lc "/usr/bin/env -0", /bin/zsh without SHELL) and
// merges what it prints over our own environment. Never fails: on any failure, or when the
// shell takes longer than 3 s, returns our own environment. Blocks; never on the main thread.
Environment shellEnvironment();

// The same with an explicit base environment (tests).
Environment shellEnvironment(const Environment& base);

}  // namespace plovex
