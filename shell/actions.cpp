/*
 * Maps the action names that menu entries carry to App methods. The query and the call share one
 * lookup, so an action App claims to answer is one it can run.
 */
#include <array>
#include <utility>

#include "shell/app.h"

namespace plovex {

namespace {

using Action = void (App::*)();

// The size is written out, so a new row needs a larger number; a menu entry must use the same
// spelling.
constexpr std::array<std::pair<std::string_view, Action>, 10> kActions = {{
    {"showAbout:", &App::showAbout},
    {"installCli:", &App::installCli},
    {"openDatabaseDialog:", &App::openDatabaseDialog},
    {"newConsoleTab:", &App::newConsoleTab},
    {"closeTabOrWindow:", &App::closeTabOrWindow},
    {"copyPageUrl:", &App::copyPageUrl},
    {"refreshData:", &App::refreshData},
    {"reloadPage:", &App::reloadPage},
    {"goBack:", &App::goBack},
    {"goForward:", &App::goForward},
}};

// Compares the whole name, colon included, and gives null for names such as "undo:" that are not
// in the table.
Action find(std::string_view action) {
  for (auto& [name, method] : kActions) {
    if (name == action) return method;
  }
  return nullptr;
}

}  // namespace

bool App::respondsToAction(std::string_view action) const { return find(action) != nullptr; }

void App::performAction(std::string_view action) {
  if (Action method = find(action)) (this->*method)();
}

}  // namespace plovex
