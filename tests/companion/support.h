#pragma once

#include <sys/types.h>

#include <httplib.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plovex::test {

inline const std::string kServerBinary = PLOVEX_PACKAGE_DIR "/Contents/MacOS/plovex-server";

// A temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(10));

// A child process with its standard output on a pipe; killed and reaped at destruction. Should
// it die of a signal the test did not send it (a crash), the test fails, naming the signal.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, within the bound.
  std::optional<std::string> readLine(std::chrono::milliseconds bound = std::chrono::seconds(15));
  // Everything until end of file.
  std::string readAll(std::chrono::milliseconds bound = std::chrono::seconds(15));
  void signal(int sig);
  // The signal to one thread of it (tid as in /proc/PID/task).
  void signalThread(pid_t tid, int sig);
  // The exit code (or 128 + signal) within the bound; nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  // Takes the wait status of the ended child.
  void ended(int status);

  std::string name_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  std::uint64_t sent_ = 0;  // the signals sent to it, one bit each
};

// `plovex-server serve --data DIR` with its announced address.
class Server {
 public:
  explicit Server(const std::string& dataDir, const std::vector<std::string>& extraEnv = {},
                  const std::vector<std::string>& commandPrefix = {});
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  Child& process() { return child_; }
  httplib::Client client() const;
  // Opens a database file through the API; the connection id.
  std::string open(const std::string& dbPath);

 private:
  Child child_;
  std::string address_;
  int port_ = 0;
};

// A plain TCP connection to the server, for requests that an HTTP client library would not send
// (oversized heads, missing lengths, trickled bytes) and for watching the server close it.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int localPort() const;
  // False when the server has closed or reset the connection.
  bool send(const std::string& bytes);
  // One reply: the status line and headers, then the Content-Length body; empty when the
  // connection ends or the bound passes first.
  std::string readReply(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Whether the server closes the connection (end of file or reset) within the bound, reading
  // and dropping anything before that.
  bool closedByServer(std::chrono::milliseconds bound);

 private:
  int fd_ = -1;
  std::string pending_;
};

// The queues of the server's side of the loopback connection from clientPort, from
// /proc/net/tcp: bytes queued for sending, and bytes received that the server has not read yet.
// -1 each when there is no such connection.
struct ServerQueues {
  long sending = -1;
  long unread = -1;
};
ServerQueues serverQueues(int serverPort, int clientPort);
inline long unreadByServer(int serverPort, int clientPort) {
  return serverQueues(serverPort, clientPort).unread;
}

// A request head for the server at port: "METHOD TARGET HTTP/1.1", Host, then extra lines.
std::string requestHead(const std::string& method, const std::string& target, int port,
                        const std::string& extraLines = "");

// Runs SQL on a database file (created when missing) in the test process.
void execSql(const std::string& dbPath, const std::string& sql);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool isRoot();

// For tests of file permissions, which root ignores: a command prefix that runs the server as
// nobody when the tests run as root (empty otherwise), and a folder nobody may use. nullopt when
// root cannot drop its privileges here.
struct Unprivileged {
  std::vector<std::string> prefix;
};
std::optional<Unprivileged> unprivileged();
// Makes a folder and its parents traversable, and dir writable, for the unprivileged server.
void shareWithUnprivileged(const std::string& dir, const std::string& writable);

// A small tmpfs mounted on dir (created when missing) for tests of a full disk; only root may
// mount one, so check mounted(). Unmounted at destruction. options are added to the mount's
// ("nr_inodes=16").
class TinyFilesystem {
 public:
  explicit TinyFilesystem(const std::string& dir, const std::string& options = "");
  ~TinyFilesystem();
  TinyFilesystem(const TinyFilesystem&) = delete;
  TinyFilesystem& operator=(const TinyFilesystem&) = delete;
  bool mounted() const { return mounted_; }
  // Takes all the space that is left, in one file; release() gives it back.
  void fill();
  // Takes every inode that is left, so that no file can be created; release() gives them back.
  void fillInodes();
  void release();

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Runs a shell command and returns its standard output.
std::string runShell(const std::string& command);

}  // namespace plovex::test
