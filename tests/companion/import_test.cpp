// CSV and TSV import: the reader's quoting and line endings however the input is split, the
// guessed dialect and types, all-or-nothing imports that name the failing line, appends, and the
// endpoint with its progress and its larger body limit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "companion/api_error.h"
#include "companion/csv_import.h"
#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Each record as its fields, NULL for an empty bare field, and the line it starts on.
std::vector<std::string> records(const std::string& text, CsvDialect d, size_t split) {
  std::vector<std::string> out;
  CsvReader reader(d, [&](const std::vector<CsvReader::Field>& fields, std::int64_t line) {
    std::string r = std::to_string(line) + ":";
    // A bare empty field and a quoted empty one must stay distinct: the line z,,"" gives
    // [z][NULL][]. The text is copied into the record here, within the callback.
    for (const auto& f : fields) r += "[" + (!f.quoted && f.text.empty() ? std::string("NULL") : std::string(f.text)) + "]";
    out.push_back(r);
  });
  // The last part may be shorter, since substr stops at the end of the text.
  for (size_t at = 0; at < text.size(); at += split) reader.feed(std::string_view(text).substr(at, split));
  // Tells the reader that no more input comes, which is when a last record without a line end can
  // be handed over and an open quote reported.
  reader.finish();
  return out;
}

TEST(CsvReader, QuotingAndLineEndsReadTheSameHoweverTheInputIsSplit) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain", "a,b\n1,2\n", {"1:[a][b]", "2:[1][2]"}},
      {"no final line end", "a,b\n1,2", {"1:[a][b]", "2:[1][2]"}},
      {"crlf", "a,b\r\n1,2\r\n", {"1:[a][b]", "2:[1][2]"}},
      {"quoted delimiter, quote and line break", "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\nz,,\"\"\n",
       {"1:[x,y][say \"hi\"][two\nlines]", "3:[z][NULL][]"}},
      {"blank lines skipped", "a\n\n\nb\n", {"1:[a]", "4:[b]"}},
      {"quote inside a bare field is text", "5\" disk,x\n", {"1:[5\" disk][x]"}},
      {"only doubled quotes", "\"\"\"\"\n", {"1:[\"]"}},
      {"a byte order mark is dropped", "\xEF\xBB\xBFname,n\n1,2\n", {"1:[name][n]", "2:[1][2]"}},
      {"the start of a mark that does not go on is data", "\xEF\xBBx,y\n", {"1:[\xEF\xBBx][y]"}},
      {"a CR inside quotes is text", "\"a\rb\",c\r\n", {"1:[a\rb][c]"}},
      {"a field far larger than the parts", "a,\"" + std::string(300, 'x') + "\"\"y\"\nz,\"\"\"\"\n",
       {"1:[a][" + std::string(300, 'x') + "\"y]", "2:[z][\"]"}},
  };
  for (const auto& c : cases) {
    // Each length from a single byte up to the whole text is tried, so a doubled quote, a CR LF
    // pair and the three bytes of the mark each get cut at every place inside them.
    for (size_t split = 1; split <= c.text.size(); ++split) {
      EXPECT_EQ(records(c.text, CsvDialect{}, split), c.expected) << c.name << ", parts of " << split;
    }
  }
  CsvDialect tsv;
  tsv.delimiter = '\t';
  // A zero quote character turns quoting off: "b" keeps its quotes as text, and the comma in c,d
  // is text because the delimiter is a tab.
  tsv.quote = '\0';
  EXPECT_EQ(records("a\t\"b\"\tc,d\n", tsv, 3), (std::vector<std::string>{"1:[a][\"b\"][c,d]"}));
}

TEST(CsvReader, AnUnclosedQuoteNamesTheLineItStartsOn) {
  for (size_t split : {size_t{1}, size_t{4}, size_t{100}}) {
    try {
      records("a,b\n1,2\n3,\"open\n\n", CsvDialect{}, split);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_STREQ(e.what(), "line 3: a quoted field is not closed");
    }
  }
  // Text after a closing quote is an error, unlike a quote in the middle of a bare field, which
  // the cases above read as text.
  EXPECT_THROW(records("\"a\"b,c\n", CsvDialect{}, 100), ApiError);
}

