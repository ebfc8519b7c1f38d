#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovex {

struct ConnectionEntry {
  std::string id;
  std::string path;  // canonical
  std::int64_t lastOpenedMs = 0;
};

// The connections the user opened, most recent first, kept in connections.json in the data folder
// (rewritten atomically and synced on every change). A new file's id is a keyed hash of its
// canonical path under the data folder's own key, so the same file keeps its id across restarts,
// even when the list was lost, while nobody can work an id out from a path. A path already in the
// list keeps the id stored with it.
class ConnectionStore {
 public:
  // Removes temporary files that an interrupted save left behind: one store per data folder,
  // created under the folder's lock. A list it cannot use (not JSON, cut short, a field of the
  // wrong type) is renamed to connections.json.unreadable-DATE and a new one started; the server's
  // output and notices() say so. Should that rename fail, the list stays empty and every change
  // is refused, so the file is never overwritten.
  explicit ConnectionStore(const std::string& dataDir);

  // Adds the file or refreshes its time; returns its id. A change that cannot be saved throws
  // ApiError (507 when the disk is full) and leaves the list as it was.
  std::string open(const std::string& canonicalPath);
  std::optional<ConnectionEntry> find(const std::string& id) const;
  std::vector<ConnectionEntry> list() const;
  // Throws like open().
  bool forget(const std::string& id);

  // What the user should know about the stored list: that it was set aside, and where.
  std::vector<std::string> notices() const;

 private:
  void load();
  // Saves next and then makes it the list; with mutex_ held.
  void commit(std::vector<ConnectionEntry> next);

  std::string file_;
  std::string idKey_;
  mutable std::mutex mutex_;
  std::vector<ConnectionEntry> entries_;
  std::vector<std::string> notices_;
  std::string refusal_;  // why no change may be saved, when the unusable list stayed in place
};

// A short id for a path: 12 lower-case hex digits of HMAC-SHA-256 under key, salted on collision.
std::string connectionIdFor(std::string_view key, const std::string& path, int salt = 0);

// The data folder's key for connection ids: random bytes kept in connection-id.key (mode 0600),
// created once. When it can be neither read nor created, a key for this run only.
std::string connectionIdKey(const std::string& dataDir);

}  // namespace plovex
