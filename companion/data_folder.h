#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plovex {

// ~/.plovex/data, from $HOME or the password database.
std::string defaultDataDir();

// Creates the folder and missing parents with mode 0700; false with errno set on failure.
bool makeDataDir(const std::string& dir);

// Writes through a temporary file in the same folder and a rename, so readers see the old or the
// new content, never a part; every write is checked and the file and its folder are synced.
// false with errno set on failure (the old content then stays).
bool writeFileAtomically(const std::string& path, std::string_view content);

// fsyncs the folder that holds path, making a rename or a new entry in it durable.
bool syncFolderOf(const std::string& path);

std::optional<std::string> readWholeFile(const std::string& path);

// Whether a failed write's errno means the file system has no room left (full, or over quota).
bool isNoSpace(int error);

// Removes from dir what writeFileAtomically leaves when the process dies between creating its
// temporary and renaming it (NAME.tmp.PID.N), for the NAMEs that `ours` accepts.
void removeLeftoverTemporaries(const std::string& dir,
                               const std::function<bool(std::string_view name)>& ours);

// Renames a stored file the server cannot use to PATH.unreadable-YYYYMMDD-HHMMSS (with -2, -3...
// when that is taken), so that it is kept as it was while a new one is started. The new path, or
// nullopt with errno set (the file then stays where it was).
std::optional<std::string> setFileAside(const std::string& path);

// Why a stored JSON file that does not parse cannot be used.
inline constexpr char kNotValidJson[] = "it is not valid JSON; it may have been cut short";

std::string serverAsonPath(const std::string& dataDir);

// The first "http://127.0.0.1:PORT" or "http://localhost:PORT" in text.
std::optional<std::string> extractServerAddress(std::string_view text);

// An exclusive flock on the data folder's lock file, held for the object's life.
class DataFolderLock {
 public:
  enum class Result { Acquired, HeldByOther, Failed };
  explicit DataFolderLock(const std::string& dataDir);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  Result tryAcquire();

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

// Whether GET address/api/health answers 200 within the time-out.
bool isHealthy(const std::string& address, int timeoutMs = 1000);

}  // namespace plovex
