#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plovex {

// A value of a property list. Dictionaries, arrays, dates and data are kept only as "other":
// the app needs to know whether a key holds a string.
struct PlistOther {
  bool operator==(const PlistOther&) const = default;
};
using PlistValue = std::variant<std::string, bool, std::int64_t, double, PlistOther>;
using InfoDictionary = std::map<std::string, PlistValue>;

// Reads the top-level dictionary of an XML or binary property list; absent when the file is
// missing or is not a dictionary.
std::optional<InfoDictionary> readPlistDictionary(const std::string& path);

// The main package: the folder that holds Contents/ when the executable lives in
// <package>/Contents/MacOS/, otherwise the executable's own folder (with no information
// dictionary and no resource folder).
struct Package {
  std::string path;
  std::optional<InfoDictionary> info;        // <package>/Contents/Info.plist
  std::optional<std::string> resourcePath;   // <package>/Contents/Resources, when it is a folder
};

// Computed from the running executable (/proc/self/exe).
Package mainPackage();
// Computed for a given executable path (tests).
Package packageForExecutable(const std::string& executablePath);

// $HOME, or the password database's entry; no trailing slash.
std::string homeDirectory();

// The process's argument list, program path first (/proc/self/cmdline), read afresh.
std::vector<std::string> processArguments();

// Whether the path names an executable regular file.
bool isExecutableFile(const std::string& path);

}  // namespace plovex
