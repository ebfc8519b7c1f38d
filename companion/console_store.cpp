/*
 * Keeps the console's state for each connection: tabs, saved queries, settings and the object
 * shown in one JSON file, the run history in a file of lines, and the undo entries in a third
 * file. The public methods take mutex_ and get the connection's State from load(), which reads the
 * files on first use and caches the result in states_. Changes to the first file are made on a
 * copy of Kept and go through keep(), which writes before it updates memory; history and undo have
 * their own write paths. Files that cannot be understood go through setAside(), which records a
 * notice for the user.
 */
#include "companion/console_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "companion/api_error.h"
#include "companion/cells.h"
#include "companion/data_folder.h"

namespace plovex {

using nlohmann::json;

// What the file of tabs, saved queries and settings holds.
struct ConsoleStore::Kept {
  // The id is chosen by the client. putTabs() refuses an empty one but does not compare ids with
  // each other.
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
  // A tab id as the client sent it; it is not checked against tabs.
  std::optional<std::string> current;
  std::vector<Saved> saved;  // by name
  ConsoleSettings settings;
  std::optional<std::string> object;  // the table or view the page showed last
};

// What is cached for one connection. load() creates it, and it is used with mutex_ held, or in the
// constructor before other threads can reach the store.
struct ConsoleStore::State {
  Kept kept;
  std::vector<HistoryEntry> history;  // oldest first, the latest kMaxHistory
  size_t historyLines = 0;            // lines in the history file, kept ones and older
  std::optional<json> undo;           // the undo entries, once read
  // Why no change may be written: a file that could not be read nor set aside stays untouched.
  std::string refusal;
};

namespace {

// Invalid UTF-8, for example in the SQL of a tab, is replaced, since dump() would otherwise throw.
// With indent -1 the text has no line breaks, as those inside strings are escaped; the history's
// one entry per line rests on that.
std::string dump(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The strict comparison means a name that is nothing but the suffix does not match, so the stem
  // in front of it is never empty.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A missing key reads as null, and so does any key of a value that is not an object, so callers
// may look up fields before they test is_object(). The result can point into body, which has to
// outlive it.
const json& field(const json& body, const char* key) {
  static const json kNull;
  const auto it = body.find(key);
  return it == body.end() ? kNull : *it;
}

// The ranges the query endpoint accepts.
constexpr int kMaxRowsLimit = 100000;
constexpr int kMaxTimeoutMs = 3600000;

int intIn(const json& value, const char* name, int lo, int hi) {
  // Only JSON integers pass: 10.0 and "10" are refused, and so are values outside lo to hi,
  // instead of being clamped as parseKept() does for stored settings.
  if (!value.is_number_integer() || value < lo || value > hi) {
    throw ApiError(400, std::string(name) + " must be an integer from " + std::to_string(lo) +
                            " to " + std::to_string(hi));
  }
  return value.get<int>();
}

// The one form of a run, used for the lines of the history file and for the reply of
// historyJson(). A key changed here must change in historyEntryFrom() too, or stored runs no
// longer load.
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
                                // The parameters are unsigned char because std::tolower is
                                // undefined for negative values, which bytes of non-ASCII text
                                // have where char is signed.
                                return std::tolower(a) == std::tolower(b);
                              });
  return it != haystack.end();
}

