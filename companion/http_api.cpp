#include "companion/http_api.h"

#include <sys/stat.h>

#include <httplib.h>
#include <strings.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "companion/ason.h"
#include "companion/browse.h"
#include "companion/exporter.h"
#include "companion/open_file.h"

namespace plovex {

namespace {

using nlohmann::json;

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, dump(json{{"error", message}}));
}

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
      return 400;
    default:
      return 500;
  }
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Turns the errors of a handler into {"error": ...} replies.
Handler guarded(Handler inner) {
  return [inner = std::move(inner)](const httplib::Request& req, httplib::Response& res) {
    try {
      inner(req, res);
    } catch (const ApiError& e) {
      sendError(res, e.status(), e.what());
    } catch (const SqliteError& e) {
      std::string message = e.what();
      if (e.primaryCode() == SQLITE_BUSY) message += " (another program is using the database)";
      if (e.primaryCode() == SQLITE_CANTOPEN) message += " (the file may have moved or gone)";
      sendError(res, statusForSqlite(e.code()), message);
    } catch (const std::exception& e) {
      sendError(res, 500, e.what());
    }
  };
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ConnectionEntry connectionOf(ServerState& state, const httplib::Request& req) {
  auto entry = state.store.find(req.matches[1]);
  if (!entry) throw ApiError(404, "no such connection: " + std::string(req.matches[1]));
  return *entry;
}

std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

int intParam(const httplib::Request& req, const char* name, int fallback) {
  const auto text = param(req, name);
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

std::string downloadName(const std::string& stem, const char* extension) {
  std::string safe;
  for (unsigned char c : stem)
    safe += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
  if (safe.empty()) safe = "export";
  return safe + "." + extension;
}

void openFile(ServerState& state, const httplib::Request& req, httplib::Response& res) {
  auto reply = [&](int status, const char* key, const std::string& value) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(writeAson({{key, value}}) + "\n", "text/plain; charset=utf-8");
  };
  const AsonParse body = parseAson(req.body);
  if (!body.error.empty()) return reply(400, "error", "malformed request body: " + body.error);
  const auto path = body.fields.find("path");
  if (path == body.fields.end() || body.fields.size() != 1) {
    return reply(400, "error", "malformed request body: expected { path: '...' }");
  }
  const OpenFileCheck check = checkDatabaseFile(path->second);
  if (check.status != 200) return reply(check.status, "error", check.error);
  reply(200, "id", state.store.open(check.canonical));
}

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

// object=NAME&sort=COL&dir=asc|desc&filter=COL~OP~VALUE..., as the grid's address names them.
void readSelection(const httplib::Request& req, RowSelection& selection) {
  const auto object = param(req, "object");
  if (!object || object->empty()) throw ApiError(400, "missing object=NAME");
  selection.object = *object;
  if (auto sort = param(req, "sort"); sort && !sort->empty()) selection.sort = *sort;
  const auto dir = param(req, "dir").value_or("asc");
  if (dir != "asc" && dir != "desc") throw ApiError(400, "dir must be asc or desc");
  selection.descending = dir == "desc";
  for (size_t i = 0; i < req.get_param_value_count("filter"); ++i) {
    const auto text = req.get_param_value("filter", i);
    auto f = parseRowFilter(text);
    if (!f) throw ApiError(400, "malformed filter (COL~OP~VALUE): " + text);
    selection.filters.push_back(std::move(*f));
  }
}

void rows(ServerState& state, const httplib::Request& req, httplib::Response& res) {
  const auto entry = connectionOf(state, req);
  RowsRequest r;
  readSelection(req, r);
  r.limit = intParam(req, "limit", 100);
  if (auto a = param(req, "after"); a && !a->empty()) r.after = *a;
  if (auto b = param(req, "before"); b && !b->empty()) r.before = *b;
  r.atEnd = param(req, "at").value_or("") == "end";
  r.count = param(req, "count").value_or("") == "1";
  const auto started = std::chrono::steady_clock::now();
  auto db = state.pool.lease(entry.path);
  std::string body = rowsJson(*db, r);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  res.set_header("Server-Timing", "db;dur=" + std::to_string(ms));
  sendJson(res, 200, body);
}

void query(ServerState& state, const httplib::Request& req, httplib::Response& res) {
  const auto entry = connectionOf(state, req);
  const auto body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("sql") || !body["sql"].is_string()) {
    throw ApiError(400, "expected a JSON body {\"sql\": \"...\"}");
  }
  QueryOptions options;
  options.sql = body["sql"];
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
  std::string queryId;
  if (body.contains("queryId")) {
    if (!body["queryId"].is_string()) throw ApiError(400, "queryId must be a string");
    queryId = body["queryId"];
  }
  auto run = state.queries.start(queryId);
  if (!run) throw ApiError(409, "a query with this id is already running: " + queryId);
  struct Finish {
    QueryRegistry& registry;
    const std::string& id;
    ~Finish() { registry.finish(id); }
  } finish{state.queries, queryId};
  auto db = state.pool.lease(entry.path);
  sendJson(res, 200, runQueries(*db, options, run.get(), &state.stopping));
}

