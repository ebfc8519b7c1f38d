#include "companion/connection_store.h"

#include <dirent.h>
#include <glib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "companion/api_error.h"
#include "companion/data_folder.h"

namespace plovex {

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr char kIdKeyFile[] = "connection-id.key";
constexpr size_t kIdKeyBytes = 32;

// What writeFileAtomically leaves when the process dies between creating and renaming.
void removeStaleTemporaries(const std::string& dataDir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(dataDir.c_str()));
  if (!dir) return;
  const std::string prefixes[] = {"connections.json.tmp.", std::string(kIdKeyFile) + ".tmp."};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    for (const auto& prefix : prefixes) {
      if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
        ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
      }
    }
  }
}

}  // namespace

std::string connectionIdFor(std::string_view key, const std::string& path, int salt) {
  std::string message = path;
  if (salt != 0) {
    message += '\0';
    message += std::to_string(salt);
  }
  std::unique_ptr<gchar, decltype(&g_free)> hex(
      g_compute_hmac_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()),
                              key.size(), reinterpret_cast<const guchar*>(message.data()),
                              message.size()),
      &g_free);
  return std::string(hex.get(), 12);
}

std::string connectionIdKey(const std::string& dataDir) {
  const std::string path = dataDir + "/" + kIdKeyFile;
  if (auto key = readWholeFile(path); key && key->size() >= kIdKeyBytes) return *key;
  std::string key(kIdKeyBytes, '\0');
  for (size_t got = 0; got < key.size();) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  if (!writeFileAtomically(path, key)) {
    std::fprintf(stderr,
                 "plovex-server: cannot save %s (%s); ids of files not yet in the list last for "
                 "this run only\n",
                 path.c_str(), std::strerror(errno));
  }
  return key;
}

ConnectionStore::ConnectionStore(const std::string& dataDir)
    : file_(dataDir + "/connections.json") {
  removeStaleTemporaries(dataDir);
  idKey_ = connectionIdKey(dataDir);
  load();
}

void ConnectionStore::load() {
  const auto text = readWholeFile(file_);
  if (!text) return;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("connections") || !doc["connections"].is_array()) return;
  for (const auto& item : doc["connections"]) {
    if (!item.is_object() || !item.value("id", nlohmann::json()).is_string() ||
        !item.value("path", nlohmann::json()).is_string()) {
      continue;
    }
    ConnectionEntry e;
    e.id = item["id"].get<std::string>();
    e.path = item["path"].get<std::string>();
    e.lastOpenedMs = item.value("lastOpened", std::int64_t{0});
    entries_.push_back(std::move(e));
  }
}

void ConnectionStore::commit(std::vector<ConnectionEntry> next) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : next) {
    list.push_back({{"id", e.id}, {"path", e.path}, {"lastOpened", e.lastOpenedMs}});
  }
  const nlohmann::json doc = {{"connections", list}};
  if (!writeFileAtomically(
          file_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    const int error = errno;
    throw ApiError(error == ENOSPC || error == EDQUOT ? 507 : 500,
                   "cannot save the list of connections (" + file_ +
                       "): " + std::strerror(error));
  }
  entries_ = std::move(next);
}

std::string ConnectionStore::open(const std::string& canonicalPath) {
  std::lock_guard lock(mutex_);
  const auto now = nowMs();
  auto next = entries_;
  for (auto& e : next) {
    if (e.path == canonicalPath) {
      e.lastOpenedMs = std::max(now, e.lastOpenedMs);
      const std::string id = e.id;
      commit(std::move(next));
      return id;
    }
  }
  std::string id;
  for (int salt = 0;; ++salt) {
    id = connectionIdFor(idKey_, canonicalPath, salt);
    const bool taken = std::any_of(next.begin(), next.end(),
                                   [&](const ConnectionEntry& e) { return e.id == id; });
    if (!taken) break;
  }
  next.push_back({id, canonicalPath, now});
  commit(std::move(next));
  return id;
}
std::optional<ConnectionEntry> ConnectionStore::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

std::vector<ConnectionEntry> ConnectionStore::list() const {
  std::vector<ConnectionEntry> out;
  {
    std::lock_guard lock(mutex_);
    out = entries_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.lastOpenedMs > b.lastOpenedMs; });
  return out;
}

bool ConnectionStore::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const ConnectionEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  auto next = entries_;
  next.erase(next.begin() + (it - entries_.begin()));
  commit(std::move(next));
  return true;
}

}  // namespace plovex
