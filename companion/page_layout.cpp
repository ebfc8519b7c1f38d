/*
 * Keeps the sidebar settings of the page in a small JSON file and merges changes into it. Nothing
 * is cached: reads and writes both load the file again and filter it, so a missing or damaged file
 * counts as an empty layout. The mutex spans load, merge and write, so that two changes cannot
 * lose each other's keys; load takes no lock itself and relies on its callers for it.
 */
#include "companion/page_layout.h"

#include <cerrno>
#include <cstring>

#include "companion/api_error.h"
#include "companion/data_folder.h"

namespace plovex {

namespace {

using nlohmann::json;

std::string fileIn(const std::string& dataDir) { return dataDir + "/layout.json"; }

bool validWidth(const json& v) {
  return v.is_number_integer() && v.get<long long>() >= PageLayoutStore::kMinSidebarWidth &&
         v.get<long long>() <= PageLayoutStore::kMaxSidebarWidth;
}

// Only the known keys with values in range: a file edited by hand cannot give the page others.
json sanitized(const json& doc) {
  json out = json::object();
  if (!doc.is_object()) return out;
  // A bad value drops its own key alone: a width of 50 beside a valid sidebarHidden leaves just
  // the latter.
  if (const auto w = doc.find("sidebarWidth"); w != doc.end() && validWidth(*w)) out["sidebarWidth"] = *w;
  if (const auto h = doc.find("sidebarHidden"); h != doc.end() && h->is_boolean()) out["sidebarHidden"] = *h;
  return out;
}

}  // namespace

PageLayoutStore::PageLayoutStore(std::string dataDir) : dataDir_(std::move(dataDir)) {
  removeLeftoverTemporaries(dataDir_, [](std::string_view name) { return name == "layout.json"; });
}

nlohmann::json PageLayoutStore::load() const {
  const auto text = readWholeFile(fileIn(dataDir_));
  if (!text) return nlohmann::json::object();
  // With exceptions off, broken JSON parses to a discarded value, which is no object and so
  // becomes {}.
  return sanitized(nlohmann::json::parse(*text, nullptr, false));
}

std::string PageLayoutStore::layoutJson() {
  std::lock_guard lock(mutex_);
  return load().dump();
}

std::string PageLayoutStore::put(const nlohmann::json& body) {
  if (!body.is_object()) throw ApiError(400, "expected a JSON object body");
  // The whole body is checked before the file is touched, so one bad key changes nothing.
  for (const auto& [key, value] : body.items()) {
    if (key == "sidebarWidth") {
      if (!validWidth(value)) {
        throw ApiError(400, "sidebarWidth must be a whole number from " + std::to_string(kMinSidebarWidth) +
                                " to " + std::to_string(kMaxSidebarWidth));
      }
    } else if (key == "sidebarHidden") {
      if (!value.is_boolean()) throw ApiError(400, "sidebarHidden must be true or false");
    } else {
      throw ApiError(400, "unknown layout setting: " + key);
    }
  }
  std::lock_guard lock(mutex_);
  nlohmann::json doc = load();
  doc.update(body);
  if (!makeDataDir(dataDir_) || !writeFileAtomically(fileIn(dataDir_), doc.dump() + "\n")) {
    // Saved at once, before another call can change errno.
    const int error = errno;
    if (isNoSpace(error)) throw diskFullError();
    throw ApiError(500, std::string("cannot write the page layout: ") + std::strerror(error));
  }
  return doc.dump();
}

}  // namespace plovex
