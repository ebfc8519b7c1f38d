#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "companion/http/body_pipe.h"
#include "companion/http/work.h"

namespace plovex::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as handlers see it: decoded, with the captures of its route.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  Fields query;        // decoded names and values, in order
  Fields headers;
  std::string body;                       // a Body::Whole route's body
  std::shared_ptr<BodyPipe> bodyStream;   // a Body::Streamed route's body
  std::vector<std::string> captures;  // the route's {name} and * parts, in order
  // The job's stop signal (client gone, deadline, shutdown, cancel); null on an I/O thread.
  std::shared_ptr<WorkToken> work;

  // Header by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query parameter, and all of them.
  std::optional<std::string> param(std::string_view name) const;
  std::vector<std::string> params(std::string_view name) const;
};

// A reply held whole in memory, sent in one write.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  Fields headers;
  std::chrono::milliseconds delay{0};  // sent after this long (a test setting for slow assets)
};

// A reply of unknown length, sent chunked. fill runs on the work pool, one part at a time: it
// appends the next part to out and returns false after the last. A throw ends the stream early
// (the connection is closed, so the client sees an incomplete reply).
struct Stream {
  int status = 200;
  std::string contentType;
  Fields headers;
  std::function<bool(std::string& out)> fill;
};

using Response = std::variant<Reply, Stream>;

// Percent-decoding; '+' is a space when plusIsSpace (query strings).
std::string percentDecode(std::string_view text, bool plusIsSpace);
// Splits "a=1&b=2" into decoded pairs.
Fields parseQuery(std::string_view query);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace plovex::http
