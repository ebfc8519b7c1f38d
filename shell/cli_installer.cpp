#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "shell/app.h"

namespace plovex {

namespace {

bool onSearchPath(const std::string& path, const std::string& folder) {
  std::stringstream entries(path);
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    if (!entry.empty() && entry == folder) return true;
  }
  return false;
}

}  // namespace

void App::installCli() {
  if (!settings_.bundledServer) return;
  const std::string& target = *settings_.bundledServer;
  const std::string folder = settings_.home + "/.local/bin";
  const std::string link = folder + "/plovex";

  auto fail = [&](const std::error_code& error) {
    host().runModalAlert(Alert{"CLI Install Failed", error.message(), AlertStyle::Warning});
  };

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error);
  if (!std::filesystem::is_directory(folder, error)) {
    return fail(std::make_error_code(std::errc::not_a_directory));
  }
  // symlink_status does not follow a final link, so a dangling link counts as present.
  if (std::filesystem::exists(std::filesystem::symlink_status(link, error))) {
    std::filesystem::remove(link, error);
    if (error) return fail(error);
  }
  std::filesystem::create_symlink(target, link, error);
  if (error) return fail(error);

  std::string hint = onSearchPath(env()["PATH"], folder)
                         ? "\n\nRun 'plovex ./app.db' from any terminal."
                         : "\n\nAdd ~/.local/bin to your PATH to run 'plovex ./app.db' from any terminal.";
  // The style is left at the alerts' default, as for every alert that does not choose one.
  host().runModalAlert(
      Alert{"Installed 'plovex' CLI", "Linked ~/.local/bin/plovex -> " + target + hint});
}

}  // namespace plovex
