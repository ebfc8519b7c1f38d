// The entry point: fixes the launch settings, creates the one App, makes it the
// application's delegate and runs the event loop until the application quits.
#include <memory>
#include <string>
#include <vector>

#include "app/instance_id.h"
#include "app/launch_settings.h"
#include "platform/dispatch.h"
#include "platform/gtk/gtk_host.h"
#include "platform/package.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  plovex::mainQueue().bindToCurrentThread();

  plovex::LaunchSettings settings =
      plovex::computeLaunchSettings(plovex::mainPackage(), plovex::homeDirectory());
  // One instance per data folder: launches for the same folder hand their files to it.
  plovex::GtkHost host(
      plovex::applicationIdFor(settings.dataDir(), settings.home + "/.plovex/data"));
  settings.app = &host;
  plovex::fixLaunchSettings(std::move(settings));

  // Kept for the whole run: the host holds the delegate only weakly.
  const std::shared_ptr<plovex::App> app = plovex::App::create(plovex::launchSettings());
  host.setDelegate(app);
  // An ordinary foreground application is all a GtkApplication can be; there is no
  // activation policy to set.
  const std::vector<std::string> arguments = plovex::processArguments();
  return host.run(argc > 0 ? argv[0] : "Plovex", plovex::fileArguments(arguments));
}
