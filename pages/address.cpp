/*
 * Takes the path and query out of a page address and joins such a path to a base.
 */
#include "pages/address.h"

namespace plovex {

std::string pathAndQuery(const std::optional<Url>& url) {
  if (!url) return "/";
  if (url->scheme() != "http" && url->scheme() != "https") return "/";
  std::string result = url->path().empty() ? "/" : url->path();
  if (url->query() && !url->query()->empty()) result += "?" + *url->query();
  return result;
}

Url urlWithPath(const Url& base, const std::string& path) {
  std::string text = base.absoluteString();
  // Avoids a doubled slash: a base ending in "/" joined with "/c/7" has just one before "c".
  if (!text.empty() && text.back() == '/') text.pop_back();
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  if (auto joined = Url::parse(text)) return *joined;
  return base;
}

}  // namespace plovex
