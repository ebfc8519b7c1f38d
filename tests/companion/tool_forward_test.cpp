// The plovex tool hands the file to the desktop app of its data folder when that app owns its
// name on the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/instance_id.h"
#include "companion/data_folder.h"
#include "support.h"

namespace plovex::test {
namespace {

// A private session bus for the test, with a connection that owns the app's name.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--print-address=1", "--address=unix:path=" + dir + "/bus"});
    address_ = daemon_->readLine().value_or("");
  }
  ~PrivateBus() {
    if (owner_) g_object_unref(owner_);
  }
  const std::string& address() const { return address_; }

  bool ownName(const char* name) {
    GError* error = nullptr;
    if (owner_) g_object_unref(owner_);
    owner_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!owner_) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        owner_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    return result == 1;  // primary owner
  }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
  GDBusConnection* owner_ = nullptr;
};

TEST(ToolForwarding, AFileGoesToTheRunningAppThroughTheAppExecutableNextToTheTool) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
#ifdef __SANITIZE_THREAD__
  // GDBus's worker thread and GLib's slice allocator synchronise in ways ThreadSanitizer cannot
  // see in an uninstrumented GLib, so the tool's D-Bus check reports false races.
  GTEST_SKIP() << "GLib is not instrumented for ThreadSanitizer";
#endif
  TempDir tmp;
  const std::string macos = tmp / "Plovex.app/Contents/MacOS";
  std::filesystem::create_directories(macos);
  std::filesystem::copy_file(kServerBinary, macos + "/plovex-server");
  // A stand-in for the app's forwarding launch: records its arguments.
  writeFile(macos + "/Plovex",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/forwarded\"\n");
  ::chmod((macos + "/Plovex").c_str(), 0755);
  const std::string db = tmp / "app.db";
  execSql(db, "CREATE TABLE t (x)");

  PrivateBus bus(tmp.path());
  ASSERT_FALSE(bus.address().empty());
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};

  // The app of another data folder owns its name, not the name of data1's app: the tool serves
  // the file itself (and a server starts for the folder).
  ASSERT_TRUE(bus.ownName(applicationIdFor(tmp / "elsewhere", defaultDataDir()).c_str()));
  {
    Child tool({macos + "/plovex-server", "--data", tmp / "data1", db}, env);
    EXPECT_NE(tool.readAll().find("/c/"), std::string::npos);
    EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
    const std::string ason = readFile(tmp / "data1/server.ason");
    const auto at = ason.find("pid: ");
    ASSERT_NE(at, std::string::npos);
    const pid_t pid = std::stoi(ason.substr(at + 5));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }));
  }
  ASSERT_TRUE(bus.ownName(applicationIdFor(tmp / "data2", defaultDataDir()).c_str()));
  Child tool({macos + "/plovex-server", "--data", tmp / "data2", db}, env);
  tool.readAll();
  EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(readFile(macos + "/forwarded"), "--data\n" + (tmp / "data2") + "\n" + db + "\n");
  EXPECT_NE(::access((tmp / "data2/server.ason").c_str(), F_OK), 0);  // no server was started
}

}  // namespace
}  // namespace plovex::test
