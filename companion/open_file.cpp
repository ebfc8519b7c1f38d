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

OpenFileCheck checkDatabaseFile(const std::string& path) {
  OpenFileCheck out;
  auto refuse = [&](int status, std::string why) {
    out.status = status;
    out.error = std::move(why);
    return out;
  };
  // The file system would read the path only up to a NUL and open another file.
  if (path.find('\0') != std::string::npos) return refuse(400, "the path contains a NUL byte, which is not allowed");
  if (path.empty() || path[0] != '/') return refuse(400, "the path must be absolute");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return refuse(403, "permission denied");
    return refuse(404, "no such file");
  }
  if (S_ISDIR(st.st_mode)) return refuse(422, "not a SQLite database (a folder)");
  if (!S_ISREG(st.st_mode))
    return refuse(422, "not a SQLite database (not a regular file)");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return refuse(403, "permission denied");
    return refuse(404, std::string("cannot open the file: ") + std::strerror(errno));
  }
  char header[16];
  ssize_t got = 0;
  while (got < 16) {
    const ssize_t n = ::read(fd, header + got, static_cast<size_t>(16 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got == 0) return refuse(422, "not a SQLite database (the file is empty)");
  if (got < 16 || std::memcmp(header, "SQLite format 3\0", 16) != 0) {
    return refuse(422, "not a SQLite database");
  }
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return refuse(404, "no such file");
  out.canonical = real;
  try {
    Db db(out.canonical, OpenMode::ReadWrite);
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

std::string ensureSampleDatabase(const std::string& dataDir) {
  const std::string path = dataDir + "/sample.db";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      const std::string message = raw ? sqlite3_errmsg(raw) : "out of memory";
      sqlite3_close_v2(raw);
      throw SqliteError(SQLITE_CANTOPEN, message);
    }
    sqlite3_close_v2(raw);
    Db db(tmp, OpenMode::ReadWrite);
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw SqliteError(SQLITE_CANTOPEN,
                      std::string("cannot create the sample: ") + std::strerror(errno));
  }
  return path;
}

}  // namespace plovex