TEST(CsvReader, CrOnlyLineEndsAreSaidNotReadAsOneLine) {
  // The CR follows a bare field in the first text and a closing quote in the second. A CR can be
  // judged only by the byte after it, which comes in a later part when the split is 1.
  for (const char* text : {"a,b\r1,2\r", "\"a\",b\r1,2\r"}) {
    for (size_t split : {size_t{1}, size_t{3}, size_t{100}}) {
      try {
        records(text, CsvDialect{}, split);
        ADD_FAILURE() << "no error for " << text;
      } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 400);
        // rfind from position 0 tests that the message starts with this text; the rest of it is
        // left open.
        EXPECT_EQ(std::string(e.what()).rfind("line 1: a line ends with a CR alone", 0), 0u) << e.what();
      }
    }
  }
  // The preview does not throw here: it answers with the reason in "error".
  const json p = json::parse(csvPreviewJson("a,b\r1,2\r3,4\r", CsvDialect{}, true, 20));
  EXPECT_NE(p["error"].get<std::string>().find("CR only"), std::string::npos) << p.dump();
}

TEST(CsvDialectGuess, DelimiterAndHeaderComeFromTheFirstLine) {
  struct Case {
    // In the second case the first line has two tabs and one comma, and the tab is expected to
    // win, with the comma left inside a name.
    const char* text;
    char delimiter;
    // False as soon as one field of the first line does not look like a name: the number in
    // name,12 is enough, although name itself would do.
    bool header;
  } cases[] = {
      {"id,name\n1,a\n", ',', true},
      {"id\tname\tnote, with comma\n1\ta\tb\n", '\t', true},
      {"1;2;3\n", ';', false},
      {"a|b|\n", '|', false},  // an empty field is no column name
      {"name,12\n", ',', false},
  };
  for (const auto& c : cases) {
    const CsvDialect d = detectDialect(c.text);
    EXPECT_EQ(d.delimiter, c.delimiter) << c.text;
    EXPECT_EQ(d.header, c.header) << c.text;
  }
}

TEST(CsvPreview, ShowsTheFirstRowsAndTheTypesANewTableGets) {
  // The false marks the text as a sample that may stop within a line, so 3,x is dropped and its x
  // does not spoil the price column. Of the rest, 2.5 and 3 make REAL, the leading zeros of 007
  // make zip TEXT, and the second name becomes name_2.
  const json p = json::parse(csvPreviewJson("id,price,zip,name,name\n1,2.5,007,a,x\n2,3,010,,y\n3,x", CsvDialect{}, false, 20));
  EXPECT_EQ(p["columns"], json::parse(R"(["id","price","zip","name","name_2"])"));
  EXPECT_EQ(p["types"], json::parse(R"(["INTEGER","REAL","TEXT","TEXT","TEXT"])"));
  EXPECT_EQ(p["rows"].size(), 2u) << "the unfinished last line of a sample is left out";
  EXPECT_EQ(p["rows"][1][3], nullptr);
  EXPECT_FALSE(p.contains("uneven"));
  // The first line of another width is named, so that the dialog can offer to pad it.
  const json q = json::parse(csvPreviewJson("a,b,c\n1,2,3\n10,11\n4,5,6\n", CsvDialect{}, true, 20));
  EXPECT_EQ(q["uneven"], "line 3: 2 fields where the header has 3");
}

// Calls importCsv and undoImport directly on one connection, with no server between. The table
// "existing" starts with one row, so a count of 1 means that an import left nothing behind. Its
// NOT NULL and generated columns serve the tests of failures and of column mapping.
class Import : public ::testing::Test {
 protected:
  // The first call creates the file and its table and then opens it; later calls return the same
  // connection. Tests that use execSql on path_ run an import first, so the file is there by then.
  Db& db() {
    if (!db_) {
      execSql(path_, "CREATE TABLE existing (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, "
                     "twice INTEGER GENERATED ALWAYS AS (qty * 2));"
                     "INSERT INTO existing VALUES (1, 'one', 1);");
      db_ = std::make_unique<Db>(path_, OpenMode::ReadWrite);
    }
    return *db_;
  }
  // Covers requests that need only a table, a mode and a dialect; tests that set more build an
  // ImportRequest themselves. A refused import leaves as an ApiError, so a returned value means
  // success.
  json run(const std::string& table, ImportMode mode, const std::string& data, CsvDialect d = {}) {
    ImportRequest r;
    r.table = table;
    r.mode = mode;
    r.dialect = d;
    return json::parse(importCsv(db(), r, data, nullptr, {}));
  }
  // Writes one line per row with | between the columns. NULL is spelled out, which tells it from
  // empty text, though not from the text NULL; tests that care select quote().
  std::string query(const std::string& sql) {
    std::string out;
    Stmt s(db(), sql);
    while (s.step()) {
      for (int i = 0; i < s.columnCount(); ++i) out += (i ? "|" : "") + (s.isNull(i) ? std::string("NULL") : s.text(i));
      out += "\n";
    }
    return out;
  }