// Connection ids are ours (the caller found them in the connection list); this only keeps a
// file name from ever leaving the folder.
bool safeFileStem(const std::string& id) {
  // Neither a dot nor a slash is allowed, so "../x" fails, and a stem cannot be mistaken for one
  // with a longer suffix such as "a.undo".
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace

std::string windowSession() {
  // Worked out once, at the first call, and the same for the life of the process. A session given
  // in the environment can outlive a restart of the server, and with it the undo entries. Without
  // one the process id and a random number make a new session each time, so load() drops the
  // entries of earlier runs.
  static const std::string session = [] {
    const char* given = std::getenv("PLOVEX_WINDOW_SESSION");
    if (given && *given) return std::string(given);
    std::random_device random;
    return "server-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  }();
  return session;
}

ConsoleStore::ConsoleStore(std::string dataDir, std::string session)
    : folder_(std::move(dataDir) + "/consoles"), session_(std::move(session)) {
  // Leftovers go first, then checkKeptFiles() looks at what remains. No lock is needed, because
  // nobody else has the object yet.
  removeLeftoverTemporaries(folder_, [](std::string_view name) {
    return endsWith(name, ".json") || endsWith(name, ".jsonl");
  });
  checkKeptFiles();
}

std::string ConsoleStore::fileOf(const std::string& connection) const {
  // The stem is checked before it becomes part of a path, here and in the two methods below, so a
  // bad id ends in a 400 and touches no file.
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

std::string ConsoleStore::parseKept(const std::string& content, Kept& out) {
  const json doc = json::parse(content, nullptr, false);
  if (doc.is_discarded()) return kNotValidJson;
  if (!doc.is_object()) return "it is not a JSON object";
  // Everything is read into k and moved to out only at the end, so a file that fails halfway
  // leaves out unchanged. An empty return value means success; any other is the reason for the
  // notice.
  Kept k;
  const json& tabs = field(doc, "tabs");
  if (!tabs.is_null() && !tabs.is_array()) return "its tabs are not a list";
  for (const auto& t : tabs) {
    if (!t.is_object() || !field(t, "id").is_string() || !field(t, "sql").is_string()) {
      return "a tab is not {\"id\": \"...\", \"sql\": \"...\"}";
    }
    // Reading with [] relies on the check above: on a const json it must not be used for a missing
    // key.
    k.tabs.push_back({t["id"].get<std::string>(), t["sql"].get<std::string>()});
  }
  const json& current = field(doc, "current");
  if (!current.is_null() && !current.is_string()) return "its current tab is not a tab id";
  if (current.is_string()) k.current = current.get<std::string>();
  const json& saved = field(doc, "saved");
  if (!saved.is_null() && !saved.is_array()) return "its saved queries are not a list";
  for (const auto& q : saved) {
    if (!q.is_object() || !field(q, "name").is_string() || !field(q, "sql").is_string() ||
        !(field(q, "savedAt").is_null() || field(q, "savedAt").is_number_integer())) {
      return "a saved query is not {\"name\": \"...\", \"sql\": \"...\", \"savedAt\": N}";
    }
    k.saved.push_back({q["name"].get<std::string>(), q["sql"].get<std::string>(),
                       q.value("savedAt", std::int64_t{0})});
  }
  // The file may have been edited by hand, and saveQuery() finds the place for a new name by
  // binary search, which needs this order.
  std::sort(k.saved.begin(), k.saved.end(), [](auto& a, auto& b) { return a.name < b.name; });
  const json& object = field(doc, "object");
  if (!object.is_null() && !object.is_string()) return "the table it showed is not a name";
  if (object.is_string()) k.object = object.get<std::string>();
  const json& settings = field(doc, "settings");
  if (!settings.is_null() && !settings.is_object()) return "its settings are not an object";
  // Stored numbers outside the range are pulled to its nearest end and do not make the file
  // unusable: maxRows 500000 becomes 100000 and timeoutMs 0 becomes 1. A missing setting keeps its
  // default.
  for (auto [name, value, lo, hi] : {std::tuple{"maxRows", &k.settings.maxRows, 0, kMaxRowsLimit},
                                     std::tuple{"timeoutMs", &k.settings.timeoutMs, 1, kMaxTimeoutMs}}) {
    const json& v = field(settings, name);
    if (v.is_null()) continue;
    if (!v.is_number_integer()) return std::string("its setting ") + name + " is not an integer";
    *value = static_cast<int>(std::clamp(v.get<std::int64_t>(), std::int64_t{lo}, std::int64_t{hi}));
  }
  const json& foreignKeys = field(settings, "foreignKeys");
  if (!foreignKeys.is_null() && !foreignKeys.is_boolean()) return "its setting foreignKeys is not true or false";
  if (foreignKeys.is_boolean()) k.settings.foreignKeys = foreignKeys.get<bool>();
  out = std::move(k);
  return {};
}

// Gives both the text of the kept file and the answer of stateJson(), so a new field shows up in
// both. parseKept() must read it as well, or it is lost at the next start.
json ConsoleStore::keptJson(const Kept& k) {
  json tabs = json::array(), saved = json::array();
  for (const auto& t : k.tabs) tabs.push_back({{"id", t.id}, {"sql", t.sql}});
  for (const auto& q : k.saved) saved.push_back({{"name", q.name}, {"sql", q.sql}, {"savedAt", q.savedAtMs}});
  json doc = {{"tabs", tabs},
              {"current", k.current ? json(*k.current) : json(nullptr)},
              {"saved", saved},
              {"settings", settingsJson(k.settings)}};
  if (k.object) doc["object"] = *k.object;
  return doc;
}

json settingsJson(const ConsoleSettings& s) {
  return {{"maxRows", s.maxRows}, {"timeoutMs", s.timeoutMs}, {"foreignKeys", s.foreignKeys}};
}

std::string SetAsideFile::message(const std::string& database) const {
  const std::string what = "The " + held + " of " + database + " could not be read (" + why + ")";
  // An empty keptAs means the rename failed and the file is still in its place; only then is error
  // filled in.
  if (keptAs.empty()) {
    return what + " nor set aside (" + error + "); changes to it are not saved until " + file +
           " is moved away or mended.";
  }
  return what + ". The file was kept as " + keptAs + " and a new one started.";
}

// Moves an unusable file out of the way and notes it for notices(). Returns false when the file
// could not be moved; callers that guard the file with refusal then fill it in.
bool ConsoleStore::setAside(const std::string& connection, const std::string& path,
                            const std::string& held, const std::string& why) {
  SetAsideFile n{connection, held, why, path, {}, {}};
  if (const auto aside = setFileAside(path)) {
    n.keptAs = *aside;
  } else {
    // Read straight after the failed setFileAside, before another call can change errno.
    n.error = std::strerror(errno);
  }
  std::fprintf(stderr, "plovex-server: %s\n", n.message("connection " + connection).c_str());
  notices_.push_back(n);
  return !n.keptAs.empty();
}

// At start, before any request: every kept file the server could not use is set aside now, so
// the start page can say so.
void ConsoleStore::checkKeptFiles() {
  // The names are collected before the first load(), because loading can rename and rewrite files
  // in this folder, and whether a running readdir shows such changes is not defined.
  std::vector<std::string> names;
  {
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder_.c_str()));
    // Without a folder nothing has been kept yet.
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);
  }
  // readdir gives no fixed order; sorting makes the order of the notices the same at each start.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The longest suffixes come first, since "a.undo.json" also ends with ".json". The first match
    // decides, and load() then reads all three files of the connection; a second file of the same
    // connection finds the cached state.
    for (const char* suffix : {".history.jsonl", ".undo.json", ".json"}) {
      if (!endsWith(name, suffix)) continue;
      const std::string connection = name.substr(0, name.size() - std::strlen(suffix));
      if (safeFileStem(connection)) load(connection);
      break;
    }
  }
  states_.clear();  // read again when asked for; the history could be large
}

