#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovex {

// An absolute URL parsed after RFC 3986 (GLib's GUri, strict). Candidates with spaces,
// control characters or a non-numeric port do not parse.
class Url {
 public:
  static std::optional<Url> parse(std::string_view text);
  // file:// URL for an absolute file-system path (percent-encoded as needed).
  static Url fromFilePath(std::string_view path);

  const std::string& scheme() const { return scheme_; }
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  // Percent-decoded path; a trailing slash other than the root's is dropped.
  const std::string& path() const { return path_; }
  // Query as written (still percent-encoded), absent when the URL has no "?".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The text the URL was parsed from.
  const std::string& absoluteString() const { return text_; }
  bool isFileUrl() const { return scheme_ == "file"; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace plovex
