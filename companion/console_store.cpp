#include "companion/console_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "companion/api_error.h"
#include "companion/cells.h"
#include "companion/data_folder.h"

namespace plovex {

using nlohmann::json;

struct ConsoleStore::State {
  struct Tab {
    std::string id;
    std::string sql;
  };
  struct Saved {
    std::string name;
    std::string sql;
    std::int64_t savedAtMs = 0;
  };
  std::vector<Tab> tabs;
  std::optional<std::string> current;
  std::vector<HistoryEntry> history;  // oldest first, the latest kMaxHistory
  size_t historyLines = 0;            // lines in the history file, kept ones and older
  std::vector<Saved> saved;           // by name
  ConsoleSettings settings;
  std::optional<json> undo;           // the undo entries, once read
  std::optional<std::string> object;  // the table or view the page showed last
};

namespace {

std::string dump(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& field(const json& body, const char* key) {
  static const json kNull;
  const auto it = body.find(key);
  return it == body.end() ? kNull : *it;
}

// The ranges the query endpoint accepts.
constexpr int kMaxRowsLimit = 100000;
constexpr int kMaxTimeoutMs = 3600000;

int intIn(const json& value, const char* name, int lo, int hi) {
  if (!value.is_number_integer() || value < lo || value > hi) {
    throw ApiError(400, std::string(name) + " must be an integer from " + std::to_string(lo) +
                            " to " + std::to_string(hi));
  }
  return value.get<int>();
}

json historyEntryJson(const HistoryEntry& e) {
  json j = {{"sql", e.sql},
            {"at", e.atMs},
            {"elapsedMs", e.elapsedMs},
            {"statements", e.statements},
            {"rows", e.rows},
            {"changes", e.changes}};
  if (e.error) j["error"] = *e.error;
  return j;
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](unsigned char a, unsigned char b) {
                                return std::tolower(a) == std::tolower(b);
                              });
  return it != haystack.end();
}

// Connection ids are ours (the caller found them in the connection list); this only keeps a
// file name from ever leaving the folder.
bool safeFileStem(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace

std::string windowSession() {
  static const std::string session = [] {
    const char* given = std::getenv("PLOVEX_WINDOW_SESSION");
    if (given && *given) return std::string(given);
    std::random_device random;
    return "server-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  }();
  return session;
}

ConsoleStore::ConsoleStore(std::string dataDir, std::string session)
    : folder_(std::move(dataDir) + "/consoles"), session_(std::move(session)) {}

std::string ConsoleStore::fileOf(const std::string& connection) const {
  if (!safeFileStem(connection)) throw ApiError(400, "malformed connection id");
  return folder_ + "/" + connection + ".json";
}

std::string ConsoleStore::historyFileOf(const std::string& connection) const {
  if (!safeFileStem(connection)) throw ApiError(400, "malformed connection id");
  return folder_ + "/" + connection + ".history.jsonl";
}

std::string ConsoleStore::undoFileOf(const std::string& connection) const {
  if (!safeFileStem(connection)) throw ApiError(400, "malformed connection id");
  return folder_ + "/" + connection + ".undo.json";
}

ConsoleStore::State& ConsoleStore::load(const std::string& connection) {
  auto& slot = states_[connection];
  if (slot) return *slot;
  slot = std::make_shared<State>();
  State& s = *slot;
  const auto content = readWholeFile(fileOf(connection));
  const json doc = content ? json::parse(*content, nullptr, false) : json();
  loadHistory(connection, s);
  if (!doc.is_object()) return s;
  for (const auto& t : field(doc, "tabs")) {
    if (t.is_object()) s.tabs.push_back({text(t, "id"), text(t, "sql")});
  }
  if (field(doc, "current").is_string()) s.current = field(doc, "current").get<std::string>();
  for (const auto& q : field(doc, "saved")) {
    if (q.is_object()) s.saved.push_back({text(q, "name"), text(q, "sql"), q.value("savedAt", std::int64_t{0})});
  }
  if (field(doc, "object").is_string()) s.object = field(doc, "object").get<std::string>();
  const json& settings = field(doc, "settings");
  if (settings.is_object()) {
    s.settings.maxRows = std::clamp(settings.value("maxRows", s.settings.maxRows), 0, kMaxRowsLimit);
    s.settings.timeoutMs =
        std::clamp(settings.value("timeoutMs", s.settings.timeoutMs), 1, kMaxTimeoutMs);
    if (field(settings, "foreignKeys").is_boolean()) s.settings.foreignKeys = settings["foreignKeys"];
  }
  return s;
}

json settingsJson(const ConsoleSettings& s) {
  return {{"maxRows", s.maxRows}, {"timeoutMs", s.timeoutMs}, {"foreignKeys", s.foreignKeys}};
}

bool ConsoleStore::write(const std::string& connection, const State& s) {
  json tabs = json::array(), saved = json::array();
  for (const auto& t : s.tabs) tabs.push_back({{"id", t.id}, {"sql", t.sql}});
  for (const auto& q : s.saved) saved.push_back({{"name", q.name}, {"sql", q.sql}, {"savedAt", q.savedAtMs}});
  json doc = {{"tabs", tabs},
              {"current", s.current ? json(*s.current) : json(nullptr)},
              {"saved", saved},
              {"settings", settingsJson(s.settings)}};
  if (s.object) doc["object"] = *s.object;
  return makeDataDir(folder_) && writeFileAtomically(fileOf(connection), dump(doc, 1) + "\n");
}

std::string ConsoleStore::stateJson(const std::string& connection) {
  std::lock_guard lock(mutex_);
  const State& s = load(connection);
  json tabs = json::array(), saved = json::array();
  for (const auto& t : s.tabs) tabs.push_back({{"id", t.id}, {"sql", t.sql}});
  for (const auto& q : s.saved) saved.push_back({{"name", q.name}, {"sql", q.sql}, {"savedAt", q.savedAtMs}});
  json state = {{"tabs", tabs},
                {"current", s.current ? json(*s.current) : json(nullptr)},
                {"saved", saved},
                {"settings", settingsJson(s.settings)}};
  if (s.object) state["object"] = *s.object;
  return dump(state);
}

void ConsoleStore::putView(const std::string& connection, const json& body) {
  const json& object = field(body, "object");
  if (!body.is_object() || !object.is_string() || object.get<std::string>().empty() ||
      object.get<std::string>().size() > kMaxObjectName) {
    throw ApiError(400, "expected {\"object\": \"the name of a table or view\"}");
  }
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  if (s.object == object.get<std::string>()) return;
  s.object = object.get<std::string>();
  if (!write(connection, s)) throw ApiError(500, "the table shown could not be saved");
}

void ConsoleStore::putTabs(const std::string& connection, const json& body) {
  const json& list = field(body, "tabs");
  if (!body.is_object() || !list.is_array()) throw ApiError(400, "expected {\"tabs\": [...]}");
  if (list.size() > kMaxTabs) throw ApiError(400, "at most " + std::to_string(kMaxTabs) + " tabs");
  std::vector<State::Tab> tabs;
  for (const auto& t : list) {
    if (!t.is_object() || !field(t, "id").is_string() || !field(t, "sql").is_string() ||
        field(t, "id").get<std::string>().empty()) {
      throw ApiError(400, "a tab is {\"id\": \"...\", \"sql\": \"...\"}");
    }
    tabs.push_back({t["id"].get<std::string>(), t["sql"].get<std::string>()});
  }
  const json& current = field(body, "current");
  if (!current.is_null() && !current.is_string()) throw ApiError(400, "current must be a tab id");
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  s.tabs = std::move(tabs);
  s.current = current.is_string() ? std::optional(current.get<std::string>()) : std::nullopt;
  if (!write(connection, s)) throw ApiError(500, "the console tabs could not be saved");
}

ConsoleSettings ConsoleStore::putSettings(const std::string& connection, const json& body) {
  if (!body.is_object()) throw ApiError(400, "expected {\"maxRows\": N, \"timeoutMs\": N}");
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  ConsoleSettings next = s.settings;
  if (body.contains("maxRows")) next.maxRows = intIn(body["maxRows"], "maxRows", 0, kMaxRowsLimit);
  if (body.contains("timeoutMs")) {
    next.timeoutMs = intIn(body["timeoutMs"], "timeoutMs", 1, kMaxTimeoutMs);
  }
  if (body.contains("foreignKeys")) {
    if (!body["foreignKeys"].is_boolean()) throw ApiError(400, "foreignKeys must be true or false");
    next.foreignKeys = body["foreignKeys"];
  }
  s.settings = next;
  if (!write(connection, s)) throw ApiError(500, "the console settings could not be saved");
  return next;
}

ConsoleSettings ConsoleStore::settings(const std::string& connection) {
  std::lock_guard lock(mutex_);
  return load(connection).settings;
}

void ConsoleStore::record(const std::string& connection, HistoryEntry entry) {
  entry.sql.resize(textPreviewLength(entry.sql));
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  const std::string line = dump(historyEntryJson(entry)) + "\n";
  s.history.push_back(std::move(entry));
  if (s.history.size() > kMaxHistory) {
    s.history.erase(s.history.begin(), s.history.end() - kMaxHistory);
  }
  if (s.historyLines + 1 > 2 * kMaxHistory) {
    rewriteHistory(connection, s);
  } else if (appendLine(historyFileOf(connection), line)) {
    ++s.historyLines;
  }
}

// The history is one JSON object per line, appended per run, so a run costs one short write
// whatever the history holds; the file is rewritten (atomically) with the latest kMaxHistory
// entries once it holds twice as many, or when its last line was cut short.
void ConsoleStore::loadHistory(const std::string& connection, State& s) {
  const auto content = readWholeFile(historyFileOf(connection));
  if (!content) return;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    const bool whole = end != std::string::npos;
    if (!whole) end = content->size();
    const json h = json::parse(std::string_view(*content).substr(start, end - start), nullptr, false);
    start = end + 1;
    ++s.historyLines;
    if (!whole || !h.is_object()) continue;
    HistoryEntry e;
    e.sql = text(h, "sql");
    e.atMs = h.value("at", std::int64_t{0});
    e.elapsedMs = h.value("elapsedMs", 0.0);
    e.statements = h.value("statements", 0);
    e.rows = h.value("rows", std::int64_t{0});
    e.changes = h.value("changes", std::int64_t{0});
    if (field(h, "error").is_string()) e.error = field(h, "error").get<std::string>();
    s.history.push_back(std::move(e));
  }
  if (s.history.size() > kMaxHistory) {
    s.history.erase(s.history.begin(), s.history.end() - kMaxHistory);
  }
  // A line cut short by a crash would run into the next one appended.
  if (!content->empty() && content->back() != '\n') rewriteHistory(connection, s);
}

bool ConsoleStore::rewriteHistory(const std::string& connection, State& s) {
  std::string text;
  for (const auto& e : s.history) text += dump(historyEntryJson(e)) + "\n";
  if (!makeDataDir(folder_) || !writeFileAtomically(historyFileOf(connection), text)) return false;
  s.historyLines = s.history.size();
  return true;
}

bool ConsoleStore::appendLine(const std::string& path, const std::string& line) {
  if (!makeDataDir(folder_)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == line.size();
}

std::string ConsoleStore::historyJson(const std::string& connection, const std::string& search,
                                      int limit) {
  std::lock_guard lock(mutex_);
  const State& s = load(connection);
  json entries = json::array();
  for (auto it = s.history.rbegin(); it != s.history.rend() && static_cast<int>(entries.size()) < limit; ++it) {
    if (search.empty() || containsIgnoringCase(it->sql, search)) entries.push_back(historyEntryJson(*it));
  }
  return dump({{"entries", entries}});
}

void ConsoleStore::saveQuery(const std::string& connection, const json& body) {
  if (!body.is_object() || !field(body, "name").is_string() || !field(body, "sql").is_string()) {
    throw ApiError(400, "expected {\"name\": \"...\", \"sql\": \"...\"}");
  }
  const std::string name = body["name"];
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw ApiError(400, "a saved query needs a name");
  }
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  auto it = std::find_if(s.saved.begin(), s.saved.end(), [&](auto& q) { return q.name == name; });
  if (it == s.saved.end()) {
    if (s.saved.size() >= kMaxSaved) throw ApiError(400, "too many saved queries");
    it = s.saved.insert(std::upper_bound(s.saved.begin(), s.saved.end(), name,
                                         [](const std::string& n, auto& q) { return n < q.name; }),
                        State::Saved{name, {}, 0});
  }
  it->sql = body["sql"];
  it->savedAtMs = nowMs();
  if (!write(connection, s)) throw ApiError(500, "the query could not be saved");
}

bool ConsoleStore::deleteSaved(const std::string& connection, const std::string& name) {
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  const auto it =
      std::find_if(s.saved.begin(), s.saved.end(), [&](auto& q) { return q.name == name; });
  if (it == s.saved.end()) return false;
  s.saved.erase(it);
  if (!write(connection, s)) throw ApiError(500, "the saved queries could not be written");
  return true;
}

std::string ConsoleStore::undoJson(const std::string& connection) {
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  if (!s.undo) {
    const auto content = readWholeFile(undoFileOf(connection));
    const json doc = content ? json::parse(*content, nullptr, false) : json();
    const bool ours = doc.is_object() && field(doc, "session") == session_ &&
                      field(doc, "entries").is_array();
    s.undo = ours ? doc["entries"] : json::array();
  }
  return dump({{"entries", *s.undo}});
}

void ConsoleStore::putUndo(const std::string& connection, const json& body) {
  const json& entries = field(body, "entries");
  if (!body.is_object() || !entries.is_array()) throw ApiError(400, "expected {\"entries\": [...]}");
  if (entries.size() > kMaxUndo) {
    throw ApiError(400, "at most " + std::to_string(kMaxUndo) + " undo entries");
  }
  if (!std::all_of(entries.begin(), entries.end(), [](const json& e) { return e.is_object(); })) {
    throw ApiError(400, "an undo entry is an object");
  }
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  const json doc = {{"session", session_}, {"entries", entries}};
  if (!makeDataDir(folder_) || !writeFileAtomically(undoFileOf(connection), dump(doc) + "\n")) {
    throw ApiError(500, "the undo history could not be saved");
  }
  s.undo = entries;
}

void ConsoleStore::forget(const std::string& connection) {
  std::lock_guard lock(mutex_);
  states_.erase(connection);
  ::unlink(fileOf(connection).c_str());
  ::unlink(historyFileOf(connection).c_str());
  ::unlink(undoFileOf(connection).c_str());
}

}  // namespace plovex