ConsoleStore::State& ConsoleStore::load(const std::string& connection) {
  auto& slot = states_[connection];
  // Files are read once per connection. The reference returned stays good until forget() or
  // checkKeptFiles() drops the entry, so it must not be kept beyond the lock.
  if (slot) return *slot;
  slot = std::make_shared<State>();
  State& s = *slot;
  const std::string file = fileOf(connection);
  const auto content = readWholeFile(file);
  const char* held = "console tabs, saved queries and settings";
  if (content) {
    if (const std::string why = parseKept(*content, s.kept); !why.empty()) {
      s.kept = Kept{};
      if (!setAside(connection, file, held, why)) {
        s.refusal = "the console's kept file " + file + " could not be read; move it away or mend it";
      }
    }
  } else if (errno != ENOENT) {
    const std::string why = std::strerror(errno);
    if (!setAside(connection, file, held, why)) {
      s.refusal = "the console's kept file " + file + " could not be read (" + why + ")";
    }
  }
  loadHistory(connection, s);
  const std::string undoFile = undoFileOf(connection);
  if (const auto undo = readWholeFile(undoFile)) {
    const json doc = json::parse(*undo, nullptr, false);
    // The tests run from left to right, so entries is looked at as a list only after it proved to
    // be one.
    const bool usable = doc.is_object() && field(doc, "session").is_string() &&
                        field(doc, "entries").is_array() &&
                        std::all_of(doc["entries"].begin(), doc["entries"].end(),
                                    [](const json& e) { return e.is_object(); });
    if (!usable) {
      setAside(connection, undoFile, "undo history",
               doc.is_discarded() ? kNotValidJson : "it is not {session, entries}");
    }
    // Entries of another session are not offered. Their file stays as it is until putUndo()
    // replaces it or forget() deletes it.
    s.undo = usable && doc["session"] == session_ ? doc["entries"] : json::array();
  }
  return s;
}

