/*
 * Builds error values and their diagnostic text: posix() takes its message from strerror, and
 * fullDescription() prints the details in key order because they sit in a std::map.
 */
#include "platform/error.h"

#include <cstring>

namespace plovex {

std::string Error::fullDescription() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
  out += " UserInfo={";
  bool first = true;
  for (const auto& [key, value] : details) {
    if (!first) out += ", ";
    first = false;
    out += key + "=" + value;
  }
  out += "}";
  return out;
}

Error Error::posix(int err, std::map<std::string, std::string> details) {
  return Error{"posix", err, std::strerror(err), std::move(details)};
}

}  // namespace plovex
