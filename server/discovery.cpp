#include "server/discovery.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/http.h"

namespace plovex {

namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
constexpr std::string_view kLocalhostPrefix = "http://localhost:";
constexpr std::string_view kEndCharacters = " '\",)";

// Whole-text UTF-8 check; NUL is a valid character here (GLib's check stops at it).
bool isValidUtf8(const std::string& text) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const char* stop = nullptr;
    if (g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop)) return true;
    if (stop == end || *stop != '\0') return false;
    p = stop + 1;
  }
  return true;
}

// The probe's state, shared with the completion so that one arriving after the caller
// stopped waiting still finds it alive.
struct ProbeState {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  bool healthy = false;
};

}  // namespace

std::optional<Url> extractHttpUrl(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    std::size_t at = line.find(kLoopbackPrefix);
    if (at == std::string_view::npos) at = line.find(kLocalhostPrefix);
    if (at == std::string_view::npos) continue;
    std::string_view candidate = line.substr(at);
    const std::size_t cut = candidate.find_first_of(kEndCharacters);
    if (cut != std::string_view::npos) candidate = candidate.substr(0, cut);
    if (auto url = Url::parse(candidate)) return url;
  }
  return std::nullopt;
}

std::optional<Url> readServerAsonUrl(const std::string& dataDir) {
  // GLib reports a failed read (a folder in the file's place, an I/O error) as a value, where
  // the standard streams may throw from the middle of a read.
  const std::string path = dataDir + "/server.ason";
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  const std::string text(contents, length);
  g_free(contents);
  if (!isValidUtf8(text)) return std::nullopt;
  return extractHttpUrl(text);
}

bool isHealthy(const Url& address) {
  const std::string probe = address.absoluteString() + "/api/health";
  if (!Url::parse(probe)) return false;

  HttpRequest request;
  request.method = "GET";
  request.url = probe;
  request.timeoutSeconds = 1.0;
  request.followRedirects = true;

  auto state = std::make_shared<ProbeState>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  httpSend(std::move(request), [state](HttpResponse response) {
    std::lock_guard lock(state->mutex);
    state->healthy = response.status && *response.status == 200;
    state->done = true;
    state->signalled.notify_all();
  });

  std::unique_lock lock(state->mutex);
  state->signalled.wait_until(lock, deadline, [&] { return state->done; });
  return state->healthy;
}

std::string originOf(const Url& address) {
  const std::string scheme = address.scheme().empty() ? "http" : address.scheme();
  return scheme + "://" + address.host().value_or("") + ":" +
         std::to_string(address.port().value_or(80));
}

}  // namespace plovex
