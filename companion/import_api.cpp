/*
 * Handles the HTTP requests around a CSV import into a SQLite database: preview, import, undo and
 * progress. Query parameters are checked here, and a malformed one ends the request with ApiError
 * 400; the parsing of the CSV and the writes happen behind csvPreviewJson, importCsv and
 * undoImport. Preview and import settle the dialect through the same function and the same sample
 * limit. An import that brings an id puts a progress record into state.imports, where a progress
 * request can find it until the import handler returns or throws.
 */
#include "companion/import_api.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "companion/body_parts.h"
#include "companion/edit.h"
#include "companion/exact_value.h"

namespace plovex {

namespace {

using nlohmann::json;

// How much of the start of a file the dialect is guessed from.
constexpr size_t kSampleBytes = 64 * 1024;

// delimiter= , ; | tab (or a tab); quote= " ' or empty for none; header=1|0. Absent ones are
// guessed from the data.
CsvDialect dialectOf(const http::Request& req, std::string_view data) {
  // The guess comes first and the parameters then replace it field by field, so delimiter=;
  // without a quote parameter keeps the guessed quote and header.
  CsvDialect d = detectDialect(data.substr(0, kSampleBytes));
  if (auto delimiter = req.param("delimiter")) {
    if (*delimiter == "tab" || *delimiter == "\t") {
      d.delimiter = '\t';
    } else if (delimiter->size() == 1 && std::string_view(",;|").find((*delimiter)[0]) != std::string_view::npos) {
      d.delimiter = (*delimiter)[0];
    } else {
      throw ApiError(400, "delimiter must be one of , ; | tab");
    }
  }
  if (auto quote = req.param("quote")) {
    // Present but empty is a choice of its own: it turns quoting off with a NUL, while an absent
    // parameter keeps the guess.
    if (quote->empty()) {
      d.quote = '\0';
    } else if (*quote == "\"" || *quote == "'") {
      d.quote = (*quote)[0];
    } else {
      throw ApiError(400, "quote must be \" or ' or empty");
    }
  }
  // The delimiters and quotes accepted above have no character in common, so a clash involves at
  // least one guessed value.
  if (d.quote == d.delimiter) throw ApiError(400, "the quote and the delimiter must differ");
  if (auto header = req.param("header")) {
    if (*header != "1" && *header != "0") throw ApiError(400, "header must be 1 or 0");
    d.header = *header == "1";
  }
  return d;
}

// flag=1|0, absent 0.
bool flagParam(const http::Request& req, const char* name) {
  const auto v = req.param(name);
  // An empty value is not the same as an absent one: it falls through to the 400.
  if (!v || *v == "0") return false;
  if (*v == "1") return true;
  throw ApiError(400, std::string(name) + " must be 1 or 0");
}

// A JSON array of strings (null for "" where allowed) from a parameter.
std::vector<std::string> namesParam(const std::string& text, const char* name, bool nulls) {
  // Order is kept, and a null becomes an empty string: ["id",null,"name"] gives "id", "", "name".
  // One element of another type refuses the whole list.
  const auto list = parseJsonText(text);
  const std::string what = std::string(name) + " must be a JSON array of " + (nulls ? "column names or null" : "type names");
  if (!list.is_array()) throw ApiError(400, what);
  std::vector<std::string> out;
  for (const auto& t : list) {
    if (t.is_null() && nulls) {
      out.emplace_back();
    } else if (t.is_string()) {
      out.push_back(t);
    } else {
      throw ApiError(400, what);
    }
  }
  return out;
}

}  // namespace

http::Response importPreviewRoute(ServerState& state, http::Request& req) {
  // Called for its 404 alone; the preview works on the request body and opens no database.
  connectionOf(state, req);
  const CsvDialect d = dialectOf(req, req.body.substr(0, kSampleBytes));
  // Anything other than 1 counts as false here, without the 400 that flagParam would give.
  const bool complete = req.param("complete").value_or("") == "1";
  return jsonReply(200, csvPreviewJson(req.body, d, complete, 20));
}

http::Response importRoute(ServerState& state, http::Request& req) {
  const auto entry = connectionOf(state, req);
  ImportRequest r;
  r.table = req.param("table").value_or("");
  const auto mode = req.param("mode").value_or("create");
  if (mode != "create" && mode != "append") throw ApiError(400, "mode must be create or append");
  r.mode = mode == "create" ? ImportMode::Create : ImportMode::Append;
  if (auto types = req.param("types")) r.types = namesParam(*types, "types", false);
  if (auto columns = req.param("columns")) r.columns = namesParam(*columns, "columns", true);
  r.byPosition = flagParam(req, "byPosition");
  r.pad = flagParam(req, "pad");
  const auto empty = req.param("empty").value_or("null");
  if (empty != "null" && empty != "text") throw ApiError(400, "empty must be null or text");
  r.emptyIsText = empty == "text";
  const std::string importId = req.param("importId").value_or("");
  std::shared_ptr<ImportProgress> progress;
  if (!importId.empty()) {
    progress = state.imports.start(importId);
    if (!progress) throw ApiError(409, "an import with this id is running already: " + importId);
  }
  // Declared after start has succeeded, since the destructor would otherwise remove the record of
  // the import already running when the 409 is thrown. From here on every return or throw frees
  // the id. It refers to importId, which is declared earlier and so outlives it.
  struct Finish {
    ImportRegistry& registry;
    const std::string& id;
    ~Finish() {
      if (!id.empty()) registry.finish(id);
    }
  } finish{state.imports, importId};
  // Big files take longer than the usual deadline; the client going away still stops them.
  if (req.work) req.work->setDeadline(http::WorkToken::Clock::now() + std::chrono::minutes(30));
  // Taken before the lease, so the db figure in Server-Timing includes the wait for a connection
  // and the reading of the body.
  const auto started = std::chrono::steady_clock::now();
  auto db = leaseFor(state, entry, req);
  requireWritable(*db);
  BodyParts body(req);
  r.dialect = dialectOf(req, body.sample(kSampleBytes));
  if (progress) progress->totalBytes = static_cast<std::int64_t>(body.length());
  // Without a work token this stays false and the import runs to its end.
  auto stop = [&req] { return req.work && req.work->shouldStop(); };
  http::Reply reply = jsonReply(200, importCsv(*db, r, body.reader(), progress.get(), stop));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  reply.headers.emplace_back("Server-Timing", "db;dur=" + std::to_string(ms));
  return reply;
}

http::Response undoImportRoute(ServerState& state, http::Request& req) {
  const auto entry = connectionOf(state, req);
  const json body = parseJsonText(req.body);
  // Leased after the body is parsed, so a body that fails to parse takes no connection.
  auto db = leaseFor(state, entry, req);
  return jsonReply(200, undoImport(*db, body));
}

http::Response importProgressRoute(ServerState& state, http::Request& req) {
  const auto progress = state.imports.find(req.captures[0]);
  // A finished import answers like an unknown id, so a client polling past the end gets this 404.
  if (!progress) throw ApiError(404, "no import with this id is running");
  return jsonReply(200, json{{"bytes", progress->bytes.load()},
                             {"totalBytes", progress->totalBytes.load()},
                             {"rows", progress->rows.load()}}
                            .dump());
}

}  // namespace plovex