// Takes the changed copy by value and makes it the state only after the file is written, so a
// failed save leaves memory and disk in agreement. what opens the error message, as in "the
// console tabs could not be saved: ...". Called with mutex_ held.
void ConsoleStore::keep(const std::string& connection, State& s, Kept next, const char* what) {
  if (!s.refusal.empty()) throw ApiError(500, std::string(what) + " could not be saved: " + s.refusal);
  if (!makeDataDir(folder_) ||
      !writeFileAtomically(fileOf(connection), dump(keptJson(next), 1) + "\n")) {
    // Saved first, because the calls that follow may change errno.
    const int error = errno;
    if (isNoSpace(error)) throw diskFullError();
    throw ApiError(500, std::string(what) + " could not be saved: " + std::strerror(error));
  }
  s.kept = std::move(next);
}

std::string ConsoleStore::stateJson(const std::string& connection) {
  std::lock_guard lock(mutex_);
  return dump(keptJson(load(connection).kept));
}

void ConsoleStore::putView(const std::string& connection, const json& body) {
  // Safe to call on a body that is no object: field() then gives null, and the test below refuses
  // it.
  const json& object = field(body, "object");
  if (!body.is_object() || !object.is_string() || object.get<std::string>().empty() ||
      object.get<std::string>().size() > kMaxObjectName) {
    throw ApiError(400, "expected {\"object\": \"the name of a table or view\"}");
  }
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  // Showing the same object again costs no write to disk.
  if (s.kept.object == object.get<std::string>()) return;
  Kept next = s.kept;
  next.object = object.get<std::string>();
  keep(connection, s, std::move(next), "the table shown");
}

void ConsoleStore::putTabs(const std::string& connection, const json& body) {
  const json& list = field(body, "tabs");
  if (!body.is_object() || !list.is_array()) throw ApiError(400, "expected {\"tabs\": [...]}");
  if (list.size() > kMaxTabs) throw ApiError(400, "at most " + std::to_string(kMaxTabs) + " tabs");
  // The whole list is checked and built before the lock is taken, so one bad tab refuses the
  // request and changes nothing.
  std::vector<Kept::Tab> tabs;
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
  Kept next = s.kept;
  next.tabs = std::move(tabs);
  // Tabs and current are replaced together: a body without current clears the stored one.
  next.current = current.is_string() ? std::optional(current.get<std::string>()) : std::nullopt;
  keep(connection, s, std::move(next), "the console tabs");
}

ConsoleSettings ConsoleStore::putSettings(const std::string& connection, const json& body) {
  if (!body.is_object()) throw ApiError(400, "expected {\"maxRows\": N, \"timeoutMs\": N}");
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  // Only the keys present in the body change. intIn() may throw after an earlier key was applied,
  // but that touched the copy alone.
  Kept next = s.kept;
  if (body.contains("maxRows")) next.settings.maxRows = intIn(body["maxRows"], "maxRows", 0, kMaxRowsLimit);
  if (body.contains("timeoutMs")) {
    next.settings.timeoutMs = intIn(body["timeoutMs"], "timeoutMs", 1, kMaxTimeoutMs);
  }
  if (body.contains("foreignKeys")) {
    if (!body["foreignKeys"].is_boolean()) throw ApiError(400, "foreignKeys must be true or false");
    next.settings.foreignKeys = body["foreignKeys"];
  }
  keep(connection, s, std::move(next), "the console settings");
  return s.kept.settings;
}

ConsoleSettings ConsoleStore::settings(const std::string& connection) {
  std::lock_guard lock(mutex_);
  return load(connection).kept.settings;
}

std::optional<std::string> ConsoleStore::record(const std::string& connection, HistoryEntry entry) {
  // Only the start of a very long SQL text is kept, at most kTextPreviewBytes and cut between
  // characters, so one run cannot swell the history.
  entry.sql.resize(textPreviewLength(entry.sql));
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  const std::string line = dump(historyEntryJson(entry)) + "\n";
  // Added before the write because rewriteHistory() writes from s.history. If the write fails, the
  // entry is taken out again below.
  s.history.push_back(std::move(entry));
  int error = 0;
  // The file may grow to twice the limit before it is rewritten. If N is kMaxHistory, a file of 2N
  // lines shrinks to N at the next run, and the N runs after that are plain appends.
  if (s.historyLines + 1 > 2 * kMaxHistory) {
    error = rewriteHistory(connection, s);
  } else if (error = appendLine(historyFileOf(connection), line); !error) {
    ++s.historyLines;
  }
  if (error) {
    // The run itself has already taken place, so the failure comes back as a text to show and is
    // not thrown.
    s.history.pop_back();
    return std::string("this run is not in the history: ") +
           (isNoSpace(error) ? kDiskFullMessage : std::strerror(error));
  }
  // Memory is cut to the limit after each run, whereas the file is allowed to hold older lines.
  if (s.history.size() > kMaxHistory) {
    s.history.erase(s.history.begin(), s.history.end() - kMaxHistory);
  }
  return std::nullopt;
}

