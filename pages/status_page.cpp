/*
 * Builds the plain HTML pages shown in the web view in place of a server's page. showError joins a
 * message with the trimmed server output, escapes the text, frames it and loads it on the main
 * queue.
 */
#include "pages/status_page.h"

#include <glib.h>

#include "platform/dispatch.h"
#include "shell/app.h"

namespace plovex {

namespace {

constexpr std::string_view kHead =
    "<html><body style='background:#f7f7f8;color:#141518;font:13px "
    "-apple-system,ui-monospace,monospace;padding:2em;line-height:1.5'>";
constexpr std::string_view kTail = "</body></html>";

// Unicode white space and line breaks: g_unichar_isspace leaves out the line tabulation and
// the next-line character.
bool isSpaceOrBreak(gunichar c) { return g_unichar_isspace(c) || c == 0x0B || c == 0x85; }

std::string trimmed(const std::string& text) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  while (begin < end && isSpaceOrBreak(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Steps back by whole UTF-8 characters, since white space such as U+0085 takes more than one
  // byte.
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !isSpaceOrBreak(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A single pass over the input, so the ampersand of an escape just written is not escaped
    // again.
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

std::string statusPage(std::string_view body) {
  std::string page;
  page.reserve(kHead.size() + body.size() + kTail.size());
  page.append(kHead).append(body).append(kTail);
  return page;
}

void App::showError(const std::string& message) {
  // The output as it is now, not when the page is built.
  std::string output = trimmed(serveOutput->text());
  std::string failure = output.empty() ? message : message + "\n\nplovex serve:\n" + output;
  // The captured shared pointer keeps the App alive until the queued work has run.
  mainQueue().async([self = shared_from_this(), failure = std::move(failure)] {
    self->web->loadHTMLString(statusPage("<pre>" + escapeHtml(failure) + "</pre>"));
  });
}

}  // namespace plovex
