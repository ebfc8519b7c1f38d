#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plovex {

// The console's limits for one connection, and whether SQLite enforces its foreign keys (every
// connection the server leases for the file, grid and console alike); the defaults are what the
// console always used, and foreign keys on.
struct ConsoleSettings {
  int maxRows = 1000;
  int timeoutMs = 30000;
  bool foreignKeys = true;
};

// The settings as the API and the console's file carry them.
nlohmann::json settingsJson(const ConsoleSettings& settings);

// The window session this server serves: PLOVEX_WINDOW_SESSION, which the app gives every server
// it starts, else one made for this server process (a server the tool started).
std::string windowSession();

// One run of the console as the history keeps it.
struct HistoryEntry {
  std::string sql;
  std::int64_t atMs = 0;  // when it started, ms since the epoch
  double elapsedMs = 0;
  int statements = 0;            // statements that completed
  std::int64_t rows = 0;         // rows they returned
  std::int64_t changes = 0;      // rows they wrote
  std::optional<std::string> error;
};

// A kept console file that could not be used, and what became of it.
struct SetAsideFile {
  std::string connection;
  std::string held;    // what the file kept: "console history"
  std::string why;     // what is wrong with it
  std::string file;
  std::string keptAs;  // where it was moved; empty when it could not be
  std::string error;   // why it could not be moved

  // In the user's words; database names the connection's file.
  std::string message(const std::string& database) const;
};

// What the console keeps per connection across reloads, restarts and quitting: its tabs and their
// SQL, the history of runs, named saved queries and its settings, in <data>/consoles/: per
// connection one JSON file of tabs, saved queries and settings, rewritten atomically on every
// change, and one history file that each run appends a line to. The functions that take a
// request body validate it and throw ApiError(400) when it is malformed; when the file cannot be
// written they throw ApiError (507 when the disk is full, else 500) and keep nothing of the change.
// A kept file the server cannot use (not JSON, cut short, a field of the wrong type) is renamed to
// NAME.unreadable-DATE, said in the server's output and in notices(), and started afresh; one
// that cannot be renamed is never overwritten (its changes are refused).
class ConsoleStore {
 public:
  // session: the window session the grid's undo history belongs to (windowSession()). Removes
  // the temporary files of saves a killed server left, and sets unusable files aside; one store
  // per data folder, created under the folder's lock.
  explicit ConsoleStore(std::string dataDir, std::string session = windowSession());

  // {"tabs":[{"id","sql"}],"current":ID|null,"saved":[{"name","sql","savedAt"}],
  //  "settings":{"maxRows","timeoutMs"},"object"?:NAME}
  std::string stateJson(const std::string& connection);
  // Body {"tabs":[{"id","sql"}],"current"?:ID}: replaces the tabs.
  void putTabs(const std::string& connection, const nlohmann::json& body);
  // Body {"object": NAME}: the table or view the page shows, to show again when the file is
  // opened next (stateJson's "object", left out until one was put).
  void putView(const std::string& connection, const nlohmann::json& body);
  // Body {"maxRows"?,"timeoutMs"?,"foreignKeys"?}, the numbers in the ranges the query endpoint
  // takes.
  ConsoleSettings putSettings(const std::string& connection, const nlohmann::json& body);
  ConsoleSettings settings(const std::string& connection);

  // Adds a run; the history keeps the latest kMaxHistory, each SQL cut to its first 64 KiB. A
  // failed write is not an error of the run: the run is left out of the history and the reason
  // returned, for the run's answer.
  std::optional<std::string> record(const std::string& connection, HistoryEntry entry);
  // {"entries":[...]}, newest first; `search` matches the SQL case-insensitively (ASCII).
  std::string historyJson(const std::string& connection, const std::string& search, int limit);

  // Body {"name","sql"}: adds or replaces the saved query of that name.
  void saveQuery(const std::string& connection, const nlohmann::json& body);
  bool deleteSaved(const std::string& connection, const std::string& name);

  // The grid's undo history of the window session: {"entries":[...]} oldest first, as the page
  // last put it; empty when it was kept for another session (an earlier run of the window).
  std::string undoJson(const std::string& connection);
  // Body {"entries":[{...}]} (at most kMaxUndo objects): replaces the history.
  void putUndo(const std::string& connection, const nlohmann::json& body);

  // Removes everything kept for a connection the user forgot.
  void forget(const std::string& connection);

  // The files set aside since the server started.
  std::vector<SetAsideFile> notices();

  static constexpr size_t kMaxHistory = 500;
  static constexpr size_t kMaxTabs = 100;
  static constexpr size_t kMaxSaved = 500;
  static constexpr size_t kMaxUndo = 100;
  static constexpr size_t kMaxObjectName = 4096;

 private:
  struct State;
  struct Kept;
  // With mutex_ held (or in the constructor):
  State& load(const std::string& connection);
  // Writes the file of tabs, saved queries and settings and then makes next what the state
  // holds; throws as the class says, naming `what` was not saved.
  void keep(const std::string& connection, State& state, Kept next, const char* what);
  void loadHistory(const std::string& connection, State& state);
  // 0 or the errno of the failure.
  int rewriteHistory(const std::string& connection, State& state);
  int appendLine(const std::string& path, const std::string& line);
  // Sets path aside for why; false when it could not be moved.
  bool setAside(const std::string& connection, const std::string& path, const std::string& held,
                const std::string& why);
  void checkKeptFiles();
  // The kept file's content, or why it cannot be used; the JSON it is written as.
  static std::string parseKept(const std::string& text, Kept& out);
  static nlohmann::json keptJson(const Kept& kept);
  std::string fileOf(const std::string& connection) const;
  std::string historyFileOf(const std::string& connection) const;
  std::string undoFileOf(const std::string& connection) const;

  std::string folder_;
  std::string session_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<State>> states_;
  std::vector<SetAsideFile> notices_;
};

}  // namespace plovex
