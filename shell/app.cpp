#include "shell/app.h"

namespace plovex {

App::App(const LaunchSettings& settings) : settings_(settings) {}

std::shared_ptr<App> App::create(const LaunchSettings& settings) {
  return std::shared_ptr<App>(new App(settings));
}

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
