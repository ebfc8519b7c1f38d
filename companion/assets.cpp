/*
 * Serves the web UI's files and the small helpers that go with them: content types and HTML
 * escaping. The constructor resolves the folder once, and load then reads from it on each call;
 * without a folder, load searches the table compiled into the binary. The two sources are not
 * mixed, so a file missing from the folder is not looked up in the table.
 */
#include "companion/assets.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "companion/data_folder.h"

namespace plovex {

namespace {

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// A folder that cannot be resolved leaves dir_ empty, which makes load use the embedded files.
AssetSource::AssetSource(std::optional<std::string> dir) {
  if (dir) dir_ = realPath(*dir);
}

std::optional<std::string> AssetSource::load(std::string_view relative) const {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (!dir_) {
    for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
      if (relative == kEmbeddedAssets[i].path) {
        return std::string(reinterpret_cast<const char*>(kEmbeddedAssets[i].data),
                           kEmbeddedAssets[i].size);
      }
    }
    return std::nullopt;
  }
  const auto resolved = realPath(*dir_ + "/" + std::string(relative));
  // realpath has already followed links and "..", so comparing prefixes is enough. The slash
  // belongs to the prefix: with /srv/web as the folder, /srv/web2/a.js does not match.
  if (!resolved || resolved->compare(0, dir_->size() + 1, *dir_ + "/") != 0) return std::nullopt;
  struct stat st {};
  // Folders and devices also resolve, so only regular files go on to be read.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readWholeFile(*resolved);
}

std::optional<std::string> assetDirFromEnvironment() {
  const char* env = std::getenv("PLOVEX_ASSETS_DIR");
  if (!env || !*env) return std::nullopt;
  const std::string dir = std::string(env) + "/web";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

std::string contentTypeFor(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      // The lengths are compared first because ext is a view with no terminator of its own; the
      // match ignores case, so LOGO.PNG is image/png.
      if (ext.size() == std::strlen(e) && strncasecmp(ext.data(), e, ext.size()) == 0) return type;
    }
  }
  return "application/octet-stream";
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace plovex
