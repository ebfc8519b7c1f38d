/*
 * Turns HTTP requests into calls on the shared ServerState: its connection list, pool of SQLite
 * connections, console store, running queries and web assets. makeRouter binds each route to a
 * handler and gives the router two hooks: a screen that refuses requests by their headers, and an
 * error hook that turns whatever a handler throws into a JSON error. A typical database handler
 * looks up its connection with connectionOf, leases the database with leaseFor, and wraps the
 * result with jsonReply. The lease carries the request's work token, so stopping the token
 * interrupts the SQL, and replyForError then reads the token's reason to word the 503. Handlers
 * therefore throw ApiError or let SqliteError pass rather than build most error replies
 * themselves.
 */
#include "companion/http_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "companion/ason.h"
#include "companion/browse.h"
#include "companion/edit_api.h"
#include "companion/import_api.h"
#include "companion/exporter.h"
#include "companion/exact_value.h"
#include "companion/open_file.h"
#include "companion/statement_watch.h"
#include "companion/transaction.h"

namespace plovex {

using http::Reply;
using http::Request;
using http::Response;
using nlohmann::json;

namespace {

// Paths and text from a database may hold bytes that are not UTF-8. The replace handler writes
// U+FFFD for them, where the default handler would throw and turn the whole reply into an error.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The mask keeps the primary code, so extended codes need no cases of their own:
// SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT, which gives 400. A
// code with no case here gives 500.
int statusForSqlite(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return 409;
    case SQLITE_READONLY:
      return 403;
    case SQLITE_CANTOPEN:
      return 404;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return 422;
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return 400;
    default:
      return 500;
  }
}

// What a handler threw, as an {"error": ...} reply.
Reply replyForError(std::exception_ptr error, const Request& req, ServerState& state) {
  const http::Limits& limits = state.limits;
  try {
    // Rethrowing lets the catch clauses sort the error by type. The std::exception clause comes
    // last as the general case; something thrown that is not a std::exception would leave this
    // function.
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return errorReply(e.status(), e.what());
  } catch (const http::BodyError& e) {
    return errorReply(e.status(), e.what());
  } catch (const SqliteError& e) {
    // An interrupted statement says nothing about who stopped it, so the token's reason is read
    // instead. An interrupt on a request without a token falls through to the general mapping and
    // becomes a 500.
    if (e.primaryCode() == SQLITE_INTERRUPT && req.work) {
      switch (req.work->reason()) {
        case http::StopReason::Deadline:
          return errorReply(503, "the request took longer than " +
                                     std::to_string(limits.workDeadline.count() / 1000) +
                                     " s and was stopped");
        case http::StopReason::ShuttingDown:
          return errorReply(503, "the server is shutting down");
        // Covers a cancelled query, a client that has gone, and a token that holds no reason.
        default:
          return errorReply(503, "the request was stopped");
      }
    }
    // Which file: the connection the request names, when it names one.
    const auto entry = req.captures.empty() ? std::nullopt : state.store.find(req.captures[0]);
    // Tested before the general mapping, where SQLITE_FULL has no case and would come out as a
    // 500. Without a known connection the path is passed as an empty string.
    if (e.diskFull(entry ? entry->path : std::string())) {
      return errorReply(kDiskFullStatus, kDiskFullMessage);
    }
    std::string message = e.what();
    if (e.primaryCode() == SQLITE_BUSY) {
      message += " (" + busyExplanation(entry ? OwnWriters::of(entry->path) : std::nullopt) + ")";
    }
    if (e.primaryCode() == SQLITE_CANTOPEN) message += " (the file may have moved or gone)";
    // The full code goes in, extended bits included, since statusForSqlite masks them off itself.
    return errorReply(statusForSqlite(e.code()), message);
  } catch (const std::exception& e) {
    return errorReply(500, e.what());
  }
}

// "/data/shop.db" gives "shop.db". A path without a slash comes back whole, and one ending in a
// slash gives an empty name.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result stands between quotes in a Content-Disposition header, so a quote, line break or
// slash in a table name must not reach it. Each byte outside the allowed set becomes one
// underscore: "my table" with "csv" gives "my_table.csv". The loop uses unsigned char because
// isalnum is undefined for negative values.
std::string downloadName(const std::string& stem, const char* extension) {
  std::string safe;
  for (unsigned char c : stem)
    safe += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
  // An empty stem would leave a name of only a dot and the extension.
  if (safe.empty()) safe = "export";
  return safe + "." + extension;
}

// One stat call answers both size and existence, so the two agree. A directory or other
// non-regular file counts as not existing, and its size is null rather than 0, which keeps it
// apart from an empty file.
json connectionSummary(const ConnectionEntry& e) {
  struct stat st {};
  const bool exists = ::stat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return {{"id", e.id},
          {"path", e.path},
          {"name", baseName(e.path)},
          {"sizeBytes", exists ? json(static_cast<std::int64_t>(st.st_size)) : json(nullptr)},
          {"lastOpened", e.lastOpenedMs},
          {"exists", exists}};
}

// --- Handlers -----------------------------------------------------------------------------------

Response health(ServerState&, Request&) {
  return jsonReply(200, "{\"ok\":true}");
}

// Speaks ASON as plain text both ways, unlike the JSON routes. That is why it catches ApiError
// itself: the router's error hook would answer in JSON. Other exceptions still go to that hook.
Response openFile(ServerState& state, Request& req) {
  auto reply = [](int status, const char* key, const std::string& value) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = writeAson({{key, value}}) + "\n";
    return r;
  };
  const AsonParse body = parseAson(req.body);
  if (!body.error.empty()) return reply(400, "error", "malformed request body: " + body.error);
  const auto path = body.fields.find("path");
  // Exactly one field is accepted, so a misspelt or extra field is refused instead of being
  // silently ignored.
  if (path == body.fields.end() || body.fields.size() != 1) {
    return reply(400, "error", "malformed request body: expected { path: '...' }");
  }
  const OpenFileCheck check = checkDatabaseFile(path->second);
  // A refusal of the file names it (the value is escaped, so any path arrives whole); a
  // malformed path (400) is not repeated.
  if (check.status == 400) return reply(check.status, "error", check.error);
  if (check.status != 200) return reply(check.status, "error", check.error + ": " + path->second);
  try {
    return reply(200, "id", state.store.open(check.canonical));
  } catch (const ApiError& e) {
    return reply(e.status(), "error", e.what());
  }
}

