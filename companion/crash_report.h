#pragma once

namespace plovex {

// From here on, a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE) writes a short report to
// standard error (the signal, the name of the thread it hit, a backtrace) and then kills the
// process with that same signal, so its exit status still says how it died. A build with a
// sanitizer leaves these signals to the sanitizer's own report.
void reportFatalSignals();

}  // namespace plovex