  // Declared before path_, which is built from it, and before db_, so that the connection is
  // closed before the directory goes.
  TempDir tmp_;
  std::string path_ = tmp_ / "import.db";
  std::unique_ptr<Db> db_;
};

TEST_F(Import, ANewTableGetsTheHeadersNamesAndTheGuessedTypes) {
  // A byte order mark (as spreadsheet programs write "CSV UTF-8") is no part of the first name.
  run("marked", ImportMode::Create, "\xEF\xBB\xBFname,n\nx,1\n");
  EXPECT_EQ(query("SELECT name FROM marked"), "x\n");
  // The table name has a space, quotes and a letter outside ASCII, so it works only if it is
  // quoted as an identifier, with each inner quote doubled.
  const json r = run("new \"one\" ü", ImportMode::Create, "id,price,zip,note\n1,2.5,007,\"a, b\"\n2,3,010,\n3,,,\"\"\n");
  EXPECT_EQ(r["rows"], 3);
  EXPECT_EQ(query("SELECT sql FROM sqlite_schema WHERE name = 'new \"one\" ü'"),
            "CREATE TABLE \"new \"\"one\"\" ü\" (\"id\" INTEGER, \"price\" REAL, \"zip\" TEXT, \"note\" TEXT)\n");
  // The third line is 3,,,"" and shows both kinds of empty: price and zip are bare and become
  // NULL, while the quoted note becomes empty text. Row 2 has a bare note, hence NULL.
  EXPECT_EQ(query("SELECT typeof(id), typeof(price), zip, quote(note) FROM \"new \"\"one\"\" ü\" ORDER BY id"),
            "integer|real|007|'a, b'\ninteger|real|010|NULL\ninteger|null|NULL|''\n");
  // A name that is taken is refused; so is a table with no columns.
  try {
    // Differs from the table there only in case, and SQLite takes such names as the same. The
    // status is 409, a conflict, where a malformed file gives 400.
    run("EXISTING", ImportMode::Create, "a\n1\n");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409);
  }
  EXPECT_THROW(run("empty", ImportMode::Create, ""), ApiError);
}

