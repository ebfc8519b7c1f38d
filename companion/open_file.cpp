/*
 * Checks, creates, names and seeds SQLite database files. A check goes from cheap tests to costly
 * ones: the form of the path, the kind of file, its first 16 bytes, then a query through SQLite.
 * Creation makes the file and passes it through that same check, so both answer with an
 * OpenFileCheck whose status tells success from refusal, while the sample builder throws
 * SqliteError. The suggestion of a name reserves nothing: the name may be taken before it is used,
 * and creation then answers 409.
 */
#include "companion/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "companion/sqlite.h"

namespace plovex {

namespace {

OpenFileCheck refusal(int status, std::string why) {
  OpenFileCheck out;
  out.status = status;
  out.error = std::move(why);
  return out;
}

// Why a path cannot name a file at all; empty when it can.
std::string malformedPath(const std::string& path) {
  // The file system would read the path only up to a NUL and open another file.
  if (path.find('\0') != std::string::npos) return "the path contains a NUL byte, which is not allowed";
  if (path.empty() || path[0] != '/') return "the path must be absolute";
  return {};
}

}  // namespace

OpenFileCheck checkDatabaseFile(const std::string& path) {
  OpenFileCheck out;
  auto refuse = [&](int status, std::string why) {
    out.status = status;
    out.error = std::move(why);
    return out;
  };
  if (const auto why = malformedPath(path); !why.empty()) return refuse(400, why);
  struct stat st {};
  // stat follows symbolic links, so a link to a database passes and canonical later names its
  // target. Failures other than EACCES are reported as a missing file.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return refuse(403, "permission denied");
    return refuse(404, "no such file");
  }
  if (S_ISDIR(st.st_mode)) return refuse(422, "not a SQLite database (a folder)");
  // Tested before the open, because opening a FIFO for reading would block until a writer came.
  if (!S_ISREG(st.st_mode))
    return refuse(422, "not a SQLite database (not a regular file)");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return refuse(403, "permission denied");
    return refuse(404, std::string("cannot open the file: ") + std::strerror(errno));
  }
  char header[16];
  ssize_t got = 0;
  // One read may return fewer bytes than asked for, so the loop collects them, for instance 10 and
  // then 6. A file of 10 bytes ends with got at 10 and is refused for its length.
  while (got < 16) {
    const ssize_t n = ::read(fd, header + got, static_cast<size_t>(16 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  // An empty file is an empty database: SQLite writes its header with the first table.
  if (got > 0 && (got < 16 || std::memcmp(header, "SQLite format 3\0", 16) != 0)) {
    return refuse(422, "not a SQLite database");
  }
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return refuse(404, "no such file");
  // Set before SQLite has looked at the file, so a refusal from the catch below carries it too;
  // status decides, not this field.
  out.canonical = real;
  try {
    Db db(out.canonical, OpenMode::ReadWrite);
    // SQLite reads little or nothing when it opens a file. Counting the schema rows makes it read
    // the database, so a good header followed by garbage is found out here.
    Stmt stmt(db, "SELECT count(*) FROM main.sqlite_schema");
    stmt.step();
  } catch (const SqliteError& e) {
    if (e.primaryCode() == SQLITE_BUSY || e.primaryCode() == SQLITE_LOCKED) {
      return out;  // locked by a writer right now: a database all the same
    }
    return refuse(422, std::string("not a SQLite database (") + e.what() + ")");
  }
  return out;
}

OpenFileCheck createDatabaseFile(const std::string& path) {
  if (const auto why = malformedPath(path); !why.empty()) return refusal(400, why);
  // back() needs a path that is not empty, which malformedPath has just ensured.
  if (path.back() == '/') return refusal(400, "the path names a folder, not a file");
  // O_EXCL makes the test for an existing file and the creation one step, and it also refuses a
  // symbolic link, even a dangling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    switch (errno) {
      case EEXIST:
        return refusal(409, "a file of that name exists already (it is never overwritten)");
      case ENOENT:
      case ENOTDIR:
        return refusal(404, "no such folder");
      case EACCES:
      case EPERM:
      case EROFS:
        return refusal(403, "permission denied");
      case ENOSPC:
      case EDQUOT:
        return refusal(507, "the disk is full");
      default:
        return refusal(500, std::string("cannot create the file: ") + std::strerror(errno));
    }
  }
  ::close(fd);
  // The header is written at once (an empty file is a database too, but other programs would
  // not know it for one).
  try {
    Db db(path, OpenMode::ReadWrite);
    // The value is the one a new database has anyway; setting it is a write, which makes SQLite
    // put the header into the empty file.
    db.exec("PRAGMA user_version = 0");
  } catch (const SqliteError& e) {
    ::unlink(path.c_str());
    return refusal((e.primaryCode() == SQLITE_FULL) ? 507 : 500, std::string("cannot write the new database: ") + e.what());
  }
  OpenFileCheck check = checkDatabaseFile(path);
  // Removing the file is allowed because O_EXCL proved that this call created it.
  if (check.status != 200) ::unlink(path.c_str());
  return check;
}

