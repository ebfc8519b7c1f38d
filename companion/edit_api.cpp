/*
 * HTTP handlers that edit cells, rows, BLOBs and table structure or return one whole cell, by
 * turning a request into a call on a leased database. Each handler resolves the connection entry
 * first, and the checks made here come before the lease, so a request they refuse never gets as
 * far as leaseFor. The plain JSON writes share write(). The BLOB upload goes its own way because
 * the request body is the value itself, which leaves the request parameters to say which cell it
 * is for.
 */
#include "companion/edit_api.h"

#include <chrono>
#include <string_view>
#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "companion/body_parts.h"
#include "companion/edit.h"
#include "companion/exact_value.h"
#include "companion/structure.h"

namespace plovex {

namespace {

using nlohmann::json;

using WriteFn = JsonReply (*)(Db&, const json&);

http::Response write(ServerState& state, http::Request& req, WriteFn fn) {
  const auto entry = connectionOf(state, req);
  const json body = parseJsonText(req.body);
  // Text that does not parse comes back as a discarded value, which is no object either, so this
  // one check answers 400 for malformed JSON and for a bare array or number.
  if (!body.is_object()) throw ApiError(400, "expected a JSON object body");
  auto db = leaseFor(state, entry, req);
  const JsonReply reply = fn(*db, body);
  return jsonReply(reply.status, reply.body);
}

// Makes a column name fit for a quoted header value: each byte other than a letter, digit, hyphen
// or underscore becomes an underscore, so "a b/c" with "png" gives a_b_c.png. The loop uses
// unsigned char because isalnum is undefined for negative values.
std::string safeFileName(const std::string& stem, const char* extension) {
  std::string out;
  for (unsigned char c : stem) out += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  return (out.empty() ? std::string("cell") : out) + "." + extension;
}

struct FileKind {
  const char* contentType;
  const char* extension;
};

// What a BLOB's first bytes say it is, for the name and type of its download; the page's BLOB
// viewer knows the same signatures.
FileKind blobKind(std::string_view bytes) {
  static constexpr struct {
    std::string_view magic;
    FileKind kind;
  } kSignatures[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), {"image/png", "png"}},
      {std::string_view("\xff\xd8\xff", 3), {"image/jpeg", "jpg"}},
      {std::string_view("GIF8", 4), {"image/gif", "gif"}},
      {std::string_view("%PDF-", 5), {"application/pdf", "pdf"}},
      {std::string_view("PK\x03\x04", 4), {"application/zip", "zip"}},
      {std::string_view("\x1f\x8b", 2), {"application/gzip", "gz"}},
      {std::string_view("SQLite format 3\0", 16), {"application/vnd.sqlite3", "sqlite"}},
  };
  for (const auto& s : kSignatures) {
    if (bytes.substr(0, s.magic.size()) == s.magic) return s.kind;
  }
  // Bytes 4 to 7 of a RIFF file hold its size and vary, so the format name is compared at offset
  // 8. The length test comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return {"image/webp", "webp"};
  }
  return {"application/octet-stream", "bin"};
}

}  // namespace

http::Response editCellRoute(ServerState& state, http::Request& req) {
  return write(state, req, updateCell);
}
http::Response insertRowRoute(ServerState& state, http::Request& req) {
  return write(state, req, insertRow);
}
http::Response deleteRowsRoute(ServerState& state, http::Request& req) {
  return write(state, req, deleteRows);
}
http::Response duplicateRowRoute(ServerState& state, http::Request& req) {
  return write(state, req, duplicateRow);
}

http::Response replaceBlobRoute(ServerState& state, http::Request& req) {
  const auto entry = connectionOf(state, req);
  const auto type = req.header("Content-Type").value_or("");
  // Anything after a semicolon is ignored; without one, find gives npos and the whole header is
  // compared. A missing header counts as empty and is refused.
  if (!http::equalsIgnoringCase(type.substr(0, type.find(';')), "application/octet-stream")) {
    throw ApiError(415, "send the file's bytes as Content-Type: application/octet-stream");
  }
  json request = json::object();
  for (const char* name : {"object", "column"}) {
    if (auto v = req.param(name)) request[name] = *v;
  }
  // These two are JSON within a parameter, so a key arrives as text such as [7] and is parsed
  // here, while object and column above stay plain strings.
  for (const char* name : {"key", "seen"}) {
    const auto text = req.param(name);
    if (!text) continue;
    request[name] = parseJsonText(*text);
    if (request[name].is_discarded()) throw ApiError(400, std::string(name) + " must be JSON");
  }
  // A large file on a slow link takes longer than the usual deadline.
  if (req.work) req.work->setDeadline(http::WorkToken::Clock::now() + std::chrono::minutes(30));
  auto db = leaseFor(state, entry, req);
  BodyParts body(req);
  const JsonReply reply = replaceBlob(*db, request, body.declared(), body.reader());
  return jsonReply(reply.status, reply.body);
}

http::Response structureRoute(ServerState& state, http::Request& req) {
  const auto entry = connectionOf(state, req);
  const json body = parseJsonText(req.body);
  auto db = leaseFor(state, entry, req);
  return jsonReply(200, changeStructure(*db, body));
}

http::Response cellRoute(ServerState& state, http::Request& req) {
  const auto entry = connectionOf(state, req);
  const auto object = req.param("object");
  const auto key = req.param("key");
  const auto column = req.param("column");
  if (!object || !key || !column) throw ApiError(400, "give object=, key= and column=");
  const auto as = req.param("as").value_or("raw");
  if (as != "raw" && as != "json") throw ApiError(400, "as must be raw or json");
  auto db = leaseFor(state, entry, req);
  const CellContent c = readCell(*db, *object, *key, *column);
  // The JSON form pairs the value with its seen token, which a later write sends back to show what
  // it expects to replace.
  if (as == "json") {
    return jsonReply(200, json{{"value", c.exact}, {"seen", c.seen}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  http::Reply r;
  const FileKind kind = c.type == SQLITE_BLOB ? blobKind(c.bytes) : FileKind{"text/plain; charset=utf-8", "txt"};
  r.contentType = kind.contentType;
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + safeFileName(*column, kind.extension) + "\"");
  r.body = c.bytes;
  return r;
}

}  // namespace plovex
