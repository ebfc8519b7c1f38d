#pragma once

#include <string>

namespace plovex {

struct OpenFileCheck {
  int status = 200;       // 200, or the 4xx to answer
  std::string canonical;  // on success
  std::string error;      // otherwise
};

// Whether path names a readable SQLite database: absolute, an existing regular file, readable,
// beginning with the 16-byte SQLite header (an empty file is refused), and readable by SQLite.
// A refusal's reason does not name the path; the open-file route adds it.
OpenFileCheck checkDatabaseFile(const std::string& path);

// Creates sample.db in the data folder when it is not there; returns its path.
std::string ensureSampleDatabase(const std::string& dataDir);

}  // namespace plovex
