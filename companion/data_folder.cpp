/*
 * Finds and creates the per-user data folder and handles the files in it: atomic replacement,
 * whole reads, clean-up and setting aside. A write goes to a temporary file, is synced, renamed
 * over the target, and made durable by syncing the folder. The clean-up parses the same
 * NAME.tmp.PID.N form that the write builds, so the two must change together. Several functions
 * report failure through errno, so they save it across calls that may overwrite it. The lock class
 * ties an flock to one descriptor, while the address and health helpers keep no state.
 */
#include "companion/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>

namespace plovex {

namespace {

std::string homeFolder() {
  // An empty HOME counts as unset; otherwise the data folder would land at /.plovex/data.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace

std::string defaultDataDir() {
  return homeFolder() + "/.plovex/data";
}

bool makeDataDir(const std::string& dir) {
  if (dir.empty()) {
    errno = EINVAL;
    return false;
  }
  // Starting at 1 keeps a leading slash from giving an empty part, and running up to size() makes
  // the last part too: "/a/b" creates "/a" at pos 2 and "/a/b" at pos 4.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST was accepted above for whatever has that name, a regular file included, so the type is
  // checked here.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool writeFileAtomically(const std::string& path, std::string_view content) {
  std::random_device rd;
  const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(rd());
  // O_EXCL refuses a name that exists, so a failure here leaves nothing of ours to unlink.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int error = 0;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A write may take only part of the data; the next one goes on from here.
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content. The first error is the one kept, and it stops the later steps except
  // close.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(tmp.c_str());
    // unlink may have changed errno, so the cause of the failure is put back.
    errno = error;
    return false;
  }
  // The rename is only durable once the folder's entry is on disk too.
  if (!syncFolderOf(path)) return false;
  return true;
}

bool syncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isNoSpace(int error) {
  return error == ENOSPC || error == EDQUOT;
}

void removeLeftoverTemporaries(const std::string& dir,
                               const std::function<bool(std::string_view name)>& ours) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> folder(::opendir(dir.c_str()));
  if (!folder) return;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    // The last ".tmp." splits the name, so NAME may contain one itself: "a.json.tmp.42.7" gives
    // "a.json" and "42.7". At position 0 NAME would be empty.
    const size_t tmp = name.rfind(".tmp.");
    if (tmp == std::string_view::npos || tmp == 0) continue;
    const std::string_view suffix = name.substr(tmp + 5);  // PID.N
    const size_t dot = suffix.find('.');
    // A second dot in the suffix fails the digits test, and `ours` is asked only about well-formed
    // names.
    if (dot == std::string_view::npos || !digits(suffix.substr(0, dot)) ||
        !digits(suffix.substr(dot + 1)) || !ours(name.substr(0, tmp))) {
      continue;
    }
    ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
  }
}

std::optional<std::string> setFileAside(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // The kernel checks for the target and renames in one step, so a file set aside earlier is not
    // overwritten; EEXIST leads to the next number.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without RENAME_NOREPLACE
      struct stat st {};
      // lstat also counts a dangling symbolic link as a taken name.
      if (::lstat(aside.c_str(), &st) == 0) continue;
      rc = ::rename(path.c_str(), aside.c_str());
    }
    if (rc == 0) {
      syncFolderOf(aside);
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

std::string serverAsonPath(const std::string& dataDir) {
  return dataDir + "/server.ason";
}

std::optional<std::string> extractServerAddress(std::string_view text) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    for (size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      size_t end = at + prefix.size();
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      const size_t digits = end - at - prefix.size();
      if (digits == 0 || digits > 5) continue;
      constexpr std::string_view terminators = " '\",)\r\n";
      if (end < text.size() && terminators.find(text[end]) == std::string_view::npos) continue;
      return std::string(text.substr(at, end - at));
    }
  }
  return std::nullopt;
}

DataFolderLock::DataFolderLock(const std::string& dataDir) : path_(dataDir + "/serve.lock") {}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

DataFolderLock::Result DataFolderLock::tryAcquire() {
  if (held_) return Result::Acquired;
  // The descriptor is kept after HeldByOther, so a retry only repeats the flock. Without
  // O_CLOEXEC, a program started from this process could inherit it and keep the lock alive.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return Result::Failed;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return Result::Acquired;
  }
  // flock goes by open file description, so a second DataFolderLock in this same process also gets
  // HeldByOther.
  return errno == EWOULDBLOCK ? Result::HeldByOther : Result::Failed;
}

bool isHealthy(const std::string& address, int timeoutMs) {
  httplib::Client client(address);
  // 1500 ms becomes 1 s and 500000 µs. The limit applies to connecting, reading and writing
  // separately, not to their sum.
  const auto seconds = timeoutMs / 1000;
  const auto usec = (timeoutMs % 1000) * 1000;
  client.set_connection_timeout(seconds, usec);
  client.set_read_timeout(seconds, usec);
  client.set_write_timeout(seconds, usec);
  const auto res = client.Get("/api/health");
  return res && res->status == 200;
}

}  // namespace plovex
