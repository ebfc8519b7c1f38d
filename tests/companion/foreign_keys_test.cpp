// Foreign keys are enforced on every connection the server leases, unless the user switched
// them off for the file: deletes cascade, set null or are refused as the schema says, a refusal
// names the key and the rows holding it, and what the key actions removed comes back for undo.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace plovex::test {
namespace {

using nlohmann::json;

class ForeignKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    execSql(db_, R"sql(
      CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
      CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id), note TEXT);
      CREATE TABLE products (sku TEXT, variant INTEGER, title TEXT, PRIMARY KEY (sku, variant)) WITHOUT ROWID;
      CREATE TABLE order_items (order_id INTEGER NOT NULL REFERENCES orders (id) ON DELETE CASCADE,
                                sku TEXT, variant INTEGER, qty REAL, PRIMARY KEY (order_id, sku),
                                FOREIGN KEY (sku, variant) REFERENCES products (sku, variant) ON DELETE RESTRICT)
                                WITHOUT ROWID;
      CREATE TABLE item_notes (id INTEGER PRIMARY KEY, order_id INTEGER, sku TEXT, body TEXT,
                               FOREIGN KEY (order_id, sku) REFERENCES order_items (order_id, sku) ON DELETE CASCADE);
      CREATE TABLE tags (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders (id) ON DELETE SET NULL, tag TEXT);
      CREATE TABLE staff (id INTEGER PRIMARY KEY, boss INTEGER REFERENCES staff (id), name TEXT);
      INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bo');
      INSERT INTO orders VALUES (4, 1, 'four'), (5, 1, 'five'), (6, 2, 'six');
      INSERT INTO products VALUES ('a', 1, 'apple'), ('b', 2, 'bean'), ('c', 3, 'corn');
      INSERT INTO order_items VALUES (4, 'a', 1, 1.0), (4, 'b', 2, 2.5), (5, 'a', 1, 3.0), (6, 'b', 2, 4.0);
      INSERT INTO item_notes VALUES (1, 4, 'b', 'fragile'), (2, 6, 'b', 'late');
      INSERT INTO tags VALUES (1, 5, 'gift'), (2, 6, 'rush');
      INSERT INTO staff VALUES (1, NULL, 'head'), (2, 1, 'hand');
    )sql");
    server_ = std::make_unique<Server>(tmp_ / "data");
    id_ = server_->open(db_);
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto c = server_->client();
    const std::string at = "/api/connections/" + id_ + path;
    const auto res = method == "PUT" ? c.Put(at.c_str(), body.dump(), "application/json")
                                     : c.Post(at.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::string sql(const std::string& query) {
    std::string quoted;
    for (char ch : query) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return runShell("sqlite3 '" + db_ + "' '" + quoted + "'");
  }

  TempDir tmp_;
  std::string db_ = tmp_ / "shop.db";
  std::unique_ptr<Server> server_;
  std::string id_;
};