namespace {

// A history line as the history keeps it, or nullopt when it is not one.
std::optional<HistoryEntry> historyEntryFrom(const json& h) {
  if (!h.is_object() || !field(h, "sql").is_string()) return std::nullopt;
  for (const char* name : {"at", "statements", "rows", "changes"}) {
    if (!field(h, name).is_null() && !field(h, name).is_number_integer()) return std::nullopt;
  }
  if (!field(h, "elapsedMs").is_null() && !field(h, "elapsedMs").is_number()) return std::nullopt;
  if (!field(h, "error").is_null() && !field(h, "error").is_string()) return std::nullopt;
  HistoryEntry e;
  e.sql = h["sql"].get<std::string>();
  // Numbers missing from a line become 0, so only the SQL is required for a line to count as a
  // run.
  e.atMs = h.value("at", std::int64_t{0});
  e.elapsedMs = h.value("elapsedMs", 0.0);
  e.statements = static_cast<int>(h.value("statements", std::int64_t{0}));
  e.rows = h.value("rows", std::int64_t{0});
  e.changes = h.value("changes", std::int64_t{0});
  if (field(h, "error").is_string()) e.error = h["error"].get<std::string>();
  return e;
}

}  // namespace

// The history is one JSON object per line, appended per run, so a run costs one short write
// whatever the history holds; the file is rewritten (atomically) with the latest kMaxHistory
// entries once it holds twice as many, or when its last line was cut short. A whole line that is
// not an entry is no crash's doing: the file is set aside and rewritten with the entries it holds.
void ConsoleStore::loadHistory(const std::string& connection, State& s) {
  const std::string file = historyFileOf(connection);
  const auto content = readWholeFile(file);
  if (!content) return;
  size_t start = 0, unusable = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    const bool whole = end != std::string::npos;
    if (!whole) end = content->size();
    const json h = json::parse(std::string_view(*content).substr(start, end - start), nullptr, false);
    // For a last line without a line break this is one past the end of the content, which ends the
    // loop.
    start = end + 1;
    ++s.historyLines;
    // A line cut short is counted but neither kept nor called unusable. From two whole lines and a
    // fragment come historyLines 3 and two entries; the rewrite at the end brings the count back
    // to 2.
    if (!whole) continue;
    if (auto e = historyEntryFrom(h)) {
      s.history.push_back(std::move(*e));
    } else {
      ++unusable;
    }
  }
  // The file may hold up to twice the limit, so the oldest entries are dropped from memory.
  if (s.history.size() > kMaxHistory) {
    s.history.erase(s.history.begin(), s.history.end() - kMaxHistory);
  }
  if (unusable) {
    const std::string why = std::to_string(unusable) + (unusable == 1 ? " line is" : " lines are") +
                            " not a run";
    if (!setAside(connection, file, "console history", why)) {
      s.refusal = "the console's history " + file + " could not be read; move it away or mend it";
      // Returns without rewriting, since the file is still in place and a rewrite would destroy
      // it.
      return;
    }
    // The old file has been renamed by now, so this starts a new one with the entries that could
    // be read.
    rewriteHistory(connection, s);
    return;
  }
  // A line cut short by a crash would run into the next one appended.
  if (!content->empty() && content->back() != '\n') rewriteHistory(connection, s);
}

int ConsoleStore::rewriteHistory(const std::string& connection, State& s) {
  std::string text;
  const size_t from = s.history.size() > kMaxHistory ? s.history.size() - kMaxHistory : 0;
  for (size_t i = from; i < s.history.size(); ++i) text += dump(historyEntryJson(s.history[i])) + "\n";
  if (!makeDataDir(folder_) || !writeFileAtomically(historyFileOf(connection), text)) return errno;
  // Set only after a successful write, so after a failure the count still fits the old file.
  s.historyLines = s.history.size() - from;
  return 0;
}

