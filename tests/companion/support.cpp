/*
 * Gives the tests a temporary folder, a supervised child process, a running server, a raw TCP
 * connection and ways to run a disk full. A test creates a folder, starts a Server on a data
 * directory in it, and reaches that server through an HTTP client or a RawConnection. Server sits
 * on Child, which owns the pid and the read end of the output pipe, and records which signals the
 * test sent so that a crash can be told from a requested death. Calls that wait turn their bound
 * into a steady-clock deadline. Destructors undo what was set up, so declare a TempDir before
 * whatever uses it.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "companion/ason.h"

extern char** environ;

namespace plovex::test {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "plovex-companion-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removing entries needs write and search permission on the folder, which a test may have taken
  // away. Both calls take an error_code because a throwing destructor would end the process.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// The condition is tested before the clock, so it runs at least once even with a zero bound, and
// its own running time is not cut short.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

}  // namespace

// Argument and environment arrays are built before the fork: between fork and exec, a process that
// may have other threads should allocate nothing. Their pointers refer to strings in argv and env,
// which must stay alive and unchanged until then.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
    : name_(commandLine(argv)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    // An extra entry replaces the inherited one with the same key: "HOME=/x" drops "HOME=/root",
    // so the child never sees both.
    for (const auto& x : extraEnv) overridden |= x.substr(0, x.find('=')) == key;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // In the child, dup2 clears close-on-exec on descriptors 0 and 1 only, so the original pipe ends
  // vanish at exec; standard error stays shared with the test. A failed exec shows up as exit code
  // 127. The parent must close its write end, or reading would never reach end of file.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A child must not outlive a test binary that crashed before its destructors ran.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(devNull, 0);
    ::dup2(fds[1], 1);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devNull);
  ::close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // A child that already ended by itself still goes through ended(), so a late crash fails the
  // test. One still running is killed here without that check, as this SIGKILL is no crash.
  if (pid_ > 0 && !status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended(status);
    } else {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

void Child::ended(int status) {
  // Follows the shell's convention: exit(2) gives 2, death by SIGTERM (15) gives 128 + 15 = 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Bit n of sent_ stands for signal n, so a requested SIGTERM is looked up at 1 << 15.
  // ADD_FAILURE neither throws nor returns, which lets the destructor use this too.
  if (WIFSIGNALED(status) && !(sent_ & (std::uint64_t{1} << WTERMSIG(status)))) {
    ADD_FAILURE() << name_ << " (pid " << pid_ << ") died of signal " << WTERMSIG(status) << " ("
                  << ::strsignal(WTERMSIG(status)) << ")";
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Buffered lines are served first, so they still come out after the pipe has closed or with a
    // zero bound.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of file an unfinished last line stays in buffer_; readAll() picks it up.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// The bound applies to each line afresh, not to the whole output. If it passes, the result is what
// has arrived so far.
std::string Child::readAll(std::chrono::milliseconds bound) {
  std::string all;
  while (auto line = readLine(bound)) all += *line + "\n";
  all += buffer_;
  buffer_.clear();
  return all;
}

void Child::signal(int sig) {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // nothing is sent.
  if (pid_ <= 0 || status_) return;
  // Recorded before the kill, so that ended() recognises a death from this signal.
  sent_ |= std::uint64_t{1} << sig;
  ::kill(pid_, sig);
}

void Child::signalThread(pid_t tid, int sig) {
  if (pid_ <= 0 || status_) return;
  sent_ |= std::uint64_t{1} << sig;
  ::syscall(SYS_tgkill, pid_, tid, sig);
}

// Reaping works only once, so the status is kept and later calls return it. The pipe is not
// drained here: a child that fills it blocks and does not end, so read large output first.
std::optional<int> Child::wait(std::chrono::milliseconds bound) {
  if (status_) return status_;
  waitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) ended(status);
        return status_.has_value();
      },
      bound);
  return status_;
}

namespace {

std::vector<std::string> serveCommand(const std::vector<std::string>& prefix,
                                      const std::string& dataDir) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {kServerBinary, "serve", "--data", dataDir});
  return argv;
}

}  // namespace

Server::Server(const std::string& dataDir, const std::vector<std::string>& extraEnv,
               const std::vector<std::string>& commandPrefix)
    : child_(serveCommand(commandPrefix, dataDir), extraEnv) {
  const auto line = child_.readLine();
  if (!line) throw std::runtime_error("the server announced no address");
  address_ = *line;
  port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
}

httplib::Client Server::client() const {
  httplib::Client c(address_);
  c.set_read_timeout(30);
  return c;
}

std::string Server::open(const std::string& dbPath) {
  auto c = client();
  const auto res = c.Post("/api/connections/open-file", writeAson({{"path", dbPath}}),
                          "text/plain; charset=utf-8");
  if (!res || res->status != 200) throw std::runtime_error("open-file failed for " + dbPath);
  return parseAson(res->body).fields.at("id");
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Failure does not throw; fd_ becomes -1 and connected() reports it.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

int RawConnection::localPort() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

ServerQueues serverQueues(int serverPort, int clientPort) {
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, ":%04X 0100007F:%04X", serverPort, clientPort);
  while (std::getline(table, line)) {
    if (line.find(want) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = queues.find(':');
    // The field is sending:unread, both hexadecimal: "00000000:00000400" gives 0 and 1024.
    return {std::stol(queues.substr(0, colon), nullptr, 16),
            std::stol(queues.substr(colon + 1), nullptr, 16)};
  }
  return {};
}

bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE would kill the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConnection::readReply(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const auto at = pending_.find("Content-Length: ");
      // The 16 skips "Content-Length: ", matched in exactly this spelling and only inside the
      // head. Without it the body counts as empty, so a "100 Continue" is a reply of its own.
      if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
      if (pending_.size() >= end + 4 + length) {
        std::string reply = pending_.substr(0, end + 4 + length);
        // Bytes past this reply remain for the next call.
        pending_.erase(0, end + 4 + length);
        return reply;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool RawConnection::closedByServer(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close, a negative result a reset; both count as closed.
    if (n <= 0) return true;
  }
}

std::string requestHead(const std::string& method, const std::string& target, int port,
                        const std::string& extraLines) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         extraLines + "\r\n";
}

void execSql(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message is copied before SQLite's buffer is freed, and the database is closed before the
  // throw below.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
}

// A file that cannot be opened yields an empty string, not an error. Reading to the end of the
// stream also suits /proc files, which report size zero.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool isRoot() {
  return ::geteuid() == 0;
}

std::optional<Unprivileged> unprivileged() {
  // An empty prefix means the server can run as it is, unlike nullopt, which means the test cannot
  // be done.
  if (!isRoot()) return Unprivileged{};
  if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  return Unprivileged{
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}};
}

void shareWithUnprivileged(const std::string& dir, const std::string& writable) {
  if (!isRoot()) return;
  // For /tmp/a/b this visits /tmp/a/b, /tmp/a and /tmp, then stops at the root. Others gain search
  // permission only, not listing; folders that cannot be changed are passed over.
  for (std::filesystem::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    std::filesystem::permissions(p, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::create_directories(writable);
  if (::chown(writable.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
}

TinyFilesystem::TinyFilesystem(const std::string& dir, const std::string& options) : dir_(dir) {
  std::filesystem::create_directories(dir);
  const std::string all = "size=64k,mode=0700" + (options.empty() ? "" : "," + options);
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, all.c_str()) == 0;
}

TinyFilesystem::~TinyFilesystem() {
  // A detached unmount succeeds even while a process still has files open there, where a plain one
  // would fail as busy.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

// Call this only when mounted() is true: otherwise dir_ is an ordinary folder and the loop would
// fill the real disk. In the 64 KiB mount at most 16 blocks of 4096 bytes fit before write fails.
void TinyFilesystem::fill() {
  const std::string ballast = dir_ + "/ballast";
  const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

void TinyFilesystem::fillInodes() {
  for (int n = 0;; ++n) {
    const std::string name = dir_ + "/inode-" + std::to_string(n);
    // Empty files use up inodes without data space. O_EXCL fails on an existing name, so a second
    // call without release() stops at inode-0.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
}

void TinyFilesystem::release() {
  std::filesystem::remove(dir_ + "/ballast");
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    // rfind from position 0 is a prefix test; files the test made under other names stay.
    if (e.path().filename().string().rfind("inode-", 0) == 0) std::filesystem::remove(e.path());
  }
}

// The exit status is dropped, so a caller that needs it has the command echo it. A failed popen
// gives an empty string.
std::string runShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace plovex::test
