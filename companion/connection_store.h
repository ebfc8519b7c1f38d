#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plovex {

struct ConnectionEntry {
  std::string id;
  std::string path;  // canonical
  std::int64_t lastOpenedMs = 0;
};

// The connections the user opened, most recent first, kept in connections.json in the data folder
// (rewritten atomically on every change). An id is derived from the canonical path, so the same
// file keeps its id across restarts, and even when the list was lost.
class ConnectionStore {
 public:
  explicit ConnectionStore(std::string dataDir);

  // Adds the file or refreshes its time; returns its id.
  std::string open(const std::string& canonicalPath);
  std::optional<ConnectionEntry> find(const std::string& id) const;
  std::vector<ConnectionEntry> list() const;
  bool forget(const std::string& id);

 private:
  void load();
  void save() const;  // with mutex_ held

  std::string file_;
  mutable std::mutex mutex_;
  std::vector<ConnectionEntry> entries_;
};

// A short id for a path: 12 lower-case hex digits of a 64-bit FNV-1a hash, salted on collision.
std::string connectionIdFor(const std::string& path, int salt = 0);

}  // namespace plovex
