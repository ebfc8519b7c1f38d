#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_settings.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/url.h"
#include "server/tail.h"

namespace plovex {

// The application's one delegate and the holder of all shared state: the window, the web
// view, the server process and its output, the server's origin, the restart guard and the
// database file waiting for a server. Operations are defined in the folder of their
// subsystem (App::join in server/join.cpp, App::openUrl in pages/open_url.cpp, ...).
//
// Threads: window, web, origin and pendingOpenFile belong to the main thread; serve is
// written there and read by the ensure-running work; recovering is guarded by recoverLock;
// serveOutput has its own lock; env is published once from the launch work (envLock).
class App : public ApplicationDelegate,
            public NavigationDelegate,
            public std::enable_shared_from_this<App> {
 public:
  // Gives every field its initial value. The settings are the launch settings of the run
  // (the process-wide ones in the app; tests pass their own).
  static std::shared_ptr<App> create(const LaunchSettings& settings);

  // ---- Fields, in declaration order -----------------------------------------------------
  std::shared_ptr<Window> window;
  std::shared_ptr<WebView> web;
  // Read and written through env()/setEnv(): written once from a background thread.
 private:
  Environment env_;
  mutable std::mutex envLock_;

 public:
  std::shared_ptr<Process> serve;
  const std::shared_ptr<Tail> serveOutput = Tail::create();
  std::string origin;
  std::unique_ptr<Observation> titleObs;
  // Names this run of the window to every server it starts (PLOVEX_WINDOW_SESSION), so that
  // what the page keeps for the session only (the grid's undo) outlives a server restart.
  const std::string windowSession;

 private:
  std::mutex recoverLock_;
  bool recovering_ = false;
  // A server was asked for once (at launch): from then on a file held for want of a server
  // asks for one itself. Under recoverLock_.
  bool serverAskedFor_ = false;
  // The database files waiting for a server, in the order they came, each to be sent once one
  // is known; resent: the file was sent once already, to a server that could not be reached.
  struct HeldFile {
    std::string path;
    bool resent = false;
  };
  std::vector<HeldFile> pendingOpenFile_;
  // Set when the app starts quitting: no attempt starts or restarts a server after that.
  std::atomic<bool> terminating_{false};

 public:
  Environment env() const;
  void setEnv(Environment env);
  const LaunchSettings& settings() const { return settings_; }
  ApplicationHost& host() const { return *settings_.app; }
  bool isRecovering();  // tests
  std::vector<std::string> pendingOpenFile() const;  // tests: the held paths, in order

  // ---- Operations -------------------------------------------------------------------------
  // server/ensure_running.cpp
  void ensureServerRunning(bool forceReload, std::optional<std::string> pathQuery);
  // shell/lifecycle.cpp
  void applicationDidFinishLaunching() override;
  std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration);
  std::shared_ptr<Window> makeWindow(std::shared_ptr<WebView> view);
  bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
  // shell/menu.cpp
  Menu buildMenu() const;
  // server/shutdown.cpp
  void applicationWillTerminate() override;
  // server/command.cpp
  std::shared_ptr<Process> plovex(const std::vector<std::string>& arguments) const;
  void startServe();
  // pages/open_url.cpp
  void openUrl(const Url& url, const std::string& pathQuery);
  // open/open_file.cpp
  void openDatabaseFile(const std::string& path);
  // The same; resent: the file comes back after a server that could not be reached was
  // replaced, so a second failure to reach one is reported, not retried.
  void openDatabaseFile(const std::string& path, bool resent);
  // Main thread, after an attempt for a server has ended: the files still held are sent to the
  // server found, or, when the attempt failed, each reported with the failure.
  void settleHeldFiles(const std::optional<std::string>& failure);
  // open/open_events.cpp
  bool applicationOpenFile(const std::string& path) override;
  void applicationOpenUrls(const std::vector<Url>& urls) override;
  void openDatabaseDialog();
  // shell/cli_installer.cpp
  void installCli();
  // pages/status_page.cpp
  void showError(const std::string& message);
  // server/join.cpp. Returns the failure it showed, when no server answered.
  std::optional<std::string> join(bool forceReload, const std::string& pathQuery,
                                  const std::string& currentOrigin);
  // shell/page_commands.cpp
  void goBack();
  void goForward();
  void newConsoleTab();
  void closeTabOrWindow();
  void refreshData();
  void reloadPage();
  void copyPageUrl();
  // shell/about.cpp
  void showAbout();
  // shell/navigation.cpp
  void webViewDidFinishNavigation(WebView& webView) override;
  void webViewDidFailProvisionalNavigation(WebView& webView,
                                           const NavigationError& error) override;
  void webViewDidFailNavigation(WebView& webView, const NavigationError& error) override;

  // The App's own actions (shell/actions.cpp): the last link of the responder chain.
  bool respondsToAction(std::string_view action) const override;
  void performAction(std::string_view action) override;

  std::string dataDir() const { return settings_.dataDir(); }

 private:
  explicit App(const LaunchSettings& settings);
  friend class AppTestAccess;
  // open/open_file.cpp: holds the file until a server is known, asking for one after launch.
  void holdOpenFile(const std::string& path, bool resent);

  const LaunchSettings settings_;
};

}  // namespace plovex
