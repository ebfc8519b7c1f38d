/*
 * Keeps the list of opened database files in memory and in a JSON file, and derives each new
 * file's id from its path and a stored random key. The constructor clears leftovers, gets the key
 * and loads the list. After that open() and forget() build a changed copy and hand it to commit(),
 * which writes it to disk before it replaces entries_, so memory does not run ahead of the file.
 * The public methods take the one mutex for this. A list that can be neither used nor renamed sets
 * refusal_, and commit() then throws for every change.
 */
#include "companion/connection_store.h"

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
#include <variant>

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

// The entries of a saved list, or why it cannot be used.
std::variant<std::vector<ConnectionEntry>, std::string> parseList(const std::string& text) {
  // Parsing without exceptions: broken JSON comes back as a discarded value, which turns into a
  // reason in words like the other failures here. load() puts that reason into its notice.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::string(kNotValidJson);
  if (!doc.is_object()) return std::string("it is not a JSON object");
  std::vector<ConnectionEntry> entries;
  const auto list = doc.find("connections");
  if (list == doc.end()) return entries;  // nothing to lose
  if (!list->is_array()) return std::string("its connections are not a list");
  for (const auto& item : *list) {
    // item.end() stands in for both iterators when the item is no object, so the one test below
    // rejects wrong types, missing fields and an empty id alike.
    const auto id = item.is_object() ? item.find("id") : item.end();
    const auto path = item.is_object() ? item.find("path") : item.end();
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        path == item.end() || !path->is_string()) {
      return "an entry has no id or path: " + item.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
    }
    ConnectionEntry e{id->get<std::string>(), path->get<std::string>(), 0};
    // An entry without lastOpened keeps 0, which list() sorts behind every later time.
    if (const auto at = item.find("lastOpened"); at != item.end()) {
      if (!at->is_number_integer()) return "the entry of " + e.path + " has a wrong lastOpened";
      e.lastOpenedMs = at->get<std::int64_t>();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

std::string connectionIdFor(std::string_view key, const std::string& path, int salt) {
  std::string message = path;
  // Salt 0 hashes the bare path; salt 2 hashes the path, a NUL byte and "2". A file path cannot
  // hold a NUL, so a salted message never equals the message of another path.
  if (salt != 0) {
    message += '\0';
    message += std::to_string(salt);
  }
  std::unique_ptr<gchar, decltype(&g_free)> hex(
      g_compute_hmac_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()),
                              key.size(), reinterpret_cast<const guchar*>(message.data()),
                              message.size()),
      &g_free);
  // Twelve hex digits are 48 bits of the hash, so two paths can in principle get the same id;
  // open() then tries the next salt.
  return std::string(hex.get(), 12);
}

std::string connectionIdKey(const std::string& dataDir) {
  const std::string path = dataDir + "/" + kIdKeyFile;
  // A key file shorter than 32 bytes counts as missing and is replaced. Ids already in the list
  // are stored there and do not change with the key.
  if (auto key = readWholeFile(path); key && key->size() >= kIdKeyBytes) return *key;
  std::string key(kIdKeyBytes, '\0');
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from got until the key is full.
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
  removeLeftoverTemporaries(dataDir, [](std::string_view name) {
    return name == "connections.json" || name == kIdKeyFile;
  });
  idKey_ = connectionIdKey(dataDir);
  load();
}

void ConnectionStore::load() {
  const auto text = readWholeFile(file_);
  if (!text) return;
  auto parsed = parseList(*text);
  if (auto* entries = std::get_if<std::vector<ConnectionEntry>>(&parsed)) {
    entries_ = std::move(*entries);
    return;
  }
  const std::string why = std::get<std::string>(parsed);
  if (const auto aside = setFileAside(file_)) {
    notices_.push_back("The list of recent databases could not be read (" + why +
                       "). It was kept as " + *aside + " and a new list was started.");
  } else {
    // errno belongs to the failed setFileAside, so it is read before the string building below can
    // change it.
    const std::string error = std::strerror(errno);
    refusal_ = "the list of recent databases (" + file_ + ") could not be read (" + why +
               ") nor set aside (" + error + "); move it away or mend it";
    notices_.push_back("The list of recent databases could not be read (" + why +
                       ") nor set aside (" + error + "); nothing opened is remembered until " +
                       file_ + " is moved away or mended.");
  }
  std::fprintf(stderr, "plovex-server: %s\n", notices_.back().c_str());
}

std::vector<std::string> ConnectionStore::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void ConnectionStore::commit(std::vector<ConnectionEntry> next) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : next) {
    list.push_back({{"id", e.id}, {"path", e.path}, {"lastOpened", e.lastOpenedMs}});
  }
  const nlohmann::json doc = {{"connections", list}};
  // Refused before the write, because the unusable list still lies at file_ and would be
  // overwritten.
  if (!refusal_.empty()) throw ApiError(500, refusal_);
  if (!writeFileAtomically(
          file_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    const int error = errno;
    if (isNoSpace(error)) throw diskFullError();
    throw ApiError(500, "cannot save the list of connections (" + file_ +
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
      // The clock may have been set back since the last opening; the larger value keeps the time
      // from going backwards. With 5000 stored and now at 4000, 5000 stays.
      e.lastOpenedMs = std::max(now, e.lastOpenedMs);
      // e refers into next, which is moved away in the next step, so the id is copied first and
      // the loop is left at once.
      const std::string id = e.id;
      commit(std::move(next));
      return id;
    }
  }
  std::string id;
  // Each salt gives a new hash, so a taken id leads to another try: salt 0, then 1, then 2.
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
  // Sorted on the copy, after the lock is released. Files with equal times keep their order in the
  // list.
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
  // The iterator belongs to entries_, so its offset is carried over to the copy: the third entry
  // is next.begin() + 2.
  next.erase(next.begin() + (it - entries_.begin()));
  commit(std::move(next));
  return true;
}

}  // namespace plovex
