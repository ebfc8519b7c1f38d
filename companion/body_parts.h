#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "companion/http/message.h"

namespace plovex {

// A request's body part by part, whether its route streams it or has it whole in memory.
class BodyParts {
 public:
  explicit BodyParts(http::Request& req) : req_(req) {}

  // The declared length: the Content-Length of a streamed body, the size of a whole one.
  std::optional<std::uint64_t> declared() const {
    if (req_.bodyStream) return req_.bodyStream->length();
    return req_.body.size();
  }
  std::uint64_t length() const { return declared().value_or(0); }

  // At least the first n bytes (fewer when the body is shorter); read() gives them again.
  std::string_view sample(size_t n) {
    std::string part;
    while (pending_.size() < n && take(part)) pending_ += part;
    return pending_;
  }

  // Moves the next part into out; false after the last. Throws what the stream throws.
  bool read(std::string& out) {
    if (!pending_.empty()) {
      out = std::move(pending_);
      pending_.clear();
      return true;
    }
    return take(out);
  }
  std::function<bool(std::string&)> reader() {
    return [this](std::string& out) { return read(out); };
  }

 private:
  bool take(std::string& out) {
    if (req_.bodyStream) return req_.bodyStream->read(out);
    if (wholeTaken_ || req_.body.empty()) return false;
    wholeTaken_ = true;
    out = std::move(req_.body);
    return true;
  }

  http::Request& req_;
  std::string pending_;
  bool wholeTaken_ = false;
};

}  // namespace plovex
