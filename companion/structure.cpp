/*
 * Turns a JSON request for a schema change into SQL text and, when asked to, runs it. The request
 * names an action; the helpers check its fields and build the statement from quoted names, checked
 * types and escaped literals, as none of these can be bound as parameters in DDL. Bad input is
 * refused with a 400 error before the database is touched. The SQL is returned whether or not it
 * ran, so a caller can preview a change first.
 */
#include "companion/structure.h"

#include <regex>
#include <vector>

#include "companion/api_error.h"
#include "companion/cells.h"
#include "companion/edit.h"
#include "companion/transaction.h"

namespace plovex {

namespace {

using nlohmann::json;

// what names the name in the NUL refusal; by default the field's ("the table name").
std::string name(const json& request, const char* field, const char* what = nullptr) {
  // contains is false for anything that is not an object, so a "references" given as a plain
  // string is refused here as well.
  if (!request.contains(field) || !request[field].is_string() || request[field].get<std::string>().empty()) {
    throw ApiError(400, std::string(field) + " must be a non-empty string");
  }
  const std::string text = request[field];
  const std::string_view f = field;
  // Db::exec takes a C string, so a NUL byte in a name would cut the statement short there.
  refuseNulBytes(text, what ? what : f == "to" ? "the new name" : "the " + std::string(f) + " name");
  return text;
}

std::string table(const json& request) {
  // The schema is spelled out because a bare name would find a temp table of the same name first.
  return "main." + quoteIdentifier(name(request, "table"));
}

std::string literal(const json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return formatReal(value.get<double>());
  if (value.is_string()) {
    const std::string text = value;
    // These three are SQL keywords only when unquoted; in quotes the default would be the fixed
    // word, not the time of the insert. The match is exact, so lower case gives an ordinary
    // string.
    if (text == "CURRENT_TIMESTAMP" || text == "CURRENT_DATE" || text == "CURRENT_TIME") return text;
    std::string out = "'";
    // Quotes are doubled: it's becomes 'it''s'.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  throw ApiError(400, "a DEFAULT must be a number, a string or null");
}

std::string columnType(const json& column) {
  // SQLite allows a column without a type, so a missing or null type adds nothing to the
  // definition.
  if (!column.contains("type") || column["type"].is_null()) return "";
  if (!column["type"].is_string()) throw ApiError(400, "a column type must be a string");
  return checkedColumnType(column["type"].get<std::string>());
}

// "name" TYPE [PRIMARY KEY] [NOT NULL] [UNIQUE] [DEFAULT v] [REFERENCES "t"("c")]
// inlineKey: the column is the table's whole primary key (a composite key is a clause of its own).
std::string columnDefinition(const json& c, bool inlineKey = true) {
  if (!c.is_object()) throw ApiError(400, "a column must be an object");
  // The third argument is there for the message, which would otherwise speak of "the name name".
  std::string sql = quoteIdentifier(name(c, "name", "the column name"));
  const std::string type = columnType(c);
  if (!type.empty()) sql += " " + type;
  if (inlineKey && c.value("primaryKey", false)) sql += " PRIMARY KEY";
  if (c.value("notNull", false)) sql += " NOT NULL";
  if (c.value("unique", false)) sql += " UNIQUE";
  if (c.contains("default")) sql += " DEFAULT " + literal(c["default"]);
  if (c.contains("references") && !c["references"].is_null()) {
    const json& r = c["references"];
    // No schema is given: SQLite looks for the parent in the child's own database and its grammar
    // accepts just a bare table name here.
    sql += " REFERENCES " + quoteIdentifier(name(r, "table"));
    if (r.contains("column") && !r["column"].is_null()) sql += "(" + quoteIdentifier(name(r, "column")) + ")";
  }
  return sql;
}

std::vector<std::string> statementsFor(const json& request) {
  const std::string action = name(request, "action");
  if (action == "createTable") {
    const json& columns = request.contains("columns") ? request["columns"] : json();
    if (!columns.is_array() || columns.empty()) throw ApiError(400, "a table needs at least one column");
    std::vector<std::string> key;
    for (const auto& c : columns) {
      // Entries that are not objects are passed over here and refused by columnDefinition below.
      if (c.is_object() && c.value("primaryKey", false)) key.push_back(quoteIdentifier(name(c, "name")));
    }
    std::string sql = "CREATE TABLE " + table(request) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      // SQLite accepts PRIMARY KEY on one column only. With a alone as key the result is ("a"
      // INTEGER PRIMARY KEY, "b" TEXT); with both it is ("a" INTEGER, "b" TEXT, PRIMARY KEY ("a",
      // "b")), in the order of the columns.
      sql += (i ? ", " : "") + columnDefinition(columns[i], key.size() == 1);
    }
    if (key.size() > 1) {
      sql += ", PRIMARY KEY (";
      for (size_t i = 0; i < key.size(); ++i) sql += (i ? ", " : "") + key[i];
      sql += ")";
    }
    sql += ")";
    if (request.value("withoutRowid", false)) sql += " WITHOUT ROWID";
    return {sql};
  }
  if (action == "addColumn") {
    // A missing column becomes null, passes both checks below and is refused by columnDefinition.
    const json& c = request.contains("column") ? request["column"] : json();
    if (c.is_object() && (c.value("primaryKey", false) || c.value("unique", false))) {
      throw ApiError(400, "SQLite cannot add a PRIMARY KEY or UNIQUE column to a table; create a new table "
                          "instead (Plovex does not copy tables behind your back)");
    }
    // Existing rows need a value for the new column, and without a default that would be NULL.
    if (c.is_object() && c.value("notNull", false) && (!c.contains("default") || c["default"].is_null())) {
      throw ApiError(400, "SQLite can add a NOT NULL column only with a DEFAULT other than NULL");
    }
    return {"ALTER TABLE " + table(request) + " ADD COLUMN " + columnDefinition(c)};
  }
  if (action == "renameColumn") {
    return {"ALTER TABLE " + table(request) + " RENAME COLUMN " + quoteIdentifier(name(request, "column")) +
            " TO " + quoteIdentifier(name(request, "to"))};
  }
  if (action == "dropColumn") {
    return {"ALTER TABLE " + table(request) + " DROP COLUMN " + quoteIdentifier(name(request, "column"))};
  }
  if (action == "renameTable") {
    // The new name takes no schema, since a table cannot move to another database by renaming.
    return {"ALTER TABLE " + table(request) + " RENAME TO " + quoteIdentifier(name(request, "to"))};
  }
  if (action == "dropTable") return {"DROP TABLE " + table(request)};
  if (action == "createIndex") {
    const json& columns = request.contains("columns") ? request["columns"] : json();
    if (!columns.is_array() || columns.empty()) throw ApiError(400, "an index needs at least one column");
    std::string list;
    // Each column a name, or {"name", "descending"?}; in the order given.
    for (const auto& c : columns) {
      const bool described = c.is_object();
      // Both branches yield a temporary that the reference keeps alive to the end of this pass. An
      // object without a name gives null and is refused next.
      const json& n = described ? c.value("name", json()) : c;
      if (!n.is_string() || n.get<std::string>().empty()) {
        throw ApiError(400, "index columns must be names or {\"name\", \"descending\"}");
      }
      refuseNulBytes(n.get_ref<const std::string&>(), "the column name");
      list += (list.empty() ? "" : ", ") + quoteIdentifier(n.get<std::string>());
      if (described && c.value("descending", false)) list += " DESC";
    }
    // In CREATE INDEX the schema belongs to the index name and the table must be bare, so table()
    // is not used here.
    return {std::string("CREATE ") + (request.value("unique", false) ? "UNIQUE " : "") + "INDEX main." +
            quoteIdentifier(name(request, "name", "the index name")) + " ON " + quoteIdentifier(name(request, "table")) + " (" + list + ")"};
  }
  if (action == "dropIndex") return {"DROP INDEX main." + quoteIdentifier(name(request, "name", "the index name"))};
  throw ApiError(400, "unknown action: " + action);
}

}  // namespace

// The type goes into the SQL unquoted, so these patterns alone decide what it may contain. An
// empty type passes.
std::string checkedColumnType(const std::string& type) {
  // Words, then at most one or two numbers in parentheses: SQLite's grammar for a type name.
  // Never destroyed: a work thread may still be using it while the process exits.
  static const std::regex& kType = *new std::regex(R"(^([A-Za-z][A-Za-z0-9_]*( [A-Za-z][A-Za-z0-9_]*)*( ?\( ?[-+]?\d+ ?(, ?[-+]?\d+ ?)?\))?)?$)");
  // The words that start a column constraint would end the type and begin a clause there
  // ("TEXT AS (1)" makes a generated column, "INT REFERENCES t" a foreign key).
  static const std::regex& kClause = *new std::regex(
      R"((^| )(CONSTRAINT|PRIMARY|NOT|NULL|UNIQUE|CHECK|DEFAULT|COLLATE|REFERENCES|GENERATED|AS|ON)( |\(|$))",
      std::regex::icase);
  // The length is tested first, so the patterns see at most 100 characters. "DECIMAL(10, 2)"
  // passes both. "TEXT AS (1)" fits the first, as two words and a number, and is refused by the
  // second, while "NOTE" passes because NOT must end at a space, a parenthesis or the end.
  if (type.size() > 100 || !std::regex_match(type, kType) || std::regex_search(type, kClause)) {
    throw ApiError(400, "not a column type: " + type + " (a type is words with an optional size, such as "
                        "INTEGER, VARCHAR(20) or UNSIGNED BIG INT)");
  }
  return type;
}

std::string changeStructure(Db& db, const json& request) {
  if (!request.is_object()) throw ApiError(400, "expected a JSON object body");
  // Built in full before the run flag is looked at, so a preview makes the same checks of the
  // request as a real run. What only SQLite can judge, such as a missing table, shows when it
  // runs.
  const std::vector<std::string> sql = statementsFor(request);
  const bool run = request.value("run", false);
  if (run) {
    requireWritable(db);
    WriteTransaction tx(db);
    for (const auto& statement : sql) {
      try {
        db.exec(statement.c_str());
      } catch (const SqliteError& e) {
        // A full disk or an I/O error is no fault of the statement.
        if (e.diskFull() || e.primaryCode() == SQLITE_IOERR || e.primaryCode() == SQLITE_CANTOPEN) throw;
        // What is left is mostly SQLite rejecting the change itself, such as a duplicate column,
        // so it is answered as a bad request with SQLite's reason.
        throw ApiError(400, std::string("SQLite refused it: ") + e.what());
      }
    }
    // Reached only when every statement succeeded; an error leaves the block before the commit.
    tx.commit();
  }
  // SQLite's and the caller's text may hold invalid UTF-8, on which dump would throw; the replace
  // handler substitutes such bytes.
  return json{{"sql", sql}, {"ran", run}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace plovex