TEST_F(Import, AFailureAnywhereImportsNothingAndNamesTheLine) {
  struct Case {
    const char* data;
    const char* message;
  } cases[] = {
      {"id,name,qty\n2,two,2\n3,three,3,extra\n", "line 3: 4 fields where the header has 3"},
      {"id,name,qty\n2,two,2\n3,three\n", "line 3: 2 fields where the header has 3 (or choose to pad short lines with NULL)"},
      {"id,name,qty\n2,two,2\n\"3\",three,3\n4,\"x\n", "line 4: a quoted field is not closed"},
      {"id,name,qty\n2,two,2\n\n3,,3\n", "line 4: NOT NULL constraint failed: existing.name"},
      {"id,name,qty\n2,two,2\n1,dup,1\n", "line 3: UNIQUE constraint failed: existing.id"},
  };
  for (const auto& c : cases) {
    try {
      run("existing", ImportMode::Append, c.data);
      ADD_FAILURE() << c.data;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(query("SELECT count(*) FROM existing"), "1\n") << c.data;
  }
  EXPECT_THROW(run("made", ImportMode::Create, "a,b\n1,2\n3,4,5\n"), ApiError);
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_schema WHERE name = 'made'"), "0\n") << "the new table goes too";
}

TEST_F(Import, AppendsMapByTheHeadersNamesOrAsToldAndNeverByAGuess) {
  // Names match in any case and order. The file has no id, so SQLite assigns the next one, 2.
  run("existing", ImportMode::Append, "QTY,name\n5,five\n");
  // A header that names none of the table's columns is refused, naming both.
  try {
    run("existing", ImportMode::Append, "a,b,c\n10,11,12\n");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    // The column twice is missing from the list because a generated column cannot be written.
    EXPECT_EQ(std::string(e.what()).rfind("the file's columns (a, b, c) are not existing's columns (id, name, qty)", 0), 0u) << e.what();
  }
  // So is a file without a header, unless told by position.
  EXPECT_THROW(run("existing", ImportMode::Append, "7,seven,7\n", CsvDialect{',', '"', false}), ApiError);
  // This one request is changed step by step down to the end of the test, so what a step sets
  // still holds in the later ones.
  ImportRequest r;
  r.table = "existing";
  r.mode = ImportMode::Append;
  r.columns = std::vector<std::string>{"name", "", "qty"};  // the middle file column is skipped
  importCsv(db(), r, "a,b,c\nten,x,10\n", nullptr, {});
  r.columns.reset();
  // The file's columns now go to id, name and qty in table order. The generated column is passed
  // over and computes itself: 7 gives 14.
  r.byPosition = true;
  r.dialect = CsvDialect{'\t', '"', false};
  importCsv(db(), r, "7\tseven\t7\n", nullptr, {});
  // The line for 8 is good, but it must not stay behind: the same text is imported again below and
  // would then fail on a duplicate id.
  EXPECT_THROW(importCsv(db(), r, "8\teight\t8\n9\tnine\n", nullptr, {}), ApiError) << "a short line, not padded";
  // The line for 9 lacks its qty, which is filled with NULL, and twice, computed from it, is NULL
  // as well.
  r.pad = true;
  importCsv(db(), r, "8\teight\t8\n9\tnine\n", nullptr, {});
  EXPECT_EQ(query("SELECT id, name, qty, twice FROM existing ORDER BY id"),
            "1|one|1|2\n2|five|5|10\n3|ten|10|20\n7|seven|7|14\n8|eight|8|16\n9|nine|NULL|NULL\n");
  r.columns = std::vector<std::string>{"name", "twice"};
  EXPECT_THROW(importCsv(db(), r, "x\t1\n", nullptr, {}), ApiError) << "a generated column takes nothing";
  EXPECT_THROW(run("no_such", ImportMode::Append, "a\n1\n"), ApiError);
}

TEST_F(Import, EmptyFieldsBecomeNullOrEmptyTextAndTypesAreCheckedAsTheStructureFormsCheckThem) {
  ImportRequest r;
  r.table = "texts";
  // Bare empty fields now become empty text as well, even in the INTEGER column: SQLite cannot
  // turn '' into a number and stores it as text.
  r.emptyIsText = true;
  r.types = {"integer", "VARCHAR(20)"};
  importCsv(db(), r, "n,s\n1,\n,\"\"\n", nullptr, {});
  EXPECT_EQ(query("SELECT quote(n), quote(s) FROM texts ORDER BY rowid"), "1|''\n''|''\n");
  EXPECT_EQ(query("SELECT type FROM pragma_table_info('texts')"), "INTEGER\nVARCHAR(20)\n");
  // A type ends up in the text of CREATE TABLE, where a trailing clause would become part of the
  // column's definition. Parentheses alone are no reason to refuse, as VARCHAR(20) above shows.
  for (const char* type : {"TEXT AS (1)", "INT REFERENCES t", "TEXT COLLATE NOCASE", "INT CHECK(0)"}) {
    r.table = "clause";
    r.types = {"INTEGER", type};
    try {
      importCsv(db(), r, "n,s\n1,x\n", nullptr, {});
      ADD_FAILURE() << type;
    } catch (const ApiError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("not a column type", 0), 0u) << e.what();
    }
  }
}

TEST_F(Import, AnImportIsUndoneByRemovingExactlyItsRowsWhileTheyHoldWhatItWrote) {
  auto answer = run("existing", ImportMode::Append, "name,qty\na,1\nb,2\nc,3\n");
  ASSERT_TRUE(answer.contains("undo")) << answer.dump();
  EXPECT_EQ(answer["undo"]["rows"], 3);
  // A row changed since keeps the import in place.
  execSql(path_, "UPDATE existing SET qty = 20 WHERE name = 'b'");
  // The undo object goes back just as the import gave it, and the same request serves all three
  // attempts.
  json request = {{"table", "existing"}, {"undo", answer["undo"]}};
  try {
    undoImport(db(), request);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    // One changed row refuses the whole undo and not only its own part, so the count stays at 4:
    // the first row and the three imported.
    EXPECT_EQ(e.status(), 409);
  }
  EXPECT_EQ(query("SELECT count(*) FROM existing"), "4\n");
  // Putting the old value back makes the undo possible again, so what counts is what the rows hold
  // now, not whether they were touched. The new row gets id 5, just after the imported 2 to 4.
  execSql(path_, "UPDATE existing SET qty = 2 WHERE name = 'b'; INSERT INTO existing (name) VALUES ('later')");
  EXPECT_EQ(json::parse(undoImport(db(), request))["removed"], 3);
  EXPECT_EQ(query("SELECT name FROM existing ORDER BY id"), "one\nlater\n") << "the row added later stays";
  EXPECT_THROW(undoImport(db(), request), ApiError) << "the rows are gone";

  // A table the import made goes again, however wide; one changed since stays.
  for (const int width : {1, 120}) {
    std::string header, line;
    for (int i = 0; i < width; ++i) {
      header += (i ? ",c" : "c") + std::to_string(i);
      line += (i ? "," : "") + std::to_string(i);
    }
    // The line is written twice so that there is a rowid 2 to change below. The two rows hold the
    // same values.
    answer = run("made", ImportMode::Create, header + "\n" + line + "\n" + line + "\n");
    const json again = {{"table", "made"}, {"undo", answer["undo"]}};
    execSql(path_, "UPDATE made SET c0 = 5 WHERE rowid = 2");
    EXPECT_THROW(undoImport(db(), again), ApiError) << width;
    execSql(path_, "UPDATE made SET c0 = 0 WHERE rowid = 2");
    // Answers "dropped" where an append answers "removed". With the table gone, the next width can
    // create it again under the same name.
    EXPECT_EQ(json::parse(undoImport(db(), again))["dropped"], true) << width;
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_schema WHERE name = 'made'"), "0\n");
  }

  // Rowids from the file among those there before, or a table without rowids: no undo, said why.
  answer = run("existing", ImportMode::Append, "id,name\n0,zero\n100,hundred\n");
  EXPECT_FALSE(answer.contains("undo"));
  EXPECT_NE(answer["cannotUndo"].get<std::string>().find("mixed"), std::string::npos) << answer.dump();
  execSql(path_, "CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID");
  answer = run("w", ImportMode::Append, "k,v\na,1\n");
  EXPECT_EQ(answer["cannotUndo"], "an import into a WITHOUT ROWID table cannot be undone");
}

