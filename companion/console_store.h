#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// What the console keeps per connection across reloads, restarts and quitting: its tabs and their
// SQL, the history of runs, named saved queries and its settings, in <data>/consoles/: per
// connection one JSON file of tabs, saved queries and settings, rewritten atomically on every
// change, and one history file that each run appends a line to. The functions that take a
// request body validate it and throw ApiError(400) when it is malformed; ApiError(500) when the
// file cannot be written.
class ConsoleStore {
 public:
  // session: the window session the grid's undo history belongs to (windowSession()).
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

  // Adds a run; the history keeps the latest kMaxHistory, each SQL cut to its first 64 KiB. A failed write is not an error of the
  // run, so it is dropped silently (the entry stays in memory until the next write).
  void record(const std::string& connection, HistoryEntry entry);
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

  static constexpr size_t kMaxHistory = 500;
  static constexpr size_t kMaxTabs = 100;
  static constexpr size_t kMaxSaved = 500;
  static constexpr size_t kMaxUndo = 100;
  static constexpr size_t kMaxObjectName = 4096;

 private:
  struct State;
  // With mutex_ held:
  State& load(const std::string& connection);
  bool write(const std::string& connection, const State& state);
  void loadHistory(const std::string& connection, State& state);
  bool rewriteHistory(const std::string& connection, State& state);
  bool appendLine(const std::string& path, const std::string& line);
  std::string fileOf(const std::string& connection) const;
  std::string historyFileOf(const std::string& connection) const;
  std::string undoFileOf(const std::string& connection) const;

  std::string folder_;
  std::string session_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<State>> states_;
};

}  // namespace plovex
