#pragma once

#include <optional>
#include <string>

#include "platform/url.h"

namespace plovex {

// The part of a page address that survives a server restart: the path, and "?" and the query
// when it is not empty. "/" for an absent address or one whose scheme is not http or https.
std::string pathAndQuery(const std::optional<Url>& url);

// The base's absolute text without one trailing "/", joined with the path (given a leading
// "/" when it lacks one); the base itself when the result does not parse.
Url urlWithPath(const Url& base, const std::string& path);

}  // namespace plovex
