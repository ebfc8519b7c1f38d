// Writes through the API against real SQLite files: cell edits with their conflict check, rows
// inserted, deleted and duplicated, undo by writing old values back, WITHOUT ROWID tables, type
// affinity, awkward names, and the refusals (read-only file, views, cross-site requests).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// One value read straight from the file: typeof() and the value as text.
std::pair<std::string, std::string> stored(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // The caller's query must call its column v. A text comes back quoted, as text and 'uno', a BLOB
  // as blob and X'00FF', and a NULL as null and the word NULL, so neither column is a null pointer
  // once there is a row. Only the first row is read.
  sqlite3_prepare_v2(h, ("SELECT typeof(v), quote(v) FROM (" + sql + ")").c_str(), -1, &s, nullptr);
  // The answer when the query fails or finds no row. It differs from a stored NULL, whose type
  // reads null.
  std::pair<std::string, std::string> out{"none", ""};
  if (s && sqlite3_step(s) == SQLITE_ROW) {
    out = {reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
           reinterpret_cast<const char*>(sqlite3_column_text(s, 1))};
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

std::string percentEncoded(const std::string& text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and a negative char would
  // print as more than two hex digits.
  for (unsigned char c : text) {
    // Room for the percent sign, two digits and the closing zero. [1] becomes %5B1%5D, and a ü in
    // UTF-8 becomes its two bytes, %C3%BC.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return out;
}

// Each test gets its own directory, database file and server, so a test may change rows freely.
// Checks go both through the API and, with stored(), past the server to the file.
class Edit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables differ in how a row can be addressed: t by its INTEGER PRIMARY KEY, nokey by its
    // hidden rowid, w by two key columns. In shadow the three names of the rowid are taken by
    // ordinary columns, so no name reaches it. Row 3 of t gets a name of 100000 characters, as
    // hex() writes two for each of the 50000 zero bytes.
    execSql(db_, R"sql(
      CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'none', n INTEGER,
                      r REAL, any_, pic BLOB, twice INTEGER GENERATED ALWAYS AS (n * 2));
      INSERT INTO t (id, name, n, r, any_, pic) VALUES
        (1, 'one', 1, 1.5, 7, x'00ff'), (2, 'two', 2, NULL, 'text', NULL),
        (3, 'long', 3, NULL, NULL, NULL);
      UPDATE t SET name = replace(hex(zeroblob(50000)), '0', 'x') WHERE id = 3;
      CREATE TABLE nokey (a, b);
      INSERT INTO nokey VALUES (10, 'ten');
      CREATE TABLE w (a TEXT, b INTEGER, v, PRIMARY KEY (a, b)) WITHOUT ROWID;
      INSERT INTO w VALUES ('k', 1, 'first'), ('k', 2, 'second');
      CREATE TABLE "we""ird tåble" ("co l""ü" TEXT, "2nd" INTEGER);
      INSERT INTO "we""ird tåble" VALUES ('ä', 1);
      CREATE TABLE shadow (rowid, _rowid_, oid);
      INSERT INTO shadow VALUES (1, 2, 3);
      CREATE VIEW v AS SELECT id, name FROM t;
    )sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  std::pair<int, json> post(const std::string& what, const json& body,
                            const httplib::Headers& headers = {}) {
    auto c = server_->client();
    const auto res = c.Post(("/api/connections/" + id_ + "/edit/" + what).c_str(), headers,
                            body.dump(), "application/json");
    // An ASSERT needs a function that returns void, so a missing reply is recorded here and handed
    // on as status 0, which no expected status equals.
    EXPECT_TRUE(res);
    if (!res) return {0, json()};
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing,
    // and the caller's status check can still report it.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // A BLOB upload: the file's bytes as the body, with a length or chunked.
  std::pair<int, json> postBlob(const json& cell, const std::string& bytes, bool chunked = false,
                                const httplib::Headers& headers = {},
                                const char* type = "application/octet-stream") {
    // object and column as text, key and seen as JSON.
    std::string query;
    // A cell of object t, key [1] and seen null ends as object=t, key=%5B1%5D and seen=null. A
    // missing seen adds nothing to the query, which is not the same as a seen of null.
    for (const auto& [name, v] : cell.items()) {
      const bool text = name == "object" || name == "column";
      query += (query.empty() ? "?" : "&") + name + "=" + percentEncoded(text ? v.get<std::string>() : v.dump());
    }
    const std::string path = "/api/connections/" + id_ + "/edit/blob" + query;
    auto c = server_->client();
    // Given a provider and no length, httplib sends the body chunked. The provider may hold bytes
    // by reference because Post returns only after the request is over.
    const auto res =
        chunked ? c.Post(path.c_str(), headers,
                         [&bytes](size_t offset, httplib::DataSink& sink) {
                           // done() ends the chunked body; without it the provider would be asked
                           // for more. A 3 MiB body goes out in 32 writes of at most 100000 bytes.
                           if (offset >= bytes.size()) {
                             sink.done();
                             return true;
                           }
                           return sink.write(bytes.data() + offset, std::min<size_t>(100000, bytes.size() - offset));
                         },
                         type)
                : c.Post(path.c_str(), headers, bytes, type);
    EXPECT_TRUE(res);
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // The cell as the server downloads it, raw and not as JSON, so large BLOBs can be compared byte
  // by byte. The column goes into the query unescaped, so it must be a plain name.
  std::string cellBytes(const std::string& object, const json& key, const std::string& column) {
    auto c = server_->client();
    const auto res = c.Get(("/api/connections/" + id_ + "/cell?object=" + percentEncoded(object) +
                            "&key=" + percentEncoded(key.dump()) + "&column=" + column)
                               .c_str());
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }

  // Asks for the row keys along with the rows. The limit of 1000 is far above what the fixture's
  // tables hold, so one page is the whole table.
  json rows(const std::string& object) {
    auto c = server_->client();
    const auto res = c.Get(("/api/connections/" + id_ + "/rows?keys=1&limit=1000&object=" +
                            percentEncoded(object))
                               .c_str());
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return res ? json::parse(res->body) : json();
  }

  // tmp_ comes first because db_ is built from it, and it is destroyed last, after the server that
  // has the file open.
  TempDir tmp_;
  std::string db_ = tmp_ / "edit.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(Edit, RowsCarryTheirKeysAndAnEditWritesOneCell) {
  const json page = rows("t");
  ASSERT_EQ(page["rowKeys"].size(), 3u);
  // A key is an array even when it has a single column, so one form serves both t and w.
  EXPECT_EQ(page["rowKeys"][0], json::array({1}));
  const auto [status, reply] =
      post("cell", {{"object", "t"}, {"key", page["rowKeys"][0]}, {"column", "name"}, {"value", "uno"}, {"seen", "one"}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["cell"], "uno");
  EXPECT_EQ(reply["previous"], "one");
  EXPECT_EQ(reply["key"], json::array({1}));
  // Read from the file and not from the reply, so the edit must have been committed. The next
  // check shows that the neighbouring row was not touched.
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 1").second, "'uno'");
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 2").second, "'two'");
  // Views, tables without a usable key and generated columns are refused.
  EXPECT_EQ(post("cell", {{"object", "v"}, {"key", {1}}, {"column", "name"}, {"value", "x"}, {"seen", "uno"}}).first, 403);
  // A row here does have a rowid, but with all three of its names shadowed no statement can
  // address it, so the edit is refused.
  EXPECT_EQ(post("cell", {{"object", "shadow"}, {"key", {1}}, {"column", "oid"}, {"value", 1}, {"seen", 3}}).first, 403);
  EXPECT_FALSE(rows("nokey").contains("rowKeys") && rows("shadow").contains("rowKeys"));
  // A generated column is a bad request, 400, while an object that cannot be edited at all is 403
  // and a key that finds no row is 404.
  EXPECT_EQ(post("cell", {{"object", "t"}, {"key", {1}}, {"column", "twice"}, {"value", 1}, {"seen", 2}}).first, 400);
  EXPECT_EQ(post("cell", {{"object", "t"}, {"key", {99}}, {"column", "name"}, {"value", "x"}, {"seen", "y"}}).first, 404);
}

TEST_F(Edit, AValueChangedMeanwhileIsNotOverwrittenAndTheCurrentValueComesBack) {
  // Stands for another program writing between the moment the user read 'two' and the moment the
  // edit arrives.
  execSql(db_, "UPDATE t SET name = 'changed elsewhere' WHERE id = 2");
  const json edit = {{"object", "t"}, {"key", {2}}, {"column", "name"}, {"value", "mine"}, {"seen", "two"}};
  const auto [status, reply] = post("cell", edit);
  ASSERT_EQ(status, 409) << reply.dump();
  EXPECT_EQ(reply["current"], "changed elsewhere");
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 2").second, "'changed elsewhere'");
  // Having seen the current value, the user may still write theirs.
  json retry = edit;
  // currentSeen goes back just as it came. It is separate from current, which is the value to
  // show.
  retry["seen"] = reply["currentSeen"];
  EXPECT_EQ(post("cell", retry).first, 200);
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 2").second, "'mine'");
}

TEST_F(Edit, LongValuesAreCheckedByDigest) {
  auto c = server_->client();
  const auto res = c.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B3%5D&column=name&as=json").c_str());
  ASSERT_TRUE(res && res->status == 200);
  const json cell = json::parse(res->body);
  EXPECT_EQ(cell["value"].get<std::string>().size(), 100000u);
  // For a value this long, seen is a digest in place of the text, so an edit need not send 100000
  // characters back.
  ASSERT_TRUE(cell["seen"].contains("digest"));
  const json edit = {{"object", "t"}, {"key", {3}}, {"column", "name"}, {"value", "short"}, {"seen", cell["seen"]}};
  // One more character makes the digest stale and the edit is refused. Cutting the text back to
  // 100000 restores the old content, and the same edit then passes: the check goes by what the
  // cell holds, not by whether it was written in between.
  execSql(db_, "UPDATE t SET name = name || 'y' WHERE id = 3");
  EXPECT_EQ(post("cell", edit).first, 409);
  execSql(db_, "UPDATE t SET name = substr(name, 1, 100000) WHERE id = 3");
  EXPECT_EQ(post("cell", edit).first, 200);
  const auto raw = c.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B1%5D&column=pic").c_str());
  ASSERT_TRUE(raw && raw->status == 200);
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  EXPECT_EQ(raw->body, std::string("\x00\xff", 2));
  EXPECT_EQ(raw->get_header_value("Content-Type"), "application/octet-stream");
}

// A BLOB downloads under its column's name with the extension and type its first bytes say;
// text is .txt, and bytes of no known kind stay .bin.
TEST_F(Edit, ACellDownloadIsNamedAndTypedByWhatItHolds) {
  // The last case shows that the stored value decides and not the declared type: pic is a BLOB
  // column, but that affinity leaves a text a text, and it is served as one.
  const struct {
    const char* value;  // SQL
    const char* type;
    const char* name;
  } cases[] = {
      {"x'89504e470d0a1a0a0000000d49484452'", "image/png", "pic.png"},
      {"x'ffd8ffe000104a464946'", "image/jpeg", "pic.jpg"},
      {"x'474946383961'", "image/gif", "pic.gif"},
      {"x'52494646240000005745425056503820'", "image/webp", "pic.webp"},
      {"x'255044462d312e37'", "application/pdf", "pic.pdf"},
      {"x'89504e47'", "application/octet-stream", "pic.bin"},  // a signature cut short
      {"x'00ff'", "application/octet-stream", "pic.bin"},
      {"'a text'", "text/plain; charset=utf-8", "pic.txt"},
  };
  auto c = server_->client();
  for (const auto& k : cases) {
    // The value is spliced in as SQL and written past the server, so each download must reflect
    // what the file holds at that moment.
    execSql(db_, std::string("UPDATE t SET pic = ") + k.value + " WHERE id = 1");
    const auto raw = c.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B1%5D&column=pic").c_str());
    ASSERT_TRUE(raw && raw->status == 200) << k.value;
    EXPECT_EQ(raw->get_header_value("Content-Type"), k.type) << k.value;
    EXPECT_EQ(raw->get_header_value("Content-Disposition"), std::string("attachment; filename=\"") + k.name + "\"") << k.value;
  }
}

// Several MiB, past what a JSON edit may carry; bytes of every value.
std::string largeBlob(size_t size, int salt) {
  std::string out(size, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds each value once. The salt shifts the
  // pattern: 1 starts 01 08 0F and 4 starts 04 0B 12, so two uploads with different small salts
  // cannot be mistaken for each other.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + salt) % 256);
  return out;
}

TEST_F(Edit, ABlobOfManyMegabytesReplacesACellWithALengthOrChunked) {
  // An update trigger would see a BLOB written in place as zeros: it must see the bytes.
  execSql(db_, "CREATE TABLE files (id INTEGER PRIMARY KEY, data BLOB); INSERT INTO files VALUES (1, NULL), (2, x'00');"
               "CREATE TABLE logged (data BLOB); INSERT INTO logged VALUES (NULL);"
               "CREATE TABLE log (head TEXT);"
               "CREATE TRIGGER logged_data AFTER UPDATE OF data ON logged"
               "  BEGIN INSERT INTO log VALUES (hex(substr(NEW.data, 1, 3))); END;");
  // The four cells take different ways to the same result. seen starts as what the cell holds
  // before the first upload and is replaced after each one.
  struct Case {
    const char* object;
    json key;
    const char* column;
    json seen;
  } cases[] = {
      {"files", {1}, "data", nullptr},  // written in place
      {"logged", {1}, "data", nullptr},  // read whole: its trigger reads the value
      {"t", {1}, "pic", {{"base64", "AP8="}}},  // read whole: it has a generated column
      {"w", {"k", 1}, "v", "first"},  // WITHOUT ROWID
  };
  // Both the seed of the bytes and the count of uploads so far: four cells with three uploads each
  // use the salts 1 to 12.
  int salt = 0;
  for (auto& k : cases) {
    // The second one replaces a large value, seen by its digest.
    for (const bool chunked : {false, false, true}) {
      SCOPED_TRACE(std::string(k.object) + (chunked ? ", chunked" : ", with a length"));
      // Must be read before the next line raises salt. It is then 0, 3, 6 or 9 for the first
      // upload to a cell.
      const bool first = salt % 3 == 0;
      const std::string bytes = largeBlob(3 << 20, ++salt);
      const auto [status, reply] =
          postBlob({{"object", k.object}, {"key", k.key}, {"column", k.column}, {"seen", k.seen}}, bytes, chunked);
      ASSERT_EQ(status, 200) << reply.dump();
      EXPECT_EQ(reply["key"], k.key);
      EXPECT_EQ(reply["cell"]["blob"], bytes.size());
      // Only the first upload replaces something small: a NULL, two bytes or a short text. The
      // later ones replace 3 MiB, too much to send back.
      EXPECT_EQ(reply.contains("previous"), first) << "the old value is undoable up to 512 KiB";
      // A plain comparison inside EXPECT_TRUE, so a failure does not print two strings of 3 MiB.
      EXPECT_TRUE(cellBytes(k.object, k.key, k.column) == bytes) << "the stored bytes differ";
      // The next upload must name the value just stored; with the old seen it would get a 409.
      k.seen = reply["seen"];
    }
  }
  // The cell in logged is the second one, so its uploads had the salts 4, 5 and 6. Salt 4 gives
  // the bytes 4, 11 and 18, which is 040B12. A trigger that ran before the bytes were in place
  // would have logged 000000.
  EXPECT_EQ(stored(db_, "SELECT group_concat(head, ' ') AS v FROM log").second, "'040B12 050C13 060D14'");
  EXPECT_EQ(stored(db_, "SELECT hex(data) AS v FROM files WHERE id = 2").second, "'00'");
  EXPECT_EQ(stored(db_, "SELECT v FROM w WHERE b = 2").second, "'second'");
}

TEST_F(Edit, ABlobUploadKeepsTheEditRules) {
  // AP8= is base64 for the bytes 00 ff, which row 1 holds at the start. The UPDATE that follows
  // makes this seen stale.
  const json cell = {{"object", "t"}, {"key", {1}}, {"column", "pic"}, {"seen", {{"base64", "AP8="}}}};
  // Changed meanwhile: nothing written, the current value comes back.
  execSql(db_, "UPDATE t SET pic = x'0102' WHERE id = 1");
  const auto [status, reply] = postBlob(cell, largeBlob(2 << 20, 0));
  EXPECT_EQ(status, 409) << reply.dump();
  EXPECT_TRUE(reply.contains("currentSeen"));
  EXPECT_EQ(stored(db_, "SELECT hex(pic) AS v FROM t WHERE id = 1").second, "'0102'");
  json retry = cell;
  retry["seen"] = reply["currentSeen"];
  EXPECT_EQ(postBlob(retry, "abc").first, 200);
  // The type is checked along with the bytes: abc would also pass as text, but an upload must
  // store a BLOB.
  EXPECT_EQ(stored(db_, "SELECT pic AS v FROM t WHERE id = 1"), std::make_pair(std::string("blob"), std::string("X'616263'")));

  // A large value is checked by its digest, read part by part.
  execSql(db_, "CREATE TABLE files (data BLOB); INSERT INTO files VALUES (NULL)");
  // The table declares no key, so [1] is the rowid of its only row.
  const json file = {{"object", "files"}, {"key", {1}}, {"column", "data"}};
  json upload = file;
  // A null seen says the cell was seen to be NULL, which is true here. It is not the same as
  // sending no seen, which is refused further down.
  upload["seen"] = nullptr;
  const auto [first, written] = postBlob(upload, largeBlob(1 << 20, 1));
  ASSERT_EQ(first, 200) << written.dump();
  upload["seen"] = written["seen"];
  // One byte longer than the 1048576 just uploaded, so the digest kept from that upload no longer
  // fits.
  execSql(db_, "UPDATE files SET data = randomblob(1048577)");
  const auto [again, changed] = postBlob(upload, largeBlob(1 << 20, 2));
  EXPECT_EQ(again, 409) << changed.dump();
  EXPECT_EQ(changed["current"]["blob"], (1 << 20) + 1);
  upload["seen"] = changed["currentSeen"];
  EXPECT_EQ(postBlob(upload, largeBlob(1 << 20, 2)).first, 200);

  // cell still carries its first seen, stale by now. The answers are 403 and 415 and not 409, so
  // these refusals win over the conflict check.
  EXPECT_EQ(postBlob(cell, "x", false, {{"Origin", "http://evil.example"}}).first, 403);
  EXPECT_EQ(postBlob(cell, "x", false, {{"Sec-Fetch-Site", "cross-site"}}).first, 403);
  EXPECT_EQ(postBlob(cell, "x", false, {}, "text/plain").first, 415) << "a form cannot send one";
  EXPECT_EQ(postBlob({{"object", "v"}, {"key", {1}}, {"column", "name"}, {"seen", "x"}}, "x").first, 403);
  EXPECT_EQ(postBlob({{"object", "t"}, {"key", {1}}, {"column", "twice"}, {"seen", 2}}, "x").first, 400);
  EXPECT_EQ(postBlob({{"object", "t"}, {"key", {1}}, {"column", "pic"}}, "x").first, 400) << "no seen";
  // Beyond SQLite's length limit the length alone is refused.
  RawConnection big(server_->port());
  // Only the head is sent and no body follows, so the answer must come from Content-Length alone.
  // The length is one more than SQLite's default limit of 1000000000 bytes.
  big.send(requestHead("POST", "/api/connections/" + id_ + "/edit/blob?object=t&key=%5B1%5D&column=pic&seen=null",
                       server_->port(), "Content-Type: application/octet-stream\r\nContent-Length: 1000000001\r\n"));
  EXPECT_EQ(big.readReply().substr(0, 12), "HTTP/1.1 413");
  // Still abc from the accepted retry: none of the refused uploads reached the cell.
  EXPECT_EQ(stored(db_, "SELECT hex(pic) AS v FROM t WHERE id = 1").second, "'616263'");
}

TEST_F(Edit, ValuesKeepTheirTypeByTheColumnsAffinity) {
  struct Case {
    const char* column;
    json value;
    const char* type;
    const char* quoted;
  } cases[] = {
      {"n", "12", "integer", "12"},          // typed text in an INTEGER column
      {"n", 12, "integer", "12"},
      {"n", "twelve", "text", "'twelve'"},
      {"name", "12", "text", "'12'"},        // text stays text
      {"r", "2.5", "real", "2.5"},
      {"r", 3, "real", "3.0"},
      {"any_", 12, "integer", "12"},         // no affinity: the value's own type
      {"any_", "12", "text", "'12'"},
      {"any_", json{{"int", "9007199254740993"}}, "integer", "9007199254740993"},
      {"pic", json{{"base64", "AAEC"}}, "blob", "X'000102'"},
      {"any_", nullptr, "null", "NULL"},
      {"any_", json{{"real", "2"}}, "real", "2.0"},  // a whole-number REAL JSON cannot tell apart
      {"any_", json{{"real", "1e-7"}}, "real", "1.0e-07"},
  };
  // The cases run in order on the same row, so a later case for a column finds what the earlier
  // one stored. That is why seen is read afresh each time.
  for (const auto& c : cases) {
    const std::string where = std::string("SELECT ") + c.column + " AS v FROM t WHERE id = 1";
    // The value seen is whatever is there now, read back as the rows give it.
    auto page = rows("t");
    const auto& columns = page["columns"];
    // The rows come as arrays, so the column's position has to be looked up first. The name must
    // be among the columns, as nothing else stops the loop.
    size_t index = 0;
    while (columns[index] != c.column) ++index;
    json now = page["rows"][0][index];
    // In a page of rows a BLOB may come as its size only, which cannot serve as seen. The cell's
    // own JSON form gives a seen that can.
    if (now.is_object() && now.contains("blob")) {
      auto cl = server_->client();
      now = json::parse(cl.Get(("/api/connections/" + id_ + "/cell?object=t&key=%5B1%5D&as=json&column=" + c.column).c_str())->body)["seen"];
    }
    const auto [status, reply] = post("cell", {{"object", "t"}, {"key", {1}}, {"column", c.column}, {"value", c.value}, {"seen", now}});
    ASSERT_EQ(status, 200) << c.column << " " << c.value.dump() << ": " << reply.dump();
    // Type and text are compared together: 3 sent to the REAL column r must be stored as real and
    // 3.0, not as integer and 3.
    EXPECT_EQ(stored(db_, where), (std::pair<std::string, std::string>{c.type, c.quoted})) << c.column << " " << c.value.dump();
  }
  // The old value of an edit, written back by Undo, keeps a whole-number REAL a REAL in a column
  // without affinity.
  post("cell", {{"object", "t"}, {"key", {1}}, {"column", "any_"}, {"value", json{{"real", "4.0"}}}, {"seen", 1e-7}});
  // The seen 4 matches the stored 4.0, since a client that reads JSON may not be able to tell the
  // two apart. Whether the cell was a REAL is told by previous instead.
  const auto [status, reply] = post("cell", {{"object", "t"}, {"key", {1}}, {"column", "any_"}, {"value", 5}, {"seen", 4}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["previous"], json({{"real", "4.0"}}));
  // Sent back as a plain 4, the value would be stored as an integer here, because the column has
  // no affinity to turn it into a REAL.
  post("cell", {{"object", "t"}, {"key", {1}}, {"column", "any_"}, {"value", reply["previous"]}, {"seen", reply["seen"]}});
  EXPECT_EQ(stored(db_, "SELECT any_ AS v FROM t WHERE id = 1"), (std::pair<std::string, std::string>{"real", "4.0"}));
}

TEST_F(Edit, IntegersBeyond64BitsAreRefusedNeverRounded) {
  auto c = server_->client();
  // Takes the body as text, unlike post(): a json object holds such a number only as a rounded
  // double, so the digits would be lost before they were sent.
  const auto send = [&](const std::string& what, const std::string& body) {
    const auto res = c.Post(("/api/connections/" + id_ + "/edit/" + what).c_str(), body, "application/json");
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  };
  // One number far too long, then the nearest misses on both sides: one above the largest 64-bit
  // integer and one below the smallest.
  for (const std::string big : {"12345678901234567890123", "9223372036854775808", "-9223372036854775809"}) {
    // The number is tried in three places: as a new value, in an inserted row and as a key.
    // Rounded in a key, it could address a different row.
    for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
             {"cell", R"({"object":"t","key":[1],"column":"n","value":)" + big + R"(,"seen":1})"},
             {"insert", R"({"object":"t","values":{"n":)" + big + "}}"},
             {"cell", R"({"object":"t","key":[)" + big + R"(],"column":"n","value":5,"seen":1})"}}) {
      const auto [status, reply] = send(what, body);
      EXPECT_EQ(status, 400) << body;
      EXPECT_NE(reply.find("beyond 64 bits"), std::string::npos) << reply;
    }
  }
  // Three rows with n still 1, 2 and 3: nothing was inserted and no rounded value was stored.
  EXPECT_EQ(runShell("sqlite3 '" + db_ + "' 'SELECT count(*), group_concat(n) FROM t'"), "3|1,2,3\n");
  // The largest value that fits is accepted and must come back digit for digit; through a double
  // it would become 9223372036854775808. The seen 1 still holds because the refused edits changed
  // nothing.
  EXPECT_EQ(send("cell", R"({"object":"t","key":[1],"column":"n","value":9223372036854775807,"seen":1})").first, 200);
  EXPECT_EQ(runShell("sqlite3 '" + db_ + "' 'SELECT n, typeof(n) FROM t WHERE id = 1'"), "9223372036854775807|integer\n");
}

TEST_F(Edit, WithoutRowidTablesAreAddressedByTheirPrimaryKey) {
  const json page = rows("w");
  // The key lists the values in the order of PRIMARY KEY (a, b).
  EXPECT_EQ(page["rowKeys"][1], json::array({"k", 2}));
  auto [status, reply] = post("cell", {{"object", "w"}, {"key", {"k", 2}}, {"column", "v"}, {"value", "2nd"}, {"seen", "second"}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(stored(db_, "SELECT v FROM w WHERE b = 2").second, "'2nd'");
  // Changing a key column answers the row's new key.
  std::tie(status, reply) = post("cell", {{"object", "w"}, {"key", {"k", 2}}, {"column", "b"}, {"value", "20"}, {"seen", 2}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["key"], json::array({"k", 20}));
  // The arrays are spelled out because nlohmann reads a braced list of pairs that start with a
  // string as an object: {{"k", 20}} would become {"k": 20}, not a list with one key.
  std::tie(status, reply) = post("delete", {{"object", "w"}, {"keys", json::array({json::array({"k", 20})})}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 1);
  EXPECT_EQ(stored(db_, "SELECT count(*) AS v FROM w").second, "1");
  // Undo: the deleted row goes back with its values.
  std::tie(status, reply) = post("insert", {{"object", "w"}, {"values", reply["rows"][0]["values"]}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(stored(db_, "SELECT v FROM w WHERE b = 20").second, "'2nd'");
  // A duplicate of a row keyed by its primary key is a duplicate key.
  EXPECT_EQ(post("duplicate", {{"object", "w"}, {"key", {"k", 1}}}).first, 400);
}

TEST_F(Edit, InsertDeleteDuplicateAndUndoOnANameWithQuotesSpacesAndNonAscii) {
  const std::string table = "we\"ird tåble";
  // The quote in the name must be doubled wherever it goes into SQL, while the API takes the name
  // as it is. The same holds for the column co l"ü.
  auto [status, reply] = post("insert", {{"object", table}, {"values", {{"co l\"ü", "é"}, {"2nd", "2"}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["row"], json::array({"é", 2}));
  const json inserted = reply["key"];
  std::tie(status, reply) = post("duplicate", {{"object", table}, {"key", inserted}});
  ASSERT_EQ(status, 200) << reply.dump();
  // Here the key is the hidden rowid, so the copy gets one of its own.
  EXPECT_NE(reply["key"], inserted);
  // The inserted row and its copy; the fixture's own row holds ä and is not counted.
  EXPECT_EQ(stored(db_, "SELECT count(*) AS v FROM \"we\"\"ird tåble\" WHERE \"co l\"\"ü\" = 'é'").second, "2");
  std::tie(status, reply) = post("delete", {{"object", table}, {"keys", {inserted, reply["key"]}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 2);
  // A rowid that no column names comes back with the row on undo, so the row gets its key back.
  const json values = reply["rows"][0]["values"];
  EXPECT_TRUE(values.contains("rowid")) << values.dump();
  std::tie(status, reply) = post("insert", {{"object", table}, {"values", values}});
  ASSERT_EQ(status, 200) << reply.dump();
  // The same key as before the delete, so earlier edits that name this row by its key can still
  // find it.
  EXPECT_EQ(reply["key"], inserted);
}

TEST_F(Edit, UndoingAnInsertOrDuplicateDeletesTheRowOnlyWhileItHoldsWhatWasInserted) {
  auto [status, inserted] = post("insert", {{"object", "t"}, {"values", {{"name", "new"}, {"n", 4}}}});
  ASSERT_EQ(status, 200) << inserted.dump();
  EXPECT_EQ(inserted["seen"]["name"], "new");
  EXPECT_FALSE(inserted["seen"].contains("twice"));  // generated: follows the others
  json duplicated;
  std::tie(status, duplicated) = post("duplicate", {{"object", "t"}, {"key", {3}}});
  ASSERT_EQ(status, 200) << duplicated.dump();
  EXPECT_TRUE(duplicated["seen"]["name"].contains("digest"));  // a long value, seen by its digest
  // seen runs parallel to keys, one entry for each row, holding the values the insert or duplicate
  // reported. This is what makes the delete conditional.
  const auto undo = [&](const json& row) {
    return post("delete", {{"object", "t"}, {"keys", {row["key"]}}, {"seen", {row["seen"]}}});
  };
  const auto count = [&](const json& row) {
    return stored(db_, "SELECT count(*) AS v FROM t WHERE id = " + row["key"][0].dump()).second;
  };
  struct Case {
    const char* what;
    const json& row;
    const char* change;  // by another program, or nothing
  };
  // One change is to a short value compared directly, the other to a long one compared by its
  // digest. Both must stop the undo.
  for (const Case& c : {Case{"insert", inserted, "UPDATE t SET n = 40 WHERE id = ?"},
                        Case{"duplicate", duplicated, "UPDATE t SET name = name || 'y' WHERE id = ?"}}) {
    // The question mark is not a bound parameter: it is replaced in the text by the row's id, as
    // execSql gets plain SQL.
    execSql(db_, std::string(c.change).replace(std::string(c.change).find('?'), 1, c.row["key"][0].dump()));
    json reply;
    std::tie(status, reply) = undo(c.row);
    ASSERT_EQ(status, 409) << c.what << ": " << reply.dump();
    EXPECT_EQ(reply["key"], c.row["key"]) << c.what;
    // Seven values, one for each column of t, with the generated one included.
    EXPECT_EQ(reply["row"].size(), 7u) << c.what;  // the row as it is now
    EXPECT_EQ(count(c.row), "1") << c.what << ": their change is kept";
  }
  // Unchanged, it goes.
  json reply, fresh;
  // 0.1 has no exact binary form, so this also shows that a REAL survives the trip through JSON
  // and back closely enough to match.
  std::tie(status, fresh) = post("insert", {{"object", "t"}, {"values", {{"name", "again"}, {"r", 0.1}}}});
  std::tie(status, reply) = undo(fresh);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 1);
  EXPECT_EQ(count(fresh), "0");
  // A delete without seen values deletes as before, changed or not.
  std::tie(status, reply) = post("delete", {{"object", "t"}, {"keys", {inserted["key"], duplicated["key"]}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 2);
  // One key with no seen entry is a mismatch and is refused instead of being taken as a delete
  // without a check. A seen that names an unknown column is refused as well.
  EXPECT_EQ(post("delete", {{"object", "t"}, {"keys", {{1}}}, {"seen", json::array()}}).first, 400);
  EXPECT_EQ(post("delete", {{"object", "t"}, {"keys", {{1}}}, {"seen", {{{"nope", 1}}}}}).first, 400);
}

TEST_F(Edit, InsertLeavesDefaultsAndGeneratedColumnsToSqliteAndUndoRestoresAnEdit) {
  // Only n is given, so id, name and twice have to be filled in by SQLite: twice becomes 5 * 2 =
  // 10.
  auto [status, reply] = post("insert", {{"object", "t"}, {"values", {{"n", 5}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["row"][1], "none");  // the column's default
  EXPECT_EQ(reply["row"][6], 10);      // generated from n
  EXPECT_EQ(post("insert", {{"object", "t"}, {"values", {{"twice", 1}}}}).first, 400);
  // Naming a column with null is not the same as leaving it out: the default 'none' does not step
  // in, and the constraint fails.
  EXPECT_EQ(post("insert", {{"object", "t"}, {"values", {{"name", nullptr}}}}).first, 400);  // NOT NULL
  // An edit and its undo: the old value written back over the new one.
  std::tie(status, reply) = post("cell", {{"object", "t"}, {"key", {1}}, {"column", "pic"}, {"value", json{{"base64", "/w=="}}}, {"seen", json{{"base64", "AP8="}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  // The undo swaps roles: previous becomes the value to write, and seen is what the edit left
  // behind, so an undo is also refused if someone changed the cell since.
  std::tie(status, reply) = post("cell", {{"object", "t"}, {"key", {1}}, {"column", "pic"}, {"value", reply["previous"]}, {"seen", reply["seen"]}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(stored(db_, "SELECT pic AS v FROM t WHERE id = 1").second, "X'00FF'");
}

TEST_F(Edit, WritesFromAnotherSiteAreRefused) {
  // Shaped for a cell edit and sent to the other three as well, although it lacks their fields:
  // the refusal turns on the header.
  const json edit = {{"object", "t"}, {"key", {1}}, {"column", "name"}, {"value", "x"}, {"seen", "one"}};
  for (const auto& headers : {httplib::Headers{{"Origin", "http://evil.example"}},
                              httplib::Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
    for (const char* what : {"cell", "insert", "delete", "duplicate"}) {
      EXPECT_EQ(post(what, edit, headers).first, 403) << what;
    }
  }
  EXPECT_EQ(stored(db_, "SELECT name AS v FROM t WHERE id = 1").second, "'one'");
}

TEST_F(Edit, AReadOnlyFileRefusesEveryWrite) {
  const auto user = unprivileged();
  // Root may write to a file whatever its mode says, so under root the test would prove nothing.
  if (!user) GTEST_SKIP() << "cannot run the server without root's rights";
  ::chmod(db_.c_str(), 0444);
  shareWithUnprivileged(tmp_.path(), tmp_ / "data2");
  // A second server without root's rights takes the place of the one from SetUp. It has its own
  // data directory, because the new one starts before the assignment destroys the old one.
  server_ = std::make_unique<Server>(tmp_ / "data2", std::vector<std::string>{}, user->prefix);
  // The id from SetUp belongs to the first server, so the file is opened again here.
  id_ = server_->open(db_);
  const json key = {1};
  for (const auto& [what, body] : std::vector<std::pair<std::string, json>>{
           {"cell", {{"object", "t"}, {"key", key}, {"column", "name"}, {"value", "x"}, {"seen", "one"}}},
           {"insert", {{"object", "t"}, {"values", json::object()}}},
           {"delete", {{"object", "t"}, {"keys", {key}}}},
           {"duplicate", {{"object", "t"}, {"key", key}}}}) {
    const auto [status, reply] = post(what, body);
    EXPECT_EQ(status, 403) << what << ": " << reply.dump();
  }
  EXPECT_EQ(postBlob({{"object", "t"}, {"key", key}, {"column", "pic"}, {"seen", {{"base64", "AP8="}}}}, "x").first, 403);
  // Still the three rows of the fixture: a delete that got through would leave fewer, an insert or
  // a duplicate more.
  EXPECT_EQ(stored(db_, "SELECT count(*) AS v FROM t").second, "3");
}

}  // namespace
}  // namespace plovex::test