// A new, empty database at the path asked for, opened at once. The path is checked as
// open-file checks one, and an existing file is never overwritten.
Response newFile(ServerState& state, Request& req) {
  // With exceptions off, broken JSON yields a discarded value, which is not an object, so bad
  // syntax and a wrong shape meet in the same 400. The contains test must come before the lookup,
  // because operator[] on a const object requires the key to exist.
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
    throw ApiError(400, "expected a JSON body {\"path\": \"...\"}");
  }
  const std::string path = body["path"];
  const OpenFileCheck made = createDatabaseFile(path);
  if (made.status == 400) throw ApiError(400, made.error);
  if (made.status != 200) throw ApiError(made.status, made.error + ": " + path);
  // The store is given the canonical path from the check, and the reply repeats that path, which
  // may differ from the text the client sent.
  return jsonReply(200, dump(json{{"id", state.store.open(made.canonical)}, {"path", made.canonical}}));
}

Response newFileSuggestion(ServerState& state, Request&) {
  std::vector<std::string> recent;
  for (const auto& e : state.store.list()) recent.push_back(e.path);
  const NewFileSuggestion s = suggestNewFile(recent);
  return jsonReply(200, dump(json{{"folder", s.folder}, {"path", s.path}}));
}

Response listConnections(ServerState& state, Request&) {
  json list = json::array();
  for (const auto& e : state.store.list()) list.push_back(connectionSummary(e));
  // Notices from two sources end in one array. A console notice may belong to a connection that
  // has since been forgotten, so its path is looked up afresh and a fixed phrase stands in when
  // there is none.
  json notices = state.store.notices();
  for (const auto& n : state.consoles.notices()) {
    const auto entry = state.store.find(n.connection);
    notices.push_back(n.message(entry ? entry->path : "a database no longer listed"));
  }
  return jsonReply(200, dump(json{{"connections", list}, {"notices", notices}}));
}

Response openSample(ServerState& state, Request&) {
  // Static, so every request shares it: two requests at once must not both build the sample file.
  // The lock covers only that step and is released before the file is checked and opened.
  static std::mutex sampleMutex;
  std::string path;
  {
    std::lock_guard lock(sampleMutex);
    path = ensureSampleDatabase(state.dataDir);
  }
  const OpenFileCheck check = checkDatabaseFile(path);
  if (check.status != 200) throw ApiError(check.status, check.error);
  return jsonReply(200, dump(json{{"id", state.store.open(check.canonical)}}));
}

