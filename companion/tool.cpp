/*
 * Gets a database file opened by whichever Plovex process serves the data folder, and exits with 0
 * on success and 1 on failure. runOpenTool first makes the path absolute and checks that the file
 * exists. It then tries the desktop app, if one sits beside this executable and owns its name on
 * the session bus. Otherwise it posts the path to the folder's HTTP server, starting one when none
 * answers. The address file in the data folder is how a server, found or just started, becomes
 * known here.
 */
#include "companion/tool.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/instance_id.h"
#include "companion/ason.h"
#include "companion/data_folder.h"

namespace plovex {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Whether the desktop app of the data folder owns its name on the session bus. Without a
// session bus there is no running app; no bus is started just to find that out.
bool appIsRunning(const std::string& appId) {
  std::string address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    address = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // With XDG_RUNTIME_DIR=/run/user/1000 this is /run/user/1000/bus. It must exist and be a
    // socket before a connection is tried.
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    address = "unix:path=" + socket;
  } else {
    return false;
  }
  GError* error = nullptr;
  // A private connection, closed by its last unref on return. The message-bus flag makes GLib send
  // the Hello call that a bus expects before any other.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // NameHasOwner only asks and does not launch the app. An error or a reply later than 1000 ms
  // leaves owned FALSE, so the caller goes on to the server.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", appId.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      1000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return owned;
}

// "/usr/bin/plovex-server" gives "/usr/bin" and a bare name gives ".". A file in the root gives
// "", which still works once "/Plovex" is appended.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Runs a program and waits for it; its exit status, or -1 when it could not start.
int runAndWait(const std::vector<std::string>& argv) {
  // The pointers borrow from argv, and the array is built before the fork so that the child only
  // has to call execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 127 is what the child exits with when execv fails, so it maps to -1. A program killed by a
  // signal gives -1 too.
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
  return -1;
}

// Starts `serve --data DIR` detached from us (own session, not our child), output to a log file.
bool startServerInBackground(const std::string& dataDir, const std::string& logPath) {
  const std::string self = selfExecutable();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    // The second fork leaves a process that does not lead the session, so it cannot gain a
    // controlling terminal. The first child exits at once, which lets the parent's waitpid return
    // without waiting for the server.
    if (::fork() != 0) ::_exit(0);
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier servers; a newly created log is readable by its owner
    // only.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || log < 0) ::_exit(1);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Drops the originals of the two files just duplicated and whatever was inherited from the
    // caller, such as a pipe that a long-lived server would otherwise hold open.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execl(self.c_str(), self.c_str(), "serve", "--data", dataDir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This reports only on the first child. Whether the server came up is learned by polling
  // liveServer.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The address file alone proves nothing, since a server that has gone may have left it behind; the
// address counts only if a server there passes the health check.
std::optional<std::string> liveServer(const std::string& dataDir) {
  const auto text = readWholeFile(serverAsonPath(dataDir));
  if (!text) return std::nullopt;
  const auto address = extractServerAddress(*text);
  if (!address || !isHealthy(*address, 1000)) return std::nullopt;
  return address;
}

}  // namespace

std::string selfExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating NUL, so the length comes from its result.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("plovex-server");
}

int runOpenTool(const std::string& file, const std::optional<std::string>& dataDirArg) {
  // The path is handed to another process, whose working directory may differ: "a.db" typed in
  // /srv/data becomes "/srv/data/a.db".
  std::string path = file;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      std::fprintf(stderr, "plovex: cannot read the current folder: %s\n", std::strerror(errno));
      return 1;
    }
    path = std::string(cwd) + "/" + path;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "plovex: %s: %s\n", file.c_str(),
                 errno == ENOENT ? "no such file" : std::strerror(errno));
    return 1;
  }

  const std::string dataDir = dataDirArg.value_or(defaultDataDir());
  const std::string app = dirOf(selfExecutable()) + "/Plovex";
  // The application id is derived from the data folder, so an app running on a different folder is
  // not taken for this one.
  if (::access(app.c_str(), X_OK) == 0 &&
      appIsRunning(applicationIdFor(dataDir, defaultDataDir()))) {
    std::vector<std::string> argv = {app};
    if (dataDirArg) argv.insert(argv.end(), {"--data", *dataDirArg});
    argv.push_back(path);
    const int status = runAndWait(argv);
    if (status == 0) return 0;
    std::fprintf(stderr, "plovex: the running Plovex did not take %s (status %d)\n", path.c_str(),
                 status);
    // Once a running app has been asked, its failure is final; there is no fallback to a server.
    return 1;
  }

  // The folder must exist before the server starts, because the server's log is opened inside it.
  if (!makeDataDir(dataDir)) {
    std::fprintf(stderr, "plovex: cannot create the data folder %s: %s\n", dataDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  auto address = liveServer(dataDir);
  if (!address) {
    const std::string log = dataDir + "/server.log";
    if (!startServerInBackground(dataDir, log)) {
      std::fprintf(stderr, "plovex: cannot start the server\n");
      return 1;
    }
    // Looks again every 50 ms for up to 15 seconds. The steady clock keeps the limit unaffected by
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(address = liveServer(dataDir)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!address) {
      std::fprintf(stderr, "plovex: the server did not start in time; its output is in %s\n",
                   log.c_str());
      return 1;
    }
  }

  httplib::Client client(*address);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  const auto res = client.Post("/api/connections/open-file", writeAson({{"path", path}}),
                               "text/plain; charset=utf-8");
  if (!res) {
    std::fprintf(stderr, "plovex: the server at %s did not answer: %s\n", address->c_str(),
                 httplib::to_string(res.error()).c_str());
    return 1;
  }
  const AsonParse reply = parseAson(res->body);
  // Any status from 200 to 299 passes the division, but without an id there is no address to
  // print, so that reply counts as a failure.
  if (res->status / 100 == 2 && reply.fields.count("id")) {
    std::printf("%s/c/%s\n", address->c_str(), reply.fields.at("id").c_str());
    return 0;
  }
  const auto reason = reply.fields.find("error");
  const std::string why = reason != reply.fields.end()
                              ? reason->second
                              : "the server answered " + std::to_string(res->status);
  // A refusal of the file names it already ("no such file: PATH").
  const std::string named = ": " + path;
  // The length is compared first because the sizes are unsigned: a reason shorter than the suffix
  // would wrap the subtraction to a huge position.
  const bool namesPath = why.size() >= named.size() &&
                         why.compare(why.size() - named.size(), named.size(), named) == 0;
  if (namesPath) std::fprintf(stderr, "plovex: %s\n", why.c_str());
  else std::fprintf(stderr, "plovex: %s: %s\n", path.c_str(), why.c_str());
  return 1;
}

}  // namespace plovex
