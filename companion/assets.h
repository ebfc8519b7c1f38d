#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plovex {

struct EmbeddedAsset {
  const char* path;  // relative to web/, e.g. "app.js"
  const unsigned char* data;
  size_t size;
};

// Generated at build time from the files of web/.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

// The web UI's files: from a folder on disk when one is given, else the copy in the binary.
class AssetSource {
 public:
  explicit AssetSource(std::optional<std::string> dir);

  // The file at a path relative to the UI folder; nullopt when there is none. A path that leads
  // outside the folder (through "..", or a link) is never read.
  std::optional<std::string> load(std::string_view relative) const;
  const std::optional<std::string>& dir() const { return dir_; }

 private:
  std::optional<std::string> dir_;  // real path
};

// The UI folder named by PLOVEX_ASSETS_DIR ("$PLOVEX_ASSETS_DIR/web"), when it exists.
std::optional<std::string> assetDirFromEnvironment();

std::string contentTypeFor(std::string_view path);

std::string escapeHtml(std::string_view text);

}  // namespace plovex