// A connection whose file is missing still gets a 200, with exists false and readOnly null, so a
// client can show it in its list. Only an existing file is leased, because readOnly is known from
// an open database.
Response connectionInfo(ServerState& state, Request& req) {
  const auto entry = connectionOf(state, req);
  json info = connectionSummary(entry);
  info["sqliteVersion"] = sqlite3_libversion();
  info["foreignKeys"] = state.consoles.settings(entry.id).foreignKeys;
  if (!info["exists"].get<bool>()) {
    info["readOnly"] = nullptr;  // nothing to open; its rows and schema answer 410
    return jsonReply(200, dump(info));
  }
  auto db = leaseFor(state, entry, req);
  info["readOnly"] = db->readOnly();
  return jsonReply(200, dump(info));
}

Response forgetConnection(ServerState& state, Request& req) {
  // connectionOf returns a copy, so the id and path stay usable for the pool and the consoles
  // after the store has dropped its own entry.
  const auto entry = connectionOf(state, req);
  state.store.forget(entry.id);
  state.pool.drop(entry.path);
  state.consoles.forget(entry.id);
  return jsonReply(200, "{\"forgotten\":true}");
}

// A read the file's lock refused names the programs that hold it, where they can be found.
[[noreturn]] void rethrowNamingLockHolders(const SqliteError& e, const std::string& path) {
  // The bare throw passes on the exception now being handled, so this function may be called only
  // from inside a catch block; elsewhere it would end the program. Other codes, SQLITE_LOCKED
  // included, go on unchanged to replyForError.
  if (e.primaryCode() != SQLITE_BUSY) throw;
  // With holders "a" and "b" the message ends in "(another program is using the database: a, b)";
  // with none found, the colon and list are left out.
  std::string holders;
  for (const auto& h : lockHolders(path)) holders += (holders.empty() ? "" : ", ") + h;
  throw ApiError(409, std::string(e.what()) + " (another program is using the database" +
                          (holders.empty() ? "" : ": " + holders) + ")");
}

Response schema(ServerState& state, Request& req) {
  const auto entry = connectionOf(state, req);
  try {
    // The lease is taken inside the try, so a lock met while opening is explained in the same way
    // as one met while reading.
    auto db = leaseFor(state, entry, req);
    return jsonReply(200, schemaJson(*db, req.param("counts").value_or("") == "1"));
  } catch (const SqliteError& e) {
    rethrowNamingLockHolders(e, entry.path);
  }
}

// object=NAME&sort=COL&dir=asc|desc&filter=COL~OP~VALUE..., as the grid's address names them.
void readSelection(const Request& req, RowSelection& selection) {
  const auto object = req.param("object");
  if (!object || object->empty()) throw ApiError(400, "missing object=NAME");
  selection.object = *object;
  if (auto sort = req.param("sort"); sort && !sort->empty()) selection.sort = *sort;
  // The default covers only an absent dir. An empty "dir=" is present and therefore refused,
  // whereas an empty sort counts as not given.
  const auto dir = req.param("dir").value_or("asc");
  if (dir != "asc" && dir != "desc") throw ApiError(400, "dir must be asc or desc");
  selection.descending = dir == "desc";
  // A repeated filter parameter adds one filter each time, in the order sent. One malformed filter
  // refuses the whole request.
  for (const auto& text : req.params("filter")) {
    auto f = parseRowFilter(text);
    if (!f) throw ApiError(400, "malformed filter (COL~OP~VALUE): " + text);
    selection.filters.push_back(std::move(*f));
  }
}

