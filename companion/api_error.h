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

// A write the disk has no room for gets one answer wherever it happens (SQLite's writes, uploads,
// the files kept in the data folder): nothing of it is kept, and the user can free space and
// try again.
inline constexpr int kDiskFullStatus = 507;
inline constexpr char kDiskFullMessage[] = "the disk is full; free some space and try again";

inline ApiError diskFullError() {
  return ApiError(kDiskFullStatus, kDiskFullMessage);
}

// C interfaces (SQLite's statements, file paths) end text at a NUL byte and would quietly act on
// what comes before it, so text that holds one is refused. `what` names the text: "the SQL".
inline void refuseNulBytes(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    throw ApiError(400, std::string(what) + " contains a NUL byte, which is not allowed");
  }
}

}  // namespace plovex
