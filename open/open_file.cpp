#include "open/open_file.h"

#include <glib.h>

#include <utility>

#include "platform/dispatch.h"
#include "platform/http.h"
#include "shell/app.h"

namespace plovex {

std::string openFileBody(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\'') escaped += "\\'";
    else escaped += c;
  }
  return "{ path: '" + escaped + "' }";
}

// The first `KEY: '...'` with KEY at a word boundary, read as the server writes it: inside the
// quotes `\\` and `\'` stand for `\` and `'`, and any other character, a lone backslash
// included, for itself. Scanned by hand, not with std::regex, which recurses once per character
// of the value and would overflow the stack of the HTTP thread on a long reply.
std::optional<std::string> replyValue(const std::string& reply, std::string_view key) {
  auto isWord = [](char c) { return g_ascii_isalnum(c) || c == '_'; };
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (size_t at = reply.find(key); at != std::string::npos; at = reply.find(key, at + 1)) {
    if (at > 0 && isWord(reply[at - 1])) continue;  // no word boundary before the key
    size_t i = at + key.size();
    while (i < reply.size() && isSpace(reply[i])) ++i;
    if (i >= reply.size() || reply[i] != ':') continue;
    ++i;
    while (i < reply.size() && isSpace(reply[i])) ++i;
    if (i >= reply.size() || reply[i] != '\'') continue;
    std::string value;
    bool closed = false;
    for (++i; i < reply.size(); ++i) {
      if (reply[i] == '\\' && i + 1 < reply.size() &&
          (reply[i + 1] == '\\' || reply[i + 1] == '\'')) {
        value += reply[++i];
      } else if (reply[i] == '\'') {
        closed = true;
        break;
      } else {
        value += reply[i];
      }
    }
    if (!closed || value.empty()) continue;
    return value;
  }
  return std::nullopt;
}

std::string percentEncodePath(std::string_view text) {
  static constexpr std::string_view kAllowed = "!$&'()*+,-./:=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (g_ascii_isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

// Valid UTF-8, NUL bytes allowed (g_utf8_validate stops at them).
bool isUtf8(const std::string& text) {
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    if (!g_utf8_validate(text.data() + begin, static_cast<gssize>(end - begin), nullptr)) {
      return false;
    }
    begin = end + 1;
  }
  return true;
}

// No server answered at all: the connection was refused, or dropped before any reply.
bool serverUnreachable(const HttpResponse& response) {
  return !response.status && response.error && response.error->domain == kUrlErrorDomain &&
         (response.error->code == url_error::kCannotConnectToHost ||
          response.error->code == url_error::kNetworkConnectionLost);
}

void showCannotOpen(App& app, const std::string& path, const std::string& reason) {
  app.host().runModalAlert(Alert{"Cannot Open Database", path + "\n\n" + reason, AlertStyle::Warning});
}

}  // namespace

std::vector<std::string> App::pendingOpenFile() const {
  std::vector<std::string> paths;
  for (const HeldFile& held : pendingOpenFile_) paths.push_back(held.path);
  return paths;
}

void App::holdOpenFile(const std::string& path, bool resent) {
  pendingOpenFile_.push_back(HeldFile{path, resent});
  bool launched = false;
  {
    std::lock_guard lock(recoverLock_);
    launched = serverAskedFor_;
  }
  // Before launch has asked for a server, the launch's attempt takes the file; after it, no
  // attempt may be coming (the last one failed, or the server died), so the file asks for
  // one. While an attempt runs the request is dropped and that attempt settles the file.
  if (launched) ensureServerRunning(true, std::nullopt);
}

void App::settleHeldFiles(const std::optional<std::string>& failure) {
  for (HeldFile& held : std::exchange(pendingOpenFile_, {})) {
    if (failure) showCannotOpen(*this, held.path, *failure);
    else openDatabaseFile(held.path, held.resent);
  }
}

void App::openDatabaseFile(const std::string& path) {
  openDatabaseFile(path, false);
}

void App::openDatabaseFile(const std::string& path, bool resent) {
  mainQueue().async([weak = weak_from_this(), path, resent] {
    auto self = weak.lock();
    if (!self) return;
    // No server known yet: hold the file until a page of one opens.
    if (self->origin.empty() || !Url::parse(self->origin + "/api/connections/open-file")) {
      self->holdOpenFile(path, resent);
      return;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = self->origin + "/api/connections/open-file";
    request.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    request.body = openFileBody(path);
    request.timeoutSeconds = 10.0;
    httpSend(std::move(request), [weak, origin = self->origin, path,
                                  resent](HttpResponse response) {
      auto self = weak.lock();
      if (!self) return;
      if (!resent && serverUnreachable(response)) {
        // The server has gone: hold the file for the server that replaces it (openUrl hands
        // the held files over). A server that answers, even with a refusal, is reported below.
        mainQueue().async([weak, path] {
          if (auto self = weak.lock()) self->holdOpenFile(path, true);
        });
        return;
      }
      std::string reply = isUtf8(response.body) ? response.body : std::string();
      auto originUrl = Url::parse(origin);
      auto id = replyValue(reply, "id");
      bool ok = response.status && *response.status >= 200 && *response.status <= 299;
      if (ok && id && originUrl) {
        self->openUrl(*originUrl, "/c/" + percentEncodePath(*id));
        mainQueue().async([weak] {
          auto self = weak.lock();
          if (!self) return;
          self->window->makeKeyAndOrderFront();
          self->host().activateIgnoringOtherApps();
        });
        return;
      }
      std::string reason =
          response.error ? response.error->localizedDescription() : "Could not open database file.";
      if (auto error = replyValue(reply, "error")) reason = *error;
      mainQueue().async([weak, path, reason] {
        if (auto self = weak.lock()) showCannotOpen(*self, path, reason);
      });
    });
  });
}

}  // namespace plovex
