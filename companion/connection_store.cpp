#include "companion/connection_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "companion/data_folder.h"

namespace plovex {

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string connectionIdFor(const std::string& path, int salt) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (unsigned char c : path) mix(c);
  if (salt != 0) {
    mix(0);
    for (unsigned char c : std::to_string(salt)) mix(c);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 12);
}

ConnectionStore::ConnectionStore(std::string dataDir) : file_(dataDir + "/connections.json") {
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

void ConnectionStore::save() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries_) {
    list.push_back({{"id", e.id}, {"path", e.path}, {"lastOpened", e.lastOpenedMs}});
  }
  const nlohmann::json doc = {{"connections", list}};
  // A failed write keeps the list in memory; the next change tries again.
  writeFileAtomically(file_,
                      doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string ConnectionStore::open(const std::string& canonicalPath) {
  std::lock_guard lock(mutex_);
  const auto now = nowMs();
  for (auto& e : entries_) {
    if (e.path == canonicalPath) {
      e.lastOpenedMs = std::max(now, e.lastOpenedMs);
      save();
      return e.id;
    }
  }
  std::string id;
  for (int salt = 0;; ++salt) {
    id = connectionIdFor(canonicalPath, salt);
    const bool taken = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const ConnectionEntry& e) { return e.id == id; });
    if (!taken) break;
  }
  entries_.push_back({id, canonicalPath, now});
  save();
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
  entries_.erase(it);
  save();
  return true;
}

}  // namespace plovex
