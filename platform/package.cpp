/*
 * Describes the running program from what the system knows: the package folder around its
 * executable, its information dictionary, its home directory and its arguments. mainPackage
 * resolves the executable's path and hands it to packageForExecutable, which loads Info.plist
 * through readPlistDictionary; there readFile fetches the bytes and toValue converts each entry.
 * Nothing is cached between calls, and a failed read shows up as an absent or empty value.
 */
#include "platform/package.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace plovex {

namespace {

namespace fs = std::filesystem;

// Information dictionaries are small; anything larger is not one.
constexpr std::uintmax_t kMaxPlistBytes = 16 * 1024 * 1024;

// Freeing the root frees the whole tree, so the nodes reached through it are only borrowed.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Reads until the end instead of asking for the size first, since files under /proc report a size
// of 0. A file of exactly limit bytes is still accepted.
std::optional<std::string> readFile(const std::string& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buffer[64 * 1024];
  // The last read usually falls short and fails, yet gcount() still tells what it delivered:
  // 70,000 bytes arrive as 65,536, then 4,464, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (data.size() > limit) return std::nullopt;
  }
  // Reaching the end sets only the eof and fail bits; the bad bit means an I/O error, so the
  // partial data is dropped.
  if (in.bad()) return std::nullopt;
  return data;
}

PlistValue toValue(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      std::unique_ptr<char, MallocDeleter> text(raw);
      return std::string(text ? text.get() : "");
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      // The comparison yields a true bool; returning the uint8_t itself would select the integer
      // alternative.
      return value != 0;
    }
    case PLIST_UINT: {
      // Integers of either sign are kept in 64 bits; negative ones come back as such.
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    default:
      return PlistOther{};
  }
}

}  // namespace

std::optional<InfoDictionary> readPlistDictionary(const std::string& path) {
  auto data = readFile(path, kMaxPlistBytes);
  if (!data || data->empty()) return std::nullopt;
  plist_t raw = nullptr;
  // The size limit in readFile keeps this cast from truncating. Unparsable data leaves raw null,
  // which is checked below.
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

  InfoDictionary dictionary;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(raw, &iter);
  std::unique_ptr<void, MallocDeleter> iterHolder(iter);
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw, iter, &key, &value);
    std::unique_ptr<char, MallocDeleter> keyHolder(key);
    // A null value marks the end of the dictionary. The key is the caller's to free, while the
    // value still belongs to root.
    if (!value) break;
    dictionary.insert_or_assign(key ? key : "", toValue(value));
  }
  return dictionary;
}

// Decides by folder names alone: /opt/X/Contents/MacOS/x gives the package path /opt/X, while
// /usr/bin/x gives /usr/bin.
Package packageForExecutable(const std::string& executablePath) {
  const fs::path folder = fs::path(executablePath).parent_path();
  const fs::path contents = folder.parent_path();
  Package package;
  if (folder.filename() == "MacOS" && contents.filename() == "Contents") {
    package.path = contents.parent_path().string();
    package.info = readPlistDictionary((contents / "Info.plist").string());
    std::error_code ec;
    const fs::path resources = contents / "Resources";
    // With an error code passed in, a missing folder yields false instead of an exception.
    if (fs::is_directory(resources, ec)) package.resourcePath = resources.string();
  } else {
    package.path = folder.string();
  }
  return package;
}

// If the link cannot be read, the empty path leads to a package with an empty path and no
// dictionary.
Package mainPackage() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return packageForExecutable(ec ? std::string() : exe.string());
}

std::string homeDirectory() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value && *value) {
    home = value;
  } else {
    // sysconf returns -1 when it has no fixed limit. The buffer then starts at 16384 bytes and
    // doubles for as long as the entry does not fit.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    // pw_dir points into buffer, so it is copied before the buffer goes out of scope.
    home = found && found->pw_dir ? found->pw_dir : "/";
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  auto data = readFile("/proc/self/cmdline", kMaxPlistBytes);
  if (!data) return args;
  // Every argument ends with a NUL, so empty arguments survive as empty strings.
  std::size_t start = 0;
  // The bytes "a", NUL, NUL, "b", NUL give "a", "" and "b"; start then equals the size and the
  // loop ends.
  while (start < data->size()) {
    auto end = data->find('\0', start);
    if (end == std::string::npos) end = data->size();
    args.emplace_back(*data, start, end - start);
    start = end + 1;
  }
  return args;
}

// The regular-file test is needed because access() also grants X_OK on directories that may be
// searched. Symbolic links are followed.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace plovex
