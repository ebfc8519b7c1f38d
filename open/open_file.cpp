#include "open/open_file.h"

#include <glib.h>

#include <regex>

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

std::optional<std::string> replyValue(const std::string& reply, std::string_view key) {
  std::regex pattern("\\b" + std::string(key) + "\\s*:\\s*'([^']+)'");
  std::smatch match;
  if (!std::regex_search(reply, match, pattern)) return std::nullopt;
  return match[1].str();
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

void App::openDatabaseFile(const std::string& path) {
  mainQueue().async([weak = weak_from_this(), path] {
    auto self = weak.lock();
    if (!self) return;
    // No server known yet: hold the file until the first page opens.
    if (self->origin.empty() || !Url::parse(self->origin + "/api/connections/open-file")) {
      self->pendingOpenFile_ = path;
      return;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = self->origin + "/api/connections/open-file";
    request.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    request.body = openFileBody(path);
    request.timeoutSeconds = 10.0;
    request.followRedirects = false;
    httpSend(std::move(request), [weak, origin = self->origin, path](HttpResponse response) {
      auto self = weak.lock();
      if (!self) return;
      std::string reply;
      if (g_utf8_validate(response.body.data(), static_cast<gssize>(response.body.size()),
                          nullptr)) {
        reply = response.body;
      }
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
      mainQueue().async([weak, text = path + "\n\n" + reason] {
        auto self = weak.lock();
        if (!self) return;
        self->host().runModalAlert(Alert{"Cannot Open Database", text, AlertStyle::Warning});
      });
    });
  });
}

}  // namespace plovex
