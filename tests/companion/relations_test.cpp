// Foreign keys in the schema: each table's keys out and in, with composite keys, keys without
// parent columns, keys to WITHOUT ROWID tables and keys to tables or columns that are not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

// Builds a schema whose keys cover the odd cases, lets a server open the file, and keeps each
// object of the schema reply in objects_ under its name. The first two tests read only that
// snapshot: foreignKeys for the keys out, referencedBy for the keys in, with keyTo picking one key
// from either list. The last test adds rows later and asks the running server through id_, because
// objects_ is not refreshed after SetUp.
class Relations : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite accepts a key to a missing table or column when the table is created, so ghost_id and
    // bad_col get this far. The keys write author in lower case although the table is Author.
    execSql(db_, R"sql(
      CREATE TABLE Author (id INTEGER PRIMARY KEY, name TEXT);
      CREATE TABLE edition (isbn TEXT, printing INTEGER, PRIMARY KEY (isbn, printing)) WITHOUT ROWID;
      CREATE TABLE book (
        id INTEGER PRIMARY KEY,
        author_id INTEGER REFERENCES author ON DELETE CASCADE,
        isbn TEXT, printing INTEGER,
        ghost_id INTEGER REFERENCES nowhere(id),
        bad_col INTEGER REFERENCES author(nope),
        FOREIGN KEY (isbn, printing) REFERENCES edition (isbn, printing));
      CREATE TABLE review (book_id INTEGER REFERENCES book(id), editor INTEGER REFERENCES author(id));
      CREATE VIEW v AS SELECT * FROM book;
    )sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
    auto c = server_->client();
    const auto res = c.Get(("/api/connections/" + id_ + "/schema").c_str());
    if (!res || res->status != 200) throw std::runtime_error("no schema");
    const json schema = json::parse(res->body);
    for (const auto& o : schema["objects"]) objects_[o["name"].get<std::string>()] = o;
  }

  // The name in table is the parent in foreignKeys and the child in referencedBy, while columns
  // are the child's in both. Only the first column is compared, so isbn finds the key (isbn,
  // printing). No match gives a null json.
  static json keyTo(const json& keys, const std::string& table, const std::string& column) {
    for (const auto& k : keys) {
      if (k["table"] == table && k["columns"][0] == column) return k;
    }
    return nullptr;
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "rel.db";
  std::unique_ptr<Server> server_;
  std::string id_;
  std::map<std::string, json> objects_;
};

TEST_F(Relations, OutgoingKeysNameTheirParentColumnsPairByPair) {
  const json& out = objects_["book"]["foreignKeys"];
  // Five columns take part, but isbn and printing form one key, so the count is four.
  ASSERT_EQ(out.size(), 4u) << out.dump();
  struct Case {
    const char* column;
    const char* parent;
    json columns;
    json parentColumns;
    bool dangling;
  };
  const std::vector<Case> cases = {
      // No parent columns written: the parent's primary key, and the parent named as the schema
      // names it, though the key wrote it in another case.
      {"author_id", "Author", {"author_id"}, {"id"}, false},
      {"isbn", "edition", {"isbn", "printing"}, {"isbn", "printing"}, false},
      {"ghost_id", "nowhere", {"ghost_id"}, {"id"}, true},
      {"bad_col", "Author", {"bad_col"}, {"nope"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.column);
    const json key = keyTo(out, k.parent, k.column);
    ASSERT_FALSE(key.is_null()) << out.dump();
    EXPECT_EQ(key["columns"], k.columns);
    EXPECT_EQ(key["parentColumns"], k.parentColumns);
    // The reply may leave dangling out for a key that resolves; that counts as false.
    EXPECT_EQ(key.value("dangling", false), k.dangling);
  }
  EXPECT_EQ(keyTo(out, "Author", "author_id")["onDelete"], "CASCADE");
  EXPECT_EQ(keyTo(out, "Author", "author_id")["onUpdate"], "NO ACTION");
}

TEST_F(Relations, IncomingKeysListEveryChildThatResolvesButNotDanglingOnes) {
  const json& author = objects_["Author"]["referencedBy"];
  // Three keys name Author, but bad_col points at a column it lacks, so only book.author_id and
  // review.editor remain.
  ASSERT_EQ(author.size(), 2u) << author.dump();
  EXPECT_FALSE(keyTo(author, "book", "author_id").is_null());
  EXPECT_FALSE(keyTo(author, "review", "editor").is_null());
  EXPECT_EQ(keyTo(author, "review", "editor")["parentColumns"], json({"id"}));

  const json& edition = objects_["edition"]["referencedBy"];
  ASSERT_EQ(edition.size(), 1u);
  EXPECT_EQ(edition[0]["columns"], json({"isbn", "printing"}));
  EXPECT_EQ(objects_["edition"]["withoutRowid"], true);

  EXPECT_EQ(objects_["book"]["referencedBy"].size(), 1u);
  // A table without children still has an empty list, while the view below has no foreignKeys
  // member at all.
  EXPECT_EQ(objects_["review"]["referencedBy"], json::array());
  EXPECT_FALSE(objects_["v"].contains("foreignKeys"));
}

TEST_F(Relations, AReferencedRowIsFoundByFilteringItsParentOnTheKeyColumns) {
  execSql(db_, R"sql(
    INSERT INTO edition VALUES ('978-1', 1), ('978-1', 2), ('978-2', 1);
    INSERT INTO book (id, isbn, printing) VALUES (1, '978-1', 2);)sql");
  // What the grid does to follow book 1's composite key.
  auto c = server_->client();
  // Both filters must hold: isbn alone would also match printing 1.
  const auto res = c.Get(("/api/connections/" + id_ +
                          "/rows?object=edition&filter=isbn~eq~978-1&filter=printing~eq~2")
                             .c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["rows"], json::parse(R"([["978-1", 2]])"));
}

}  // namespace
}  // namespace plovex::test
