#include "platform/url.h"

#include <glib.h>

#include <memory>

namespace plovex {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

bool hasForbiddenByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return true;
  }
  return false;
}

std::string decodedPath(const char* encoded) {
  std::string raw = encoded ? encoded : "";
  GCharPtr decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  // Escapes that decode to NUL or to bytes that are not UTF-8 leave the path as written.
  std::string path = decoded && g_utf8_validate(decoded.get(), -1, nullptr) ? decoded.get() : raw;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || hasForbiddenByte(text)) return std::nullopt;
  const std::string copy(text);
  // Components stay as written (strict escapes are still checked), so the query keeps its
  // encoding; only the path is decoded, below.
  std::unique_ptr<GUri, GUriDeleter> uri(g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;

  Url url;
  url.text_ = copy;
  url.scheme_ = g_uri_get_scheme(uri.get());
  if (const char* host = g_uri_get_host(uri.get()); host && *host) url.host_ = host;
  if (const int port = g_uri_get_port(uri.get()); port >= 0) url.port_ = port;
  url.path_ = decodedPath(g_uri_get_path(uri.get()));

  // Query and fragment exactly as they stand in the text: a "?" or "#" cannot occur earlier
  // in a URL that parsed.
  const auto hash = copy.find('#');
  const auto question = copy.find('?');
  if (question != std::string::npos && (hash == std::string::npos || question < hash)) {
    const auto end = hash == std::string::npos ? copy.size() : hash;
    url.query_ = copy.substr(question + 1, end - question - 1);
  }
  if (hash != std::string::npos) url.fragment_ = copy.substr(hash + 1);
  return url;
}

Url Url::fromFilePath(std::string_view path) {
  const std::string copy(path);
  // Relative paths are taken from the working folder.
  GCharPtr absolute(g_path_is_absolute(copy.c_str())
                        ? g_strdup(copy.c_str())
                        : g_canonicalize_filename(copy.c_str(), nullptr));
  GCharPtr text(g_filename_to_uri(absolute.get(), nullptr, nullptr));
  if (text) {
    if (auto url = parse(text.get())) return *url;
  }
  // Not expected: g_filename_to_uri escapes whatever a URL may not hold.
  Url url;
  url.scheme_ = "file";
  url.path_ = absolute.get();
  url.text_ = "file://" + url.path_;
  return url;
}

}  // namespace plovex
