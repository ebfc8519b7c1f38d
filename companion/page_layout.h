#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace plovex {

// How the user arranged the page, for every connection and across restarts (a server's port,
// and with it the page's own storage, changes with each start): the sidebar's width and whether
// it is hidden, in <data>/layout.json, rewritten atomically on every change.
class PageLayoutStore {
 public:
  static constexpr int kMinSidebarWidth = 100;
  static constexpr int kMaxSidebarWidth = 2000;

  // Removes the temporaries of saves a killed server left.
  explicit PageLayoutStore(std::string dataDir);

  // {"sidebarWidth"?: N, "sidebarHidden"?: bool}: what was set so far.
  std::string layoutJson();
  // Body {"sidebarWidth"?: kMinSidebarWidth..kMaxSidebarWidth, "sidebarHidden"?: bool}: merged
  // into what is kept; returns the whole layout. ApiError(400) for a malformed body,
  // ApiError(507) when the disk is full, else 500, when the file cannot be written.
  std::string put(const nlohmann::json& body);

 private:
  nlohmann::json load() const;

  std::string dataDir_;
  std::mutex mutex_;
};

}  // namespace plovex
