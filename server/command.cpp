/*
 * Prepares the process that runs the server, then starts it for "serve". plovex() picks a bundled
 * executable or a checkout run through bun and launches nothing; startServe() connects the output
 * and launches.
 */
#include <string>
#include <vector>

#include "shell/app.h"

namespace plovex {

std::shared_ptr<Process> App::plovex(const std::vector<std::string>& arguments) const {
  auto task = Process::create();
  // A local copy, so the variables added below reach this process alone.
  Environment environment = env();
  const LaunchSettings& launch = settings();
  std::vector<std::string> args;
  std::string workingDirectory;

  if (launch.bundledServer) {
    task->setExecutable(*launch.bundledServer);
    args = arguments;
    // Without a resource path, a package at /x/A.app gives /x/A.app/Contents/Resources.
    const std::string resources =
        launch.resourcePath.value_or(launch.packagePath + "/Contents/Resources");
    environment["PLOVEX_ASSETS_DIR"] = resources;
    environment["PLOVEX_WINDOW_SESSION"] = windowSession;
    workingDirectory = launch.home;
  } else {
    task->setExecutable(launch.bun);
    args.push_back(launch.checkout + "/server/index.ts");
    args.insert(args.end(), arguments.begin(), arguments.end());
    workingDirectory = launch.checkout;
  }
  // Data arguments come last: a checkout's serve gets index.ts, serve, then these.
  const std::vector<std::string> data = launch.dataArgs();
  args.insert(args.end(), data.begin(), data.end());

  task->setArguments(std::move(args));
  task->setWorkingDirectory(std::move(workingDirectory));
  // Exactly the captured environment: the server inherits nothing else of ours.
  task->setEnvironment(std::move(environment));
  return task;
}

void App::startServe() {
  serveOutput->clear();
  auto task = plovex({"serve"});
  serveOutput->attach(*task);
  if (auto error = task->launch()) {
    serveOutput->append("cannot start " + task->executable() + ": " + error->fullDescription() +
                        "\n");
    return;
  }
  // Reached only after a successful launch; a failed one leaves serve as it was.
  serve = std::move(task);
}

}  // namespace plovex
