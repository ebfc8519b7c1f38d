#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/message.h"

namespace plovex::http {

using Handler = std::function<Response(Request&)>;

// Where a handler runs: on the I/O thread that read the request (only for quick work that never
// touches a database: health, static files), on the work pool (requests answered in moments:
// pages of rows, schema), or on the pool for long work (console queries and exports, which may
// run for minutes and so never hold up the pages).
enum class Runs { OnIoThread, OnWorkPool, OnLongWorkPool };

// How a route takes its body: whole in Request::body before the handler runs, or streamed to a
// handler that starts once the head is read and reads Request::bodyStream part by part (uploads
// of any size in bounded memory; only on a work pool).
enum class Body { Whole, Streamed };

// One line of a routing table. pattern is a path of '/'-separated parts: literal text, {name}
// (one non-empty part, captured) or a final * (the rest of the path, possibly empty, captured).
// The first route whose method and pattern match is taken.
struct Route {
  std::string method;
  std::string pattern;
  Runs runs;
  Handler handler;
  // A body limit of its own for this route (uploads); 0 keeps Limits::bodyBytes.
  size_t bodyBytes = 0;
  Body body = Body::Whole;
};

class Router {
 public:
  // Turns what a handler threw into a reply.
  using ErrorReply = std::function<Reply(std::exception_ptr, const Request&)>;
  // Checked before routing; a reply refuses the request.
  using Screen = std::function<std::optional<Reply>(const Request&)>;

  Router(std::vector<Route> routes, ErrorReply onError, Screen screen = {});

  // The route for a request with this method and path, looked at before its body is read.
  const Route* find(std::string_view method, std::string_view path) const;
  // The route for a request, with its captures filled in; null when none matches.
  const Route* match(Request& request) const;
  std::optional<Reply> screen(const Request& request) const;
  // Runs a route's handler; what it throws becomes a reply.
  Response run(const Route& route, Request& request) const;

 private:
  std::vector<Route> routes_;
  ErrorReply onError_;
  Screen screen_;
};

// Whether path matches pattern; the captures are appended to out.
bool matchPattern(std::string_view pattern, std::string_view path, std::vector<std::string>& out);

}  // namespace plovex::http
