#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace plovex {

// A request that cannot be answered: the HTTP status and the message for {"error": ...}.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// C interfaces (SQLite's statements, file paths) end text at a NUL byte and would quietly act on
// what comes before it, so text that holds one is refused. `what` names the text: "the SQL".
inline void refuseNulBytes(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    throw ApiError(400, std::string(what) + " contains a NUL byte, which is not allowed");
  }
}

}  // namespace plovex