// Adds one line, which must already end in a line break, and returns 0 or an errno value. It runs
// under mutex_, so within this process no other append comes between the write and the cut below.
int ConsoleStore::appendLine(const std::string& path, const std::string& line) {
  if (!makeDataDir(folder_)) return errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno; EIO stands in for it, so that the loop ends and
      // the caller sees a failure.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A part of a line would run into the next run's: cut it off again.
  if (error && done > 0) {
    struct stat st {};
    // Goes back to the length before this call: with 1000 bytes in the file and 40 of 100 written,
    // the size is 1040 and is cut to 1000. The size test keeps the new length from going below
    // zero.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
      if (::ftruncate(fd, st.st_size - static_cast<off_t>(done)) != 0) {
        // What is left is a line cut short, which loading skips.
      }
    }
  }
  ::close(fd);
  // The error of the write is returned, whatever became of the cut.
  return error;
}
std::string ConsoleStore::historyJson(const std::string& connection, const std::string& search,
                                      int limit) {
  std::lock_guard lock(mutex_);
  const State& s = load(connection);
  json entries = json::array();
  // Walks from the newest run to the oldest. The limit counts matches, not the entries looked at,
  // so a rare search word may go through the whole history.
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
  // A name of white space alone is refused. Any other is kept exactly as given, so " a" and "a"
  // are two queries.
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw ApiError(400, "a saved query needs a name");
  }
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  Kept next = s.kept;
  auto it = std::find_if(next.saved.begin(), next.saved.end(), [&](auto& q) { return q.name == name; });
  if (it == next.saved.end()) {
    // The limit holds for new names only; with a full list an existing query can still be
    // overwritten.
    if (next.saved.size() >= kMaxSaved) throw ApiError(400, "too many saved queries");
    // Inserted in its sorted place, so "b" lands between "a" and "c". insert() returns the new
    // element, which the lines below fill in just as they do for an existing one.
    it = next.saved.insert(std::upper_bound(next.saved.begin(), next.saved.end(), name,
                                            [](const std::string& n, auto& q) { return n < q.name; }),
                           Kept::Saved{name, {}, 0});
  }
  it->sql = body["sql"];
  it->savedAtMs = nowMs();
  keep(connection, s, std::move(next), "the query");
}

bool ConsoleStore::deleteSaved(const std::string& connection, const std::string& name) {
  std::lock_guard lock(mutex_);
  State& s = load(connection);
  Kept next = s.kept;
  const auto it =
      std::find_if(next.saved.begin(), next.saved.end(), [&](auto& q) { return q.name == name; });
  // An unknown name returns false and writes nothing.
  if (it == next.saved.end()) return false;
  next.saved.erase(it);
  keep(connection, s, std::move(next), "the deletion of the query");
  return true;
}

std::string ConsoleStore::undoJson(const std::string& connection) {
  std::lock_guard lock(mutex_);
  const State& s = load(connection);
  return dump({{"entries", s.undo ? *s.undo : json::array()}});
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
  // Stored with this session's name, which load() compares before it offers the entries again.
  const json doc = {{"session", session_}, {"entries", entries}};
  if (!makeDataDir(folder_) || !writeFileAtomically(undoFileOf(connection), dump(doc) + "\n")) {
    const int error = errno;
    if (isNoSpace(error)) throw diskFullError();
    throw ApiError(500, std::string("the undo history could not be saved: ") + std::strerror(error));
  }
  // Memory follows only after the file was written, as in keep().
  s.undo = entries;
}

void ConsoleStore::forget(const std::string& connection) {
  // The lock covers the cached state and the files together, so no other request can load or save
  // in between. Files that do not exist are no error, and a later load() starts from the defaults.
  std::lock_guard lock(mutex_);
  states_.erase(connection);
  ::unlink(fileOf(connection).c_str());
  ::unlink(historyFileOf(connection).c_str());
  ::unlink(undoFileOf(connection).c_str());
}

// Returns a copy, so the caller can use it without the lock. Notices are collected for as long as
// the store lives; forget() does not remove them.
std::vector<SetAsideFile> ConsoleStore::notices() {
  std::lock_guard lock(mutex_);
  return notices_;
}

}  // namespace plovex