Response rows(ServerState& state, Request& req) {
  const auto entry = connectionOf(state, req);
  RowsRequest r;
  // Fills the selection part that rows and exportRows have in common; the paging fields below
  // belong to rows alone. All parameters are read before a connection is leased, so a malformed
  // request never takes one.
  readSelection(req, r);
  r.limit = intParam(req, "limit", 100);
  if (auto a = req.param("after"); a && !a->empty()) r.after = *a;
  if (auto b = req.param("before"); b && !b->empty()) r.before = *b;
  r.atEnd = req.param("at").value_or("") == "end";
  if (auto to = req.param("to"); to && !to->empty()) r.to = *to;
  r.count = req.param("count").value_or("") == "1";
  r.keys = req.param("keys").value_or("") == "1";
  // Started before the lease, so the Server-Timing figure includes waiting for a connection and
  // building the JSON, not just the SQL.
  const auto started = std::chrono::steady_clock::now();
  Reply reply;
  try {
    auto db = leaseFor(state, entry, req);
    reply = jsonReply(200, rowsJson(*db, r));
  } catch (const SqliteError& e) {
    rethrowNamingLockHolders(e, entry.path);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  reply.headers.emplace_back("Server-Timing", "db;dur=" + std::to_string(ms));
  return reply;
}

// Checks the whole body first, so a malformed request leaves neither a registered id nor a history
// entry. It then registers the query, runs it, records it in the history and answers. An SQL error
// that runQueries puts in the summary is recorded and answered with 200; an exception skips the
// history.
Response query(ServerState& state, Request& req) {
  const auto entry = connectionOf(state, req);
  const auto body = parseJsonText(req.body);
  if (!body.is_object() || !body.contains("sql") || !body["sql"].is_string()) {
    throw ApiError(400, "expected a JSON body {\"sql\": \"...\"}");
  }
  QueryOptions options;
  options.sql = body["sql"];
  // The range is tested on the JSON value before it is converted, so 5000000000 is refused rather
  // than cut down to some other int. For maxRows 100000 passes and 100001 gives 400; 10.0 is
  // refused too, being a floating-point number.
  auto intField = [&](const char* name, int fallback, int lo, int hi) {
    if (!body.contains(name)) return fallback;
    if (!body[name].is_number_integer() || body[name] < lo || body[name] > hi) {
      throw ApiError(400, std::string(name) + " must be an integer from " + std::to_string(lo) +
                              " to " + std::to_string(hi));
    }
    return body[name].get<int>();
  };
  options.maxRows = intField("maxRows", 1000, 0, 100000);
  options.timeoutMs = intField("timeoutMs", 10000, 1, 3600000);
  options.maxBytes = state.limits.replyBytes;
  std::string queryId;
  if (body.contains("queryId")) {
    if (!body["queryId"].is_string()) throw ApiError(400, "queryId must be a string");
    queryId = body["queryId"];
  }
  bool readOnly = false;
  if (body.contains("readOnly")) {
    if (!body["readOnly"].is_boolean()) throw ApiError(400, "readOnly must be true or false");
    readOnly = body["readOnly"];
  }
  // Registers the request's token under the id, which is what lets cancelQuery stop this work from
  // another request.
  if (!state.queries.start(queryId, req.work)) {
    throw ApiError(409, "a query with this id is already running: " + queryId);
  }
  // Releases the id on every way out, exceptions included. It is created only after start
  // succeeded, so a request refused as a duplicate does not release the id of the query still
  // running. It holds references, so queryId must stay declared before it.
  struct Finish {
    QueryRegistry& registry;
    const std::string& id;
    ~Finish() { registry.finish(id); }
  } finish{state.queries, queryId};
  HistoryEntry history;
  history.sql = options.sql;
  // The system clock gives a time of day for the history, while the duration below uses the steady
  // clock, which does not jump when the system time is set.
  history.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  const auto started = std::chrono::steady_clock::now();
  RunSummary summary;
  std::string answer;
  if (readOnly) {
    // A read-only run opens its own connection for reading instead of leasing one from the pool.
    // No lease ties that connection to the token, so the watch does it. The watch is declared
    // after the connection and so ends before it closes.
    const auto db = openForReading(entry.path);
    const StatementWatch watch(db->get(), req.work.get());
    answer = runQueries(*db, options, *req.work, &summary);
  } else {
    auto db = leaseFor(state, entry, req);
    answer = runQueries(*db, options, *req.work, &summary);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Keeps two decimals: 12.3456 becomes 1234.56, rounds to 1235 and is stored as 12.35.
  history.elapsedMs = std::round(ms * 100) / 100;
  history.statements = summary.statements;
  history.rows = summary.rows;
  history.changes = summary.changes;
  history.error = summary.error;
  // A failure to keep the history does not fail the query, which has already run and may have
  // changed data. The text is inserted before the final brace and begins with a comma, so the
  // answer must end in a brace and hold at least one field: {"a":1} becomes
  // {"a":1,"historyError":"..."}.
  if (const auto lost = state.consoles.record(entry.id, std::move(history))) {
    // runQueries answers one JSON object; the reason joins its fields.
    answer.insert(answer.size() - 1, ",\"historyError\":" + dump(json(*lost)));
  }
  return jsonReply(200, answer);
}

// Refuses only text that is not JSON. An array or a bare number passes, as the shape is not looked
// at here.
json bodyJson(const Request& req) {
  auto body = parseJsonText(req.body);
  if (body.is_discarded()) throw ApiError(400, "the body is not JSON");
  return body;
}

Response consoleState(ServerState& state, Request& req) {
  // The entry returned by connectionOf is a temporary that lives until the whole expression ends,
  // so its id stays valid throughout the call.
  return jsonReply(200, state.consoles.stateJson(connectionOf(state, req).id));
}

Response putConsoleTabs(ServerState& state, Request& req) {
  // C++ leaves the order of argument evaluation open, so a request with both an unknown connection
  // and a broken body may get either the 404 or the 400.
  state.consoles.putTabs(connectionOf(state, req).id, bodyJson(req));
  return jsonReply(200, "{\"saved\":true}");
}

Response putConsoleView(ServerState& state, Request& req) {
  state.consoles.putView(connectionOf(state, req).id, bodyJson(req));
  return jsonReply(200, "{\"saved\":true}");
}

// Answers with the settings that putSettings returned rather than a plain flag. leaseFor reads
// foreignKeys anew for each lease, so a change takes effect from the next lease on.
Response putConsoleSettings(ServerState& state, Request& req) {
  const auto s = state.consoles.putSettings(connectionOf(state, req).id, bodyJson(req));
  return jsonReply(200, dump(settingsJson(s)));
}

// The layout belongs to the server as a whole: neither this route nor the one that stores it names
// a connection.
Response pageLayout(ServerState& state, Request&) { return jsonReply(200, state.layout.layoutJson()); }

Response putPageLayout(ServerState& state, Request& req) {
  return jsonReply(200, state.layout.put(bodyJson(req)));
}

Response undoHistory(ServerState& state, Request& req) {
  return jsonReply(200, state.consoles.undoJson(connectionOf(state, req).id));
}

Response putUndoHistory(ServerState& state, Request& req) {
  state.consoles.putUndo(connectionOf(state, req).id, bodyJson(req));
  return jsonReply(200, R"({"saved":true})");
}

Response consoleHistory(ServerState& state, Request& req) {
  // A number out of range is moved to the nearest bound instead of refused: 0 becomes 1 and 9999
  // becomes 500. Text that is not a number still gives 400.
  const int limit = std::clamp(intParam(req, "limit", 100), 1, 500);
  return jsonReply(200, state.consoles.historyJson(connectionOf(state, req).id,
                                                   req.param("q").value_or(""), limit));
}

Response saveQuery(ServerState& state, Request& req) {
  state.consoles.saveQuery(connectionOf(state, req).id, bodyJson(req));
  return jsonReply(200, "{\"saved\":true}");
}

Response deleteSavedQuery(ServerState& state, Request& req) {
  const auto entry = connectionOf(state, req);
  const auto name = req.param("name");
  if (!name) throw ApiError(400, "missing name=NAME");
  if (!state.consoles.deleteSaved(entry.id, *name)) {
    throw ApiError(404, "no saved query named " + *name);
  }
  return jsonReply(200, "{\"deleted\":true}");
}

// The captured id is a query id, not a connection id. Nothing to cancel is still a 200 with false,
// since a query may well end just before its cancel arrives.
Response cancelQuery(ServerState& state, Request& req) {
  const bool cancelled = state.queries.cancel(req.captures[0]);
  return jsonReply(200, cancelled ? "{\"cancelled\":true}" : "{\"cancelled\":false}");
}

// Answers with a stream whose parts are produced after this function has returned. The checks and
// the making of the exporter happen before that, so their errors still become ordinary error
// replies.
Response exportRows(ServerState& state, Request& req) {
  const auto entry = connectionOf(state, req);
  const auto format = req.param("format").value_or("csv");
  if (format != "csv" && format != "json") throw ApiError(400, "format must be csv or json");
  const auto f = format == "csv" ? ExportFormat::Csv : ExportFormat::Json;
  const auto object = req.param("object");
  const auto sql = req.param("sql");
  // Each negation turns an optional into a bool, so the two are equal when both are given or
  // neither is. Exactly one must be present.
  if (!object == !sql) throw ApiError(400, "give object=NAME or sql=SELECT...");
  // The stream's parts run under the request's token, which the exporter watches, so the token
  // is kept and goes after the exporter.
  struct Export {
    // Members are destroyed in reverse order of declaration, so the token has to stay above the
    // exporter, which holds only a raw pointer to it.
    std::shared_ptr<http::WorkToken> token;
    std::unique_ptr<Exporter> exporter;
  };
  auto running = std::make_shared<Export>();
  running->token = req.work;
  if (object) {
    RowSelection selection;
    readSelection(req, selection);
    running->exporter = Exporter::forRows(entry.path, selection, f, req.work.get());
  } else {
    running->exporter = Exporter::forSql(entry.path, *sql, f, req.work.get());
  }
  const Exporter* exporter = running->exporter.get();
  http::Stream stream;
  stream.contentType = exporter->contentType();
  const std::string name = downloadName(object ? *object : "query", exporter->extension());
  stream.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""},
                    {"Cache-Control", "no-store"}};
  // The lambda's copy of the shared pointer keeps the exporter and token alive once the handler
  // has returned; both go when the last copy of the lambda does. Capturing by reference would
  // leave it pointing at a dead local.
  stream.fill = [running](std::string& out) { return running->exporter->fill(out, 64 * 1024); };
  return stream;
}

