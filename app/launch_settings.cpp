/*
 * Computes the settings from a package and a home folder, publishes them once for the whole
 * process, and picks the data folder and the files out of an argument list. fixLaunchSettings has
 * to run before launchSettings, which otherwise aborts. The folder lookup and the file list share
 * dataFolderIndex, so they agree on which pair names the folder.
 */
#include "app/launch_settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace plovex {

namespace {

// A key of the information dictionary counts only when it holds a string.
std::optional<std::string> stringValue(const InfoDictionary& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

// The position of the data folder: right after the first "--data", when one follows it.
// Later occurrences are never looked at.
std::optional<std::size_t> dataFolderIndex(const std::vector<std::string>& arguments) {
  // The scan does not stop at "--", which is why fileArguments must still leave the pair out after
  // it.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--data") {
      if (i + 1 < arguments.size()) return i + 1;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<LaunchSettings> fixedSettings;
// Claimed is set before the write, so a second call aborts instead of overwriting; ready is set
// after it, so a reader never gets half-written settings.
std::atomic<bool> settingsClaimed{false};
std::atomic<bool> settingsReady{false};

}  // namespace

LaunchSettings computeLaunchSettings(const Package& package, const std::string& home) {
  LaunchSettings settings;
  settings.info = package.info.value_or(InfoDictionary{});
  const std::string server = package.path + "/Contents/MacOS/plovex-server";
  // Left empty unless the file is there and executable.
  if (isExecutableFile(server)) settings.bundledServer = server;
  settings.checkout = stringValue(settings.info, "PlovexCheckout").value_or(home + "/.plovex");
  settings.bun = stringValue(settings.info, "PlovexBun").value_or(home + "/.bun/bin/bun");
  settings.startWait = 15.0;
  settings.packagePath = package.path;
  settings.resourcePath = package.resourcePath;
  settings.home = home;
  return settings;
}

void fixLaunchSettings(LaunchSettings settings) {
  if (settingsClaimed.exchange(true)) {
    std::fputs("launch settings fixed twice\n", stderr);
    std::abort();
  }
  fixedSettings = std::move(settings);
  // The release pairs with the acquire in launchSettings and makes the settings visible to other
  // threads.
  settingsReady.store(true, std::memory_order_release);
}

const LaunchSettings& launchSettings() {
  if (!settingsReady.load(std::memory_order_acquire)) {
    std::fputs("launch settings read before they were fixed\n", stderr);
    std::abort();
  }
  return *fixedSettings;
}

std::string dataDir(const std::vector<std::string>& arguments, const std::string& home) {
  if (auto index = dataFolderIndex(arguments)) return arguments[*index];
  return home + "/.plovex/data";
}

std::vector<std::string> dataArgs(const std::vector<std::string>& arguments) {
  if (auto index = dataFolderIndex(arguments)) return {"--data", arguments[*index]};
  return {};
}

std::vector<std::string> fileArguments(const std::vector<std::string>& arguments) {
  const std::optional<std::size_t> folder = dataFolderIndex(arguments);
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded) {
      // For {"plovex", "--", "--data", "/d", "a"} the folder index is 3, so elements 2 and 3 are
      // skipped and only "a" is a file.
      if (!folder || (i != *folder && i + 1 != *folder)) files.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--data") {
      // Skips the value too, even for a later "--data" whose folder is not used.
      ++i;
    } else if (argument.size() < 2 || argument[0] != '-') {
      // The length test lets "-" and an empty argument through as files.
      files.push_back(argument);
    }
  }
  return files;
}

std::string dataDir() {
  return dataDir(processArguments(), homeDirectory());
}

std::vector<std::string> dataArgs() {
  return dataArgs(processArguments());
}

std::string LaunchSettings::dataDir() const {
  // An empty function falls back to the real arguments; the qualified name is needed because the
  // member hides the free function.
  return plovex::dataDir(arguments ? arguments() : processArguments(), home);
}

std::vector<std::string> LaunchSettings::dataArgs() const {
  return plovex::dataArgs(arguments ? arguments() : processArguments());
}

}  // namespace plovex
