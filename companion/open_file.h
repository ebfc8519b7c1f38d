#pragma once

#include <string>
#include <vector>

namespace plovex {

struct OpenFileCheck {
  int status = 200;       // 200, or the 4xx to answer
  std::string canonical;  // on success
  std::string error;      // otherwise
};

// Whether path names a readable SQLite database: absolute, an existing regular file, readable,
// empty (an empty database, as sqlite3 takes it) or beginning with the 16-byte SQLite header, and
// readable by SQLite.
// A refusal's reason does not name the path; the open-file route adds it.
OpenFileCheck checkDatabaseFile(const std::string& path);

// Creates an empty SQLite database at path, checked as checkDatabaseFile checks a file: absolute,
// in a folder that exists; the file must not exist yet (created with O_EXCL, so nothing is ever
// overwritten). 409 when it does, 404 when the folder is missing, 403 when it may not be written,
// 507 when the disk is full. A file this made is removed again when it cannot be made a database.
OpenFileCheck createDatabaseFile(const std::string& path);

// Where a new database is offered: the folder of the most recently opened file that is still
// there (paths most recent first), else the home folder; with the first free name there of
// untitled.db, untitled-2.db, ...
struct NewFileSuggestion {
  std::string folder;
  std::string path;
};
NewFileSuggestion suggestNewFile(const std::vector<std::string>& recentPaths);

// Creates sample.db in the data folder when it is not there; returns its path.
std::string ensureSampleDatabase(const std::string& dataDir);

}  // namespace plovex
