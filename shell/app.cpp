/*
 * Creates the App and guards the state that several threads read: the environment and the restart
 * flag each have their own mutex.
 */
#include "shell/app.h"

#include <cstdio>
#include <random>

namespace plovex {

namespace {

// Two numbers padded to eight hex digits each make 16 characters, and the terminator fills the
// 17th byte.
std::string randomSessionId() {
  std::random_device random;
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  return id;
}

}  // namespace

App::App(const LaunchSettings& settings) : windowSession(randomSessionId()), settings_(settings) {}

// The constructor is private, so make_shared cannot call it; shared ownership must exist before
// shared_from_this is used.
std::shared_ptr<App> App::create(const LaunchSettings& settings) {
  return std::shared_ptr<App>(new App(settings));
}

// Returns a copy, so the caller reads it without holding the lock.
Environment App::env() const {
  std::lock_guard lock(envLock_);
  return env_;
}

void App::setEnv(Environment env) {
  std::lock_guard lock(envLock_);
  env_ = std::move(env);
}

bool App::isRecovering() {
  std::lock_guard lock(recoverLock_);
  return recovering_;
}

}  // namespace plovex
