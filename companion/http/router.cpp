/*
 * Picks a route by trying the table in order, so a specific pattern must stand before a wider one
 * that also matches. match() and find() share matchPattern(), and run() turns a handler's
 * exception into a reply.
 */
#include "companion/http/router.h"

namespace plovex::http {

// Walks both texts side by side: "/db/{name}/rows" against "/db/a/rows" captures "a". Each '{' in
// a pattern needs its '}', as matching goes on right behind it.
bool matchPattern(std::string_view pattern, std::string_view path, std::vector<std::string>& out) {
  const size_t first = out.size();
  size_t p = 0, q = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      out.emplace_back(path.substr(q));
      return true;
    }
    if (pattern[p] == '{') {
      const size_t close = pattern.find('}', p);
      size_t end = path.find('/', q);
      if (end == std::string_view::npos) end = path.size();
      if (end == q) break;
      out.emplace_back(path.substr(q, end - q));
      p = close + 1;
      q = end;
      continue;
    }
    if (q >= path.size() || pattern[p] != path[q]) break;
    ++p;
    ++q;
  }
  if (p == pattern.size() && q == path.size()) return true;
  // Drops the captures of a half-finished match but keeps what the caller already had in out.
  out.resize(first);
  return false;
}

Router::Router(std::vector<Route> routes, ErrorReply onError, Screen screen)
    : routes_(std::move(routes)), onError_(std::move(onError)), screen_(std::move(screen)) {}

const Route* Router::match(Request& request) const {
  for (const auto& route : routes_) {
    if (route.method != request.method) continue;
    request.captures.clear();
    if (matchPattern(route.pattern, request.path, request.captures)) return &route;
  }
  request.captures.clear();
  return nullptr;
}

const Route* Router::find(std::string_view method, std::string_view path) const {
  std::vector<std::string> captures;
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    if (matchPattern(route.pattern, path, captures)) return &route;
  }
  return nullptr;
}

std::optional<Reply> Router::screen(const Request& request) const {
  if (!screen_) return std::nullopt;
  return screen_(request);
}

Response Router::run(const Route& route, Request& request) const {
  try {
    return route.handler(request);
  } catch (...) {
    // An exception thrown by onError_ itself is not caught here and reaches the caller.
    return onError_(std::current_exception(), request);
  }
}

}  // namespace plovex::http
