#pragma once

#include <string>
#include <string_view>

namespace plovex {

// "&" becomes "&amp;", then "<" becomes "&lt;"; nothing else changes.
std::string escapeHtml(std::string_view text);

// The fixed frame around an HTML body (the body is not escaped here).
std::string statusPage(std::string_view body);

inline constexpr const char* kStartingMessage = "Plovex is starting\u2026";
inline constexpr const char* kRestartingMessage = "Local Plovex server stopped \u2014 restarting\u2026";

}  // namespace plovex
