#pragma once

// Runs the App on the headless backend with the contract-server fixture as its bundled
// server, real child processes and real HTTP on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

#include "pages/address.h"
#include "pages/status_page.h"
#include "platform/dispatch.h"
#include "platform/headless/headless.h"
#include "platform/process.h"
#include "server/discovery.h"
#include "shell/app.h"

namespace plovex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string contractServerPath() { return std::string(PLOVEX_FIXTURE_DIR) + "/contract_server"; }

inline std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Undoes the fixture log's escapes (\\n \\t \\\\ \\xHH).
inline std::string unescapeLog(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

inline int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// A contract server started by the test itself (not by the App): "another" server.
class ExternalServer {
 public:
  ExternalServer(const fs::path& dataDir, const fs::path& log, Environment env = {}) {
    process_ = Process::create();
    process_->setExecutable(contractServerPath());
    process_->setArguments({"serve", "--data", dataDir.string()});
    env["CONTRACT_LOG"] = log.string();
    env["HOME"] = dataDir.parent_path().string();
    process_->setEnvironment(env);
    auto pipe = Pipe::create();
    process_->setStandardOutput(pipe);
    process_->setStandardError(pipe);
    output_ = std::make_shared<Shared>();
    pipe->setReadabilityHandler([out = output_](std::span<const std::uint8_t> chunk) {
      std::lock_guard lock(out->mutex);
      out->text.append(chunk.begin(), chunk.end());
    });
    auto error = process_->launch();
    EXPECT_FALSE(error) << error->fullDescription();
  }
  ~ExternalServer() {
    if (process_->isRunning()) {
      process_->signalGroup(SIGKILL);
      ::kill(process_->pid(), SIGKILL);
      process_->waitUntilExit(5.0);
    }
  }
  // The address it announced, once it has.
  std::optional<Url> address() {
    std::lock_guard lock(output_->mutex);
    return extractHttpUrl(output_->text);
  }
  std::optional<Url> waitForAddress() {
    runUntil([&] { return address().has_value(); }, 10s);
    return address();
  }
  Process& process() { return *process_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Process> process_;
  std::shared_ptr<Shared> output_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainQueue().bindToCurrentThread();
    host = headless::HeadlessHost();
    char pattern[] = "/tmp/plovex-it-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
    dataDir = root / "data";
    fs::create_directories(dataDir);
    log = root / "server.log";
    package = root / "Plovex.app";
    fs::create_directories(package / "Contents/MacOS");
    fs::create_directories(package / "Contents/Resources");
    fs::create_symlink(contractServerPath(), package / "Contents/MacOS/plovex-server");

    settings.bundledServer = (package / "Contents/MacOS/plovex-server").string();
    settings.packagePath = package.string();
    settings.resourcePath = (package / "Contents/Resources").string();
    settings.home = root.string();
    settings.checkout = (root / "checkout").string();
    settings.bun = (root / "no-such-bun").string();
    settings.startWait = 4.0;
    settings.app = &host;
    std::vector<std::string> args = {"Plovex", "--data", dataDir.string()};
    settings.arguments = [args] { return args; };
    serverEnv = {{"CONTRACT_LOG", log.string()}, {"HOME", root.string()}};
  }

  void TearDown() override {
    // Loads still in flight must not reach the App any more (a refused load would start a
    // restart after the test).
    for (auto& view : host.webViews) view->setNavigationDelegate({});
    if (app) {
      // Wait for any attempt still in flight, then stop what the App started.
      runUntil([&] { return !app->isRecovering(); }, 30s);
      if (app->serve && app->serve->isRunning()) {
        ::kill(app->serve->pid(), SIGKILL);
        app->serve->waitUntilExit(5.0);
      }
    }
    // No load is left running on an HTTP thread when the process ends (the servers are gone,
    // so loads end at once).
    runUntil([&] {
      for (auto& view : host.webViews) {
        if (view->hasNetworkLoadsInFlight()) return false;
      }
      return true;
    }, 70s);
    backgroundQueue().waitIdle();
    drainMainQueue();
    app.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Creates the App with the window and web view, as launching does, but without the
  // login-shell capture: the server gets exactly serverEnv.
  void createApp() {
    app = App::create(settings);
    host.setDelegate(app);
    WebViewConfiguration configuration;
    app->web = app->makeWebView(configuration);
    app->window = app->makeWindow(app->web);
    view()->setPerformsNetworkLoads(true);
    app->setEnv(serverEnv);
  }

  std::shared_ptr<headless::HeadlessWebView> view() { return host.webView(); }

  // The address of the latest request load, when the latest load was one.
  std::optional<std::string> loadedUrl() {
    auto request = view()->lastRequest();
    if (!request) return std::nullopt;
    return request->url.absoluteString();
  }

  // The text of the latest error page, when the latest load was one.
  std::optional<std::string> errorText() {
    auto html = view()->lastHtml();
    if (!html) return std::nullopt;
    auto open = html->find("<pre>");
    auto close = html->rfind("</pre>");
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    return html->substr(open + 5, close - open - 5);
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::duration<double> bound = 20s) {
    return runUntil(condition, bound);
  }

  // Runs every main-queue item queued so far (and those they queue before the marker runs).
  void drainMainQueue() {
    auto done = std::make_shared<bool>(false);
    mainQueue().async([done] { *done = true; });
    ASSERT_TRUE(runUntil([done] { return *done; }, 10s));
  }

  // Waits until the attempt in flight has ended.
  bool waitIdle(std::chrono::duration<double> bound = 30s) {
    return runUntil([&] { return !app->isRecovering(); }, bound);
  }

  std::vector<std::string> logLines() { return readLines(log); }

  headless::HeadlessHost host;
  LaunchSettings settings;
  Environment serverEnv;
  std::shared_ptr<App> app;
  fs::path root, dataDir, log, package;
};

}  // namespace plovex::testing
