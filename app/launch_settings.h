#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/package.h"

namespace plovex {

class ApplicationHost;

// What the process fixes at start: where the companion server comes from and how long a
// fresh one may take to come up. The entry point fills one instance and fixes it; tests
// build their own (with a shorter startWait, a fake package, injected arguments).
struct LaunchSettings {
  InfoDictionary info;
  std::optional<std::string> bundledServer;  // <package>/Contents/MacOS/plovex-server
  std::string checkout;                      // "PlovexCheckout", else ~/.plovex
  std::string bun;                           // "PlovexBun", else ~/.bun/bin/bun
  double startWait = 15.0;
  ApplicationHost* app = nullptr;

  // The package and home folder they were computed from.
  std::string packagePath;
  std::optional<std::string> resourcePath;
  std::string home;

  // The process's argument list, read afresh on every call (program path first).
  std::function<std::vector<std::string>()> arguments = processArguments;

  std::string dataDir() const;
  std::vector<std::string> dataArgs() const;
};

// Steps 1 to 5 of start-up, for a package and a home folder.
LaunchSettings computeLaunchSettings(const Package& package, const std::string& home);

// The process-wide settings: written once by the entry point, read-only afterwards.
void fixLaunchSettings(LaunchSettings settings);
const LaunchSettings& launchSettings();

// The --data scan over an argument list (program path first): the folder after the first
// "--data", else home + "/.plovex/data"; dataArgs gives {"--data", folder} or nothing.
std::string dataDir(const std::vector<std::string>& arguments, const std::string& home);
std::vector<std::string> dataArgs(const std::vector<std::string>& arguments);

// The files named on the command line (program path first), as given: every element after
// the first but options (elements beginning with "-", other than "-" itself) and each
// "--data" with the element after it. After "--" every element is a file, except the data
// folder pair that the --data scan takes.
std::vector<std::string> fileArguments(const std::vector<std::string>& arguments);

// The same, over the real process arguments and home folder.
std::string dataDir();
std::vector<std::string> dataArgs();

}  // namespace plovex
