// The entry point: fixes the launch settings, creates the one App, makes it the
// application's delegate and runs the event loop until the application quits.
#include <memory>

#include "app/launch_settings.h"
#include "platform/dispatch.h"
#include "platform/gtk/gtk_host.h"
#include "platform/package.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  plovex::mainQueue().bindToCurrentThread();

  plovex::GtkHost host;
  plovex::LaunchSettings settings =
      plovex::computeLaunchSettings(plovex::mainPackage(), plovex::homeDirectory());
  settings.app = &host;
  plovex::fixLaunchSettings(std::move(settings));

  // Kept for the whole run: the host holds the delegate only weakly.
  const std::shared_ptr<plovex::App> app = plovex::App::create(plovex::launchSettings());
  host.setDelegate(app);
  // An ordinary foreground application is all a GtkApplication can be; there is no
  // activation policy to set.
  return host.run(argc, argv);
}