// Ids, names and paths are escaped because a file name may hold characters such as "<" or "&",
// which would otherwise be read as markup.
std::string placeholderPage(ServerState& state) {
  std::string items;
  for (const auto& e : state.store.list()) {
    items += "<li><a href=\"/c/" + escapeHtml(e.id) + "\">" + escapeHtml(baseName(e.path)) +
             "</a> <small>" + escapeHtml(e.path) + "</small></li>\n";
  }
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Plovex</title></head><body>\n"
         "<h1>Plovex</h1>\n<p>This server was built without its web interface. The JSON API is "
         "at <code>/api/</code>.</p>\n<ul>\n" +
         items + "</ul>\n</body></html>\n";
}

// Answers any GET path that no other route takes, so an address such as /c/ID loads the same index
// page and the script there can decide what to show. no-cache makes the browser check again before
// it reuses a copy.
Response page(ServerState& state, Request&) {
  const auto index = state.assets.load("index.html");
  Reply r;
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.contentType = "text/html; charset=utf-8";
  r.body = index ? *index : placeholderPage(state);
  return r;
}

Response asset(ServerState& state, Request& req) {
  const std::string& relative = req.captures[0];
  Reply r;
  // Set before the lookup, so a missing asset is delayed just like a found one.
  r.delay = state.assetDelay;
  if (const auto body = state.assets.load(relative)) {
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.contentType = contentTypeFor(relative);
    r.body = *body;
  } else {
    r.status = 404;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "not found\n";
  }
  return r;
}