TEST(ImportEndpoint, TakesABodyBeyondTheGeneralLimitAndReportsProgress) {
  TempDir tmp;
  const std::string db = tmp / "big.db";
  // Setting the version writes a header, which makes the file a real database that has no tables
  // yet.
  execSql(db, "PRAGMA user_version = 1");
  Server server(tmp / "data");
  const std::string id = server.open(db);
  // Grows to just over 3 MiB. The first column is the text's length so far, so it is an integer on
  // each line.
  std::string csv = "n,text\n";
  while (csv.size() < (3u << 20)) csv += std::to_string(csv.size()) + ",some text to pad the line out\n";
  auto c = server.client();
  // The first 4096 bytes are sent wherever that cuts a line, as a sample.
  const auto preview = c.Post(("/api/connections/" + id + "/import/preview").c_str(), csv.substr(0, 4096), "text/csv");
  ASSERT_TRUE(preview && preview->status == 200);
  EXPECT_EQ(json::parse(preview->body)["types"], json::parse(R"(["INTEGER","TEXT"])"));
  EXPECT_EQ(c.Post(("/api/connections/" + id + "/query").c_str(), csv, "application/json")->status, 413)
      << "ordinary requests keep the 1 MiB limit";
  // No mode is given, so a new table is made. The importId is the name under which the import's
  // progress can be asked for.
  const auto res = c.Post(("/api/connections/" + id + "/import?table=big&importId=i1").c_str(), csv, "text/csv");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json r = json::parse(res->body);
  // A line is at most 38 bytes long, so 3 MiB holds more than 82,000 of them; a body cut at 1 MiB
  // would give only about 28,000.
  EXPECT_GT(r["rows"].get<int>(), 70000);
  EXPECT_EQ(c.Get("/api/imports/i1")->status, 404) << "a finished import is forgotten";
  const auto undone = c.Post(("/api/connections/" + id + "/import/undo").c_str(),
                             json{{"table", "big"}, {"undo", r["undo"]}}.dump(), "application/json");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->status, 200) << undone->body;
  EXPECT_EQ(json::parse(undone->body)["dropped"], true);
  // Parameters that are not 1 or 0 are refused, not read as 0.
  for (const char* bad : {"header=2", "pad=yes", "byPosition=2", "empty=none"}) {
    const auto res2 = c.Post(("/api/connections/" + id + "/import?table=other&" + bad).c_str(), "a\n1\n", "text/csv");
    ASSERT_TRUE(res2);
    EXPECT_EQ(res2->status, 400) << bad;
  }
  // Cross-site imports are refused like every write.
  const auto evil = c.Post(("/api/connections/" + id + "/import?table=evil").c_str(),
                           httplib::Headers{{"Origin", "http://evil.example"}}, "a\n1\n", "text/csv");
  ASSERT_TRUE(evil);
  // The posts above carry no Origin header and get through, so it is the foreign Origin that is
  // refused here.
  EXPECT_EQ(evil->status, 403);
}

}  // namespace
}  // namespace plovex::test