TEST_F(ForeignKeys, ADeleteCascadesAndSetsNullAsTheSchemaSaysAndUndoPutsEveryRowBack) {
  const std::string before = sql("SELECT * FROM order_items; SELECT * FROM item_notes; SELECT * FROM tags;");
  const auto [status, reply] = call("POST", "/edit/delete", {{"object", "orders"}, {"keys", {{4}, {5}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["deleted"], 2);
  EXPECT_EQ(sql("SELECT order_id, sku FROM order_items; SELECT id FROM item_notes; SELECT id, quote(order_id) FROM tags;"),
            "6|b\n2\n1|NULL\n2|6\n");
  EXPECT_EQ(sql("PRAGMA foreign_key_check"), "") << "no orphans are left";

  const json& cascade = reply["cascade"];
  ASSERT_TRUE(cascade.is_object()) << reply.dump();
  EXPECT_EQ(cascade["undoable"], true);
  EXPECT_EQ(cascade["deleted"], 4);  // three items of the two orders, and one item's note
  EXPECT_EQ(cascade["tables"], json({{"order_items", 3}, {"item_notes", 1}}));
  EXPECT_EQ(cascade["updated"], 1);
  // A child comes after the row it refers to, so that the rows go back in this order.
  std::vector<std::string> order;
  for (const auto& r : cascade["restore"]) order.push_back(r["object"]);
  EXPECT_EQ(order, (std::vector<std::string>{"order_items", "order_items", "item_notes", "order_items"}));
  EXPECT_EQ(cascade["reset"], json::parse(R"([{"object":"tags","key":[1],"values":{"order_id":5},"seen":{"order_id":null}}])"));

  // Undo as the page does it: the rows deleted, then what the cascade removed, then the keys
  // set to NULL, each through the write routes.
  for (const auto& r : reply["rows"]) {
    EXPECT_EQ(call("POST", "/edit/insert", {{"object", "orders"}, {"values", r["values"]}}).first, 200);
  }
  for (const auto& r : cascade["restore"]) {
    const auto [s, answer] = call("POST", "/edit/insert", {{"object", r["object"]}, {"values", r["values"]}});
    EXPECT_EQ(s, 200) << answer.dump();
  }
  for (const auto& r : cascade["reset"]) {
    for (const auto& [column, value] : r["values"].items()) {
      const json edit = {{"object", r["object"]}, {"key", r["key"]}, {"column", column}, {"value", value}, {"seen", r["seen"][column]}};
      EXPECT_EQ(call("POST", "/edit/cell", edit).first, 200);
    }
  }
  EXPECT_EQ(sql("SELECT * FROM order_items; SELECT * FROM item_notes; SELECT * FROM tags;"), before);
  EXPECT_EQ(sql("SELECT typeof(qty) FROM order_items WHERE order_id = 4 AND sku = 'a'"), "real\n");
}

TEST_F(ForeignKeys, ARefusedDeleteNamesTheKeyAndTheRowsHoldingItAndChangesNothing) {
  struct Case {
    const char* object;
    json keys;
    const char* names;  // in the message
    json foreignKey;
    json rows;
  } cases[] = {
      // NO ACTION on the rows asked for.
      {"customers", {{1}}, "orders(customer_id) refers to customers(id) with ON DELETE NO ACTION, and rows of orders still refer to a row to delete (id 4, 5)",
       {{"table", "orders"}, {"columns", {"customer_id"}}, {"parent", "customers"}, {"parentColumns", {"id"}}, {"onDelete", "NO ACTION"}},
       json::array({{4}, {5}})},
      // RESTRICT, on a composite key into a WITHOUT ROWID table.
      {"products", json::array({json::array({"b", 2})}), "order_items(sku, variant) refers to products(sku, variant) with ON DELETE RESTRICT, and rows of order_items still refer to a row to delete (key (4, 'b'), (6, 'b'))",
       {{"table", "order_items"}, {"columns", {"sku", "variant"}}, {"parent", "products"}, {"parentColumns", {"sku", "variant"}}, {"onDelete", "RESTRICT"}},
       json::array({{4, "b"}, {6, "b"}})},
  };
  const std::string before = sql("SELECT count(*) FROM customers; SELECT count(*) FROM orders; SELECT count(*) FROM order_items; SELECT count(*) FROM products;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const auto [status, reply] = call("POST", "/edit/delete", {{"object", c.object}, {"keys", c.keys}});
    ASSERT_EQ(status, 400) << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find("FOREIGN KEY constraint failed"), std::string::npos);
    EXPECT_NE(reply["error"].get<std::string>().find(c.names), std::string::npos) << reply["error"];
    EXPECT_EQ(reply["foreignKey"], c.foreignKey);
    EXPECT_EQ(reply["rows"], c.rows);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM customers; SELECT count(*) FROM orders; SELECT count(*) FROM order_items; SELECT count(*) FROM products;"), before);

  // Rows that refer to each other go together, whatever order they are named in.
  const auto [status, reply] = call("POST", "/edit/delete", {{"object", "staff"}, {"keys", {{1}, {2}}}});
  EXPECT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(sql("SELECT count(*) FROM staff"), "0\n");
}

// What a cascade removed from a table whose rows cannot be read back whole is not offered for
// undo: the answer says so instead.
TEST_F(ForeignKeys, ACascadeThatCannotBeKeptSaysItCannotBeUndone) {
  execSql(db_, "CREATE TABLE shipments (order_id INTEGER REFERENCES orders (id) ON DELETE CASCADE, "
               "weight REAL, doubled REAL GENERATED ALWAYS AS (weight * 2)); "
               "INSERT INTO shipments (order_id, weight) VALUES (6, 1.5)");
  const auto [status, reply] = call("POST", "/edit/delete", {{"object", "orders"}, {"keys", {{6}}}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(sql("SELECT count(*) FROM shipments"), "0\n");
  EXPECT_EQ(reply["cascade"]["undoable"], false) << reply.dump();
  EXPECT_TRUE(reply["cascade"]["why"].is_string());
  EXPECT_FALSE(reply["cascade"].contains("restore"));
}

TEST_F(ForeignKeys, EveryLeaseGetsTheFilesSettingWhichTheUserCanSwitchOff) {
  const auto pragma = [&] {
    const auto [status, reply] = call("POST", "/query", {{"sql", "PRAGMA foreign_keys"}});
    EXPECT_EQ(status, 200) << reply.dump();
    return reply["results"][0]["rows"][0][0];
  };
  EXPECT_EQ(pragma(), 1);
  auto c = server_->client();
  EXPECT_EQ(json::parse(c.Get(("/api/connections/" + id_).c_str())->body)["foreignKeys"], true);
  // A console run that switches them off does not leave its pooled handle so.
  for (int i = 0; i < 4; ++i) call("POST", "/query", {{"sql", "PRAGMA foreign_keys = OFF"}});
  EXPECT_EQ(pragma(), 1);

  EXPECT_EQ(call("PUT", "/console/settings", {{"foreignKeys", false}}).second["foreignKeys"], false);
  EXPECT_EQ(pragma(), 0);
  EXPECT_EQ(json::parse(c.Get(("/api/connections/" + id_).c_str())->body)["foreignKeys"], false);
  const auto [status, reply] = call("POST", "/edit/delete", {{"object", "orders"}, {"keys", {{6}}}});
  EXPECT_EQ(status, 200) << reply.dump();
  EXPECT_FALSE(reply.contains("cascade"));
  EXPECT_EQ(sql("SELECT count(*) FROM order_items WHERE order_id = 6"), "1\n") << "no cascade while off";

  call("PUT", "/console/settings", {{"foreignKeys", true}});
  EXPECT_EQ(pragma(), 1);
}

}  // namespace
}  // namespace plovex::test
