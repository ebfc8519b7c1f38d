#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companion/sqlite.h"

namespace plovex {

struct ObjectInfo {
  std::string type;  // "table" or "view"
  std::string name;
  std::vector<std::string> columns;     // shown columns, in order
  std::vector<std::string> keyColumns;  // unique row key: a rowid alias or the primary key
  bool keyset = false;                  // false: paged by OFFSET (views, tables without a key)
  bool withoutRowid = false;
};

// Throws ApiError 404 when there is no such table or view.
ObjectInfo describeObject(const Db& db, const std::string& name);

// {"objects": [...]}: tables and views with columns, indexes, triggers and CREATE statements.
std::string schemaJson(const Db& db, bool withRowCounts);

struct RowFilter {
  std::string column;
  std::string op;  // eq ne lt le gt ge like contains starts null notnull
  std::string value;
};

// The rows a grid shows, whatever page of them: an object, its filters and its sort.
struct RowSelection {
  std::string object;
  std::optional<std::string> sort;
  bool descending = false;
  std::vector<RowFilter> filters;
};

struct RowsRequest : RowSelection {
  int limit = 100;
  std::optional<std::string> after;
  std::optional<std::string> before;
  bool atEnd = false;  // the last page
  std::optional<std::string> to;  // a row key (JSON): the page that ends with that row
  bool count = false;
  bool keys = false;  // adds each row's key ("rowKeys"), for writes
};

// Parses "COL~OP~VALUE"; nullopt when malformed.
std::optional<RowFilter> parseRowFilter(const std::string& text);

// {"columns","rows","next","prev","paging"[,"total"][,"rowKeys"]}. Throws ApiError for bad
// requests.
std::string rowsJson(const Db& db, const RowsRequest& request);

// Every row of a selection in the order the grid pages through them, for exports. Throws ApiError
// for an unknown object, column or filter operator.
Stmt selectRows(const Db& db, const RowSelection& selection);

}  // namespace plovex