NewFileSuggestion suggestNewFile(const std::vector<std::string>& recentPaths) {
  auto isFolder = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  NewFileSuggestion out;
  for (const auto& p : recentPaths) {
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) continue;
    // "/srv/x.db" gives "/srv"; for "/x.db" the slash is at 0 and the folder is the root itself.
    const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
    if (isFolder(folder) && ::access(folder.c_str(), W_OK) == 0) {
      out.folder = folder;
      break;
    }
  }
  if (out.folder.empty()) {
    const char* home = std::getenv("HOME");
    out.folder = home && *home == '/' ? home : "/tmp";
  }
  // Empty for the root, so that the candidate is "/untitled.db" and not "//untitled.db".
  const std::string base = out.folder == "/" ? "" : out.folder;
  // Tries numbers up to 999; if all are taken, path stays empty while folder is set. lstat counts
  // a dangling link as taken, in line with O_EXCL at creation.
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = base + (n == 1 ? "/untitled.db" : "/untitled-" + std::to_string(n) + ".db");
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      out.path = candidate;
      break;
    }
  }
  return out;
}

std::string ensureSampleDatabase(const std::string& dataDir) {
  const std::string path = dataDir + "/sample.db";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  // Built beside the target so that the rename stays within one file system. The process id keeps
  // two servers apart, and the unlink clears what an earlier process with the same id left.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // The message belongs to the handle, so it is copied before the close. SQLite may return a
      // handle even when opening fails, and that one must be closed too.
      const std::string message = raw ? sqlite3_errmsg(raw) : "out of memory";
      sqlite3_close_v2(raw);
      throw SqliteError(SQLITE_CANTOPEN, message);
    }
    sqlite3_close_v2(raw);
    Db db(tmp, OpenMode::ReadWrite);
    // The log trigger exists before the rows do, so the 120 albums leave 120 log entries. The
    // formulas give varied data with gaps: album 1 gets artist 2, year 1977 and rating 1 + 37 / 10
    // = 4.7, album 9 has no rating, and every fifth album has a random cover. Ten tracks per album
    // make 1200.
    db.exec(R"sql(
BEGIN;
CREATE TABLE artists (id INTEGER PRIMARY KEY, name TEXT NOT NULL, country TEXT);
CREATE TABLE albums (id INTEGER PRIMARY KEY, artist_id INTEGER NOT NULL REFERENCES artists(id),
  title TEXT NOT NULL, year INTEGER, rating REAL, cover BLOB);
CREATE TABLE tracks (album_id INTEGER NOT NULL REFERENCES albums(id), number INTEGER NOT NULL,
  title TEXT NOT NULL, seconds INTEGER, PRIMARY KEY (album_id, number)) WITHOUT ROWID;
CREATE INDEX albums_by_year ON albums(year);
CREATE VIEW album_lengths AS
  SELECT a.title AS album, ar.name AS artist, count(t.number) AS tracks, sum(t.seconds) AS seconds
  FROM albums a JOIN artists ar ON ar.id = a.artist_id LEFT JOIN tracks t ON t.album_id = a.id
  GROUP BY a.id;
CREATE TABLE log (at TEXT DEFAULT CURRENT_TIMESTAMP, message TEXT);
CREATE TRIGGER albums_log AFTER INSERT ON albums BEGIN
  INSERT INTO log (message) VALUES ('added album ' || NEW.title);
END;
INSERT INTO artists (name, country) VALUES ('The Lanterns', 'NO'), ('Quiet Harbour', 'IE'),
  ('Mira Vale', NULL), ('Ostinato', 'DE');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
INSERT INTO albums (artist_id, title, year, rating, cover)
  SELECT 1 + i % 4, 'Album ' || i, 1970 + (i * 7) % 50,
         CASE WHEN i % 9 = 0 THEN NULL ELSE round(1 + (i * 37 % 40) / 10.0, 1) END,
         CASE WHEN i % 5 = 0 THEN randomblob(48) END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
INSERT INTO tracks (album_id, number, title, seconds)
  SELECT a.id, n.i, 'Track ' || n.i || ' of ' || a.title, 120 + (a.id * 31 + n.i * 17) % 300
  FROM albums a, n;
COMMIT;
)sql");
  }
  // The sample appears under its real name only when complete, so an interrupted build is not
  // mistaken for it by the stat above.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw SqliteError(SQLITE_CANTOPEN,
                      std::string("cannot create the sample: ") + std::strerror(errno));
  }
  return path;
}

}  // namespace plovex
