#pragma once

#include <map>
#include <string>

namespace plovex {

// A failure of the platform layer, as a value: a domain ("posix", "NSURLErrorDomain", ...),
// a code within it, a human-readable message and details (path, failing address, ...).
struct Error {
  std::string domain;
  long code = 0;
  std::string message;
  std::map<std::string, std::string> details;

  // The message alone, as shown to a user.
  const std::string& localizedDescription() const { return message; }
  // Everything, the way it is printed for diagnosis:
  // Error Domain=posix Code=2 "No such file or directory" UserInfo={path=/x/bun}
  std::string fullDescription() const;

  static Error posix(int err, std::map<std::string, std::string> details = {});
};

// The URL loading error domain and the codes the app tells apart.
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
namespace url_error {
inline constexpr long kCancelled = -999;
inline constexpr long kBadUrl = -1000;
inline constexpr long kTimedOut = -1001;
inline constexpr long kUnsupportedUrl = -1002;
inline constexpr long kCannotFindHost = -1003;
inline constexpr long kCannotConnectToHost = -1004;
inline constexpr long kNetworkConnectionLost = -1005;
inline constexpr long kBadServerResponse = -1011;
inline constexpr long kUnknown = -1;
}  // namespace url_error

}  // namespace plovex
