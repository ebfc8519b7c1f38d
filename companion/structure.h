#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "companion/sqlite.h"

namespace plovex {

// Changes to a database's structure, each as the SQL it runs, shown before it runs:
// {"action": "createTable"|"addColumn"|"renameColumn"|"dropColumn"|"renameTable"|"dropTable"|
//  "createIndex"|"dropIndex", ..., "run": bool} -> {"sql": [statements], "ran": bool}.
// Names become quoted identifiers; a column type must look like one ("VARCHAR(20)"), and a
// DEFAULT is a value written as a literal (or CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME), so
// no text of the request runs as SQL. What SQLite's ALTER TABLE cannot do is refused (ApiError
// 400) and never done by copying the table.
std::string changeStructure(Db& db, const nlohmann::json& request);

// The type of a new column, for the structure forms and a new table's import alike: words with
// an optional size ("INTEGER", "VARCHAR(20)", "UNSIGNED BIG INT", or "" for none), and none of
// the words that begin a column clause (AS, REFERENCES, COLLATE, CHECK, ...). Throws ApiError 400.
std::string checkedColumnType(const std::string& type);

}  // namespace plovex