// Keeps an unknown GET under /api from falling to the page route, which would answer it with HTML.
Response apiNotFound(ServerState&, Request& req) {
  return errorReply(404, "not found: " + req.path);
}

// Compares the whole value, so another scheme, another port, or the "null" that browsers send for
// opaque origins does not match.
bool originIsOurs(std::string_view origin, int port) {
  const std::string p = std::to_string(port);
  return http::equalsIgnoringCase(origin, "http://127.0.0.1:" + p) ||
         http::equalsIgnoringCase(origin, "http://localhost:" + p);
}

// A Referer is ours when it is our origin or an address under it.
bool refererIsOurs(std::string_view referer, int port) {
  const std::string p = std::to_string(port);
  for (const std::string& own : {"http://127.0.0.1:" + p, "http://localhost:" + p}) {
    if (referer.size() >= own.size() &&
        http::equalsIgnoringCase(referer.substr(0, own.size()), own) &&
        (referer.size() == own.size() || referer[own.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The body must already be JSON text; it is neither checked nor escaped. no-store keeps a browser
// from answering a later read with data that has since changed.
Reply jsonReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "application/json; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// Goes through dump, so quotes, line breaks or invalid UTF-8 in a message cannot break the JSON.
Reply errorReply(int status, const std::string& message) {
  return jsonReply(status, dump(json{{"error", message}}));
}

// For routes whose first capture is the connection id. Used on a route without captures, at(0)
// throws, and the error hook answers 500. The entry is returned by value, so it outlives changes
// to the store.
ConnectionEntry connectionOf(ServerState& state, const Request& req) {
  const std::string& id = req.captures.at(0);
  auto entry = state.store.find(id);
  if (!entry) throw ApiError(404, "no such connection: " + id);
  return *entry;
}

DbPool::Lease leaseFor(ServerState& state, const ConnectionEntry& entry, const Request& req) {
  return state.pool.lease(entry.path, req.work.get(), state.consoles.settings(entry.id).foreignKeys);
}

// Only an absent parameter gets the fallback. An empty value or one too large for int makes stoi
// throw, and "10x" stops after 2 of 3 characters; all of these end as a 400. Negative numbers
// pass, so a caller that needs a range must check it.
int intParam(const Request& req, const char* name, int fallback) {
  const auto text = req.param(name);
  if (!text) return fallback;
  try {
    size_t used = 0;
    const int v = std::stoi(*text, &used);
    if (used != text->size()) throw std::invalid_argument(name);
    return v;
  } catch (const std::exception&) {
    throw ApiError(400, std::string("not a number: ") + name);
  }
}

// An empty result means the request may go on. The Host rule applies to every request, pages
// included: a site whose name resolves to this machine still sends its own name there. The header
// must carry the port, so a bare "localhost" is refused.
std::string refusalReason(const std::string& method, const std::string& path,
                          const std::string& host, const RequestOrigin& from, int port) {
  const std::string p = std::to_string(port);
  if (!http::equalsIgnoringCase(host, "127.0.0.1:" + p) &&
      !http::equalsIgnoringCase(host, "localhost:" + p)) {
    return "forbidden: unexpected Host header";
  }
  const bool writing =
      method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  // Reads of the API start work and reveal data, so they are guarded like writes; the health
  // check does neither. Pages and assets may be reached from anywhere (a link to the app's page).
  const bool api = path.rfind("/api/", 0) == 0 && path != "/api/health";
  // A plain page or asset read stops here. A bare "/api" also counts as one, since it lacks the
  // final slash, but its route only answers not found.
  if (!writing && !api) return {};
  // Absent headers are accepted here and below, because clients other than browsers usually send
  // none of them.
  if (from.origin && !originIsOurs(*from.origin, port)) {
    return "forbidden: request from another origin";
  }
  // "same-site" is refused as well because a site ignores the port: a page from another local
  // server on a different port counts as same-site but is not ours. "same-origin" and "none", a
  // request the user started directly, pass.
  if (from.fetchSite && (http::equalsIgnoringCase(*from.fetchSite, "cross-site") ||
                         http::equalsIgnoringCase(*from.fetchSite, "same-site"))) {
    return "forbidden: request from another site";
  }
  if (from.referer && !from.referer->empty() && !refererIsOurs(*from.referer, port)) {
    return "forbidden: request from another site";
  }
  return {};
}

// The routing table. One line per route: method, path pattern ({name} captures one part, a final
// * the rest), where its handler runs, and the handler, a function (ServerState&, Request&)
// returning a Reply or a Stream. Handlers that touch a database or the file system run on a
// work pool (the long-work one when they may take minutes); lease connections with req.work so
// the request's stop interrupts them.
http::Router makeRouter(ServerState& state) {
  using http::Runs;
  // Gives every handler the one-argument form the router calls. The state is held by reference
  // here and in both hooks, so it must outlive the router.
  const auto on = [&state](Response (*handler)(ServerState&, Request&)) {
    return [&state, handler](Request& req) { return handler(state, req); };
  };
  // Cancelling a query and asking for import progress run on the I/O thread, so they are answered
  // even while every pool thread is busy with the work they concern. Handlers placed there must
  // not block. The two streamed routes carry a body limit of their own.
  std::vector<http::Route> routes = {
      {"GET", "/api/health", Runs::OnIoThread, on(health)},
      {"POST", "/api/connections/open-file", Runs::OnWorkPool, on(openFile)},
      {"POST", "/api/connections/new-file", Runs::OnWorkPool, on(newFile)},
      {"GET", "/api/connections/new-file", Runs::OnWorkPool, on(newFileSuggestion)},
      {"GET", "/api/connections", Runs::OnWorkPool, on(listConnections)},
      {"POST", "/api/sample", Runs::OnWorkPool, on(openSample)},
      {"GET", "/api/connections/{id}", Runs::OnWorkPool, on(connectionInfo)},
      {"DELETE", "/api/connections/{id}", Runs::OnWorkPool, on(forgetConnection)},
      {"GET", "/api/connections/{id}/schema", Runs::OnWorkPool, on(schema)},
      {"GET", "/api/connections/{id}/rows", Runs::OnWorkPool, on(rows)},
      {"POST", "/api/connections/{id}/query", Runs::OnLongWorkPool, on(query)},
      {"POST", "/api/queries/{id}/cancel", Runs::OnIoThread, on(cancelQuery)},
      {"GET", "/api/connections/{id}/export", Runs::OnLongWorkPool, on(exportRows)},
      {"GET", "/api/connections/{id}/cell", Runs::OnWorkPool, on(cellRoute)},
      {"POST", "/api/connections/{id}/edit/cell", Runs::OnWorkPool, on(editCellRoute)},
      {"POST", "/api/connections/{id}/edit/blob", Runs::OnLongWorkPool, on(replaceBlobRoute), kMaxBlobBytes,
       http::Body::Streamed},
      {"POST", "/api/connections/{id}/edit/insert", Runs::OnWorkPool, on(insertRowRoute)},
      {"POST", "/api/connections/{id}/edit/delete", Runs::OnWorkPool, on(deleteRowsRoute)},
      {"POST", "/api/connections/{id}/edit/duplicate", Runs::OnWorkPool, on(duplicateRowRoute)},
      {"POST", "/api/connections/{id}/structure", Runs::OnWorkPool, on(structureRoute)},
      {"GET", "/api/connections/{id}/console", Runs::OnWorkPool, on(consoleState)},
      {"PUT", "/api/connections/{id}/console/tabs", Runs::OnWorkPool, on(putConsoleTabs)},
      {"PUT", "/api/connections/{id}/console/settings", Runs::OnWorkPool, on(putConsoleSettings)},
      {"PUT", "/api/connections/{id}/console/view", Runs::OnWorkPool, on(putConsoleView)},
      {"GET", "/api/connections/{id}/console/history", Runs::OnWorkPool, on(consoleHistory)},
      {"GET", "/api/connections/{id}/undo", Runs::OnWorkPool, on(undoHistory)},
      {"PUT", "/api/connections/{id}/undo", Runs::OnWorkPool, on(putUndoHistory)},
      {"POST", "/api/connections/{id}/console/saved", Runs::OnWorkPool, on(saveQuery)},
      {"DELETE", "/api/connections/{id}/console/saved", Runs::OnWorkPool, on(deleteSavedQuery)},
      {"POST", "/api/connections/{id}/import/preview", Runs::OnWorkPool, on(importPreviewRoute)},
      {"POST", "/api/connections/{id}/import/undo", Runs::OnWorkPool, on(undoImportRoute)},
      {"POST", "/api/connections/{id}/import", Runs::OnLongWorkPool, on(importRoute), kMaxImportBytes,
       http::Body::Streamed},
      {"GET", "/api/imports/{id}", Runs::OnIoThread, on(importProgressRoute)},
      {"GET", "/api/layout", Runs::OnWorkPool, on(pageLayout)},
      {"PUT", "/api/layout", Runs::OnWorkPool, on(putPageLayout)},
      {"GET", "/api", Runs::OnIoThread, on(apiNotFound)},
      {"GET", "/api/*", Runs::OnIoThread, on(apiNotFound)},
      {"GET", "/assets/*", Runs::OnIoThread, on(asset)},
      {"GET", "/*", Runs::OnIoThread, on(page)},
  };
  auto onError = [&state](std::exception_ptr e, const Request& req) {
    return replyForError(e, req, state);
  };
  // Returning nothing lets the request through. Repeated headers give 400, as the request itself
  // is malformed, while a refusal by refusalReason gives 403.
  auto screen = [&state](const Request& req) -> std::optional<Reply> {
    // Each header read here counts only when it comes once: of two, the one checked might not
    // be the one acted on.
    for (const char* name : {"Host", "Origin", "Referer", "Sec-Fetch-Site"}) {
      // Names are compared without regard to case, so "host" and "Host" count as two of the same
      // header.
      const auto count =
          std::count_if(req.headers.begin(), req.headers.end(),
                        [name](const auto& h) { return http::equalsIgnoringCase(h.first, name); });
      if (count > 1)
        return errorReply(400, std::string("malformed request: more than one ") + name + " header");
    }
    auto header = [&req](const char* name) -> std::optional<std::string> {
      if (auto v = req.header(name)) return std::string(*v);
      return std::nullopt;
    };
    // A missing Host becomes an empty string, which matches neither accepted value and is refused,
    // while the other three stay optional so that absent and empty remain distinct. The port is
    // loaded for each request, so it may be set after the router is made.
    const std::string why =
        refusalReason(req.method, req.path, header("Host").value_or(""),
                      {header("Origin"), header("Sec-Fetch-Site"), header("Referer")},
                      state.port.load());
    if (why.empty()) return std::nullopt;
    return errorReply(403, why);
  };
  return http::Router(std::move(routes), onError, screen);
}

}  // namespace plovex