void exportRows(ServerState& state, const httplib::Request& req, httplib::Response& res) {
  const auto entry = connectionOf(state, req);
  const auto format = param(req, "format").value_or("csv");
  if (format != "csv" && format != "json") throw ApiError(400, "format must be csv or json");
  const auto f = format == "csv" ? ExportFormat::Csv : ExportFormat::Json;
  const auto object = param(req, "object");
  const auto sql = param(req, "sql");
  if (!object == !sql) throw ApiError(400, "give object=NAME or sql=SELECT...");
  std::shared_ptr<Exporter> exporter;
  if (object) {
    RowSelection selection;
    readSelection(req, selection);
    exporter = Exporter::forRows(entry.path, selection, f, &state.stopping);
  } else {
    exporter = Exporter::forSql(entry.path, *sql, f, &state.stopping);
  }
  const std::string name = downloadName(object ? *object : "query", exporter->extension());
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_header("Cache-Control", "no-store");
  const std::atomic<bool>* stopping = &state.stopping;
  auto buffer = std::make_shared<std::string>();
  res.set_chunked_content_provider(
      exporter->contentType(), [exporter, buffer, stopping](size_t, httplib::DataSink& sink) {
        if (*stopping) return false;
        buffer->clear();
        bool more = false;
        try {
          more = exporter->fill(*buffer, 64 * 1024);
        } catch (const std::exception&) {
          return false;  // ends the stream early; the client sees an incomplete download
        }
        if (!buffer->empty() && !sink.write(buffer->data(), buffer->size())) return false;
        if (!more) sink.done();
        return true;
      });
}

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

void serveIndex(ServerState& state, httplib::Response& res) {
  const auto index = state.assets.load("index.html");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(index ? *index : placeholderPage(state), "text/html; charset=utf-8");
}

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string refusalReason(const std::string& method, const std::string& host,
                          const std::string* origin, const std::string* fetchSite, int port) {
  const std::string p = std::to_string(port);
  if (!sameText(host, "127.0.0.1:" + p) && !sameText(host, "localhost:" + p)) {
    return "forbidden: unexpected Host header";
  }
  const bool writing =
      method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if (!writing) return {};
  if (origin && !sameText(*origin, "http://127.0.0.1:" + p) &&
      !sameText(*origin, "http://localhost:" + p)) {
    return "forbidden: request from another origin";
  }
  if (fetchSite && (sameText(*fetchSite, "cross-site") || sameText(*fetchSite, "same-site"))) {
    return "forbidden: request from another site";
  }
  return {};
}

void configureServer(httplib::Server& server, ServerState& state) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_payload_max_length(kMaxRequestBody);
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(10);
  server.set_write_timeout(30);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    auto header = [&req](const char* name) -> std::optional<std::string> {
      if (!req.has_header(name)) return std::nullopt;
      return req.get_header_value(name);
    };
    const auto origin = header("Origin");
    const auto site = header("Sec-Fetch-Site");
    const std::string why =
        refusalReason(req.method, header("Host").value_or(""), origin ? &*origin : nullptr,
                      site ? &*site : nullptr, state.port.load());
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    sendError(res, 403, why);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string message = res.status == 413   ? "request body too large"
                                : res.status == 404 ? "not found: " + req.path
                                                    : "request failed";
    sendError(res, res.status, message);
  });

  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, "{\"ok\":true}");
  });
  server.Post(
      "/api/connections/open-file",
      [&state](const httplib::Request& req, httplib::Response& res) { openFile(state, req, res); });
  server.Get("/api/connections", guarded([&state](const httplib::Request&, httplib::Response& res) {
               json list = json::array();
               for (const auto& e : state.store.list()) list.push_back(connectionSummary(e));
               sendJson(res, 200, dump(json{{"connections", list}}));
             }));
  static std::mutex sampleMutex;
  server.Post("/api/sample", guarded([&state](const httplib::Request&, httplib::Response& res) {
                std::string path;
                {
                  std::lock_guard lock(sampleMutex);
                  path = ensureSampleDatabase(state.dataDir);
                }
                const OpenFileCheck check = checkDatabaseFile(path);
                if (check.status != 200) throw ApiError(check.status, check.error);
                sendJson(res, 200, dump(json{{"id", state.store.open(check.canonical)}}));
              }));
  server.Get(R"(/api/connections/([^/]+))",
             guarded([&state](const httplib::Request& req, httplib::Response& res) {
               const auto entry = connectionOf(state, req);
               json info = connectionSummary(entry);
               auto db = state.pool.lease(entry.path);
               info["readOnly"] = db->readOnly();
               info["sqliteVersion"] = sqlite3_libversion();
               sendJson(res, 200, dump(info));
             }));
  server.Delete(R"(/api/connections/([^/]+))",
                guarded([&state](const httplib::Request& req, httplib::Response& res) {
                  const auto entry = connectionOf(state, req);
                  state.store.forget(entry.id);
                  state.pool.drop(entry.path);
                  sendJson(res, 200, "{\"forgotten\":true}");
                }));
  server.Get(R"(/api/connections/([^/]+)/schema)",
             guarded([&state](const httplib::Request& req, httplib::Response& res) {
               const auto entry = connectionOf(state, req);
               auto db = state.pool.lease(entry.path);
               sendJson(res, 200, schemaJson(*db, param(req, "counts").value_or("") == "1"));
             }));
  server.Get(R"(/api/connections/([^/]+)/rows)",
             guarded([&state](const httplib::Request& req, httplib::Response& res) {
               rows(state, req, res);
             }));
  server.Post(R"(/api/connections/([^/]+)/query)",
              guarded([&state](const httplib::Request& req, httplib::Response& res) {
                query(state, req, res);
              }));
  server.Post(R"(/api/queries/([^/]+)/cancel)",
              guarded([&state](const httplib::Request& req, httplib::Response& res) {
                const bool cancelled = state.queries.cancel(req.matches[1]);
                sendJson(res, 200, cancelled ? "{\"cancelled\":true}" : "{\"cancelled\":false}");
              }));
  server.Get(R"(/api/connections/([^/]+)/export)",
             guarded([&state](const httplib::Request& req, httplib::Response& res) {
               exportRows(state, req, res);
             }));
  server.Get(R"(/api(/.*)?)", [](const httplib::Request& req, httplib::Response& res) {
    sendError(res, 404, "not found: " + req.path);
  });
  server.Get(R"(/assets/(.+))", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string relative = req.matches[1];
    const auto body = state.assets.load(relative);
    if (!body) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(*body, contentTypeFor(relative));
  });
  server.Get(R"(/.*)",
             [&state](const httplib::Request&, httplib::Response& res) { serveIndex(state, res); });
}

}  // namespace plovex
