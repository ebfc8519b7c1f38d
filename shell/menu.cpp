/*
 * Builds the main menu as plain data, each entry pairing a title with an action name and a key.
 * Names in App's action table end up at its methods; others, such as "copy:" and "performClose:",
 * are not in that table and need another responder.
 */
#include "shell/app.h"

namespace plovex {

namespace {

// Without a key argument the entry has an empty key, as Back and Forward do.
MenuEntry item(std::string title, std::string action, std::string key = "") {
  return MenuEntry{std::move(title), std::move(action), std::move(key)};
}

// Has no action at all, unlike an entry whose action nobody answers.
MenuEntry separator() { return MenuEntry{"-", std::nullopt, ""}; }

}  // namespace

Menu App::buildMenu() const {
  std::vector<MenuEntry> appMenu = {item("About Plovex", "showAbout:")};
  // installCli returns at once without a bundled server, so the entry is offered only when there
  // is one to link.
  if (settings_.bundledServer) appMenu.push_back(item("Install 'plovex' CLI\u2026", "installCli:"));
  appMenu.insert(appMenu.end(), {separator(), item("Hide Plovex", "hide:", "h"), separator(),
                                 item("Quit Plovex", "terminate:", "q")});

  Menu menu;
  // Letter case tells keys apart: "w" closes a tab and "W" the window, "r" refreshes the data and
  // "R" reloads the page.
  menu.submenus = {
      {"Plovex", appMenu},
      {"File",
       {item("Open Database File\u2026", "openDatabaseDialog:", "o"),
        item("New Console Tab", "newConsoleTab:", "t"), separator(),
        item("Close Tab", "closeTabOrWindow:", "w"), item("Close Window", "performClose:", "W")}},
      {"Edit",
       {item("Undo", "undo:", "z"), item("Redo", "redo:", "Z"), separator(),
        item("Cut", "cut:", "x"), item("Copy", "copy:", "c"), item("Paste", "paste:", "v"),
        item("Select All", "selectAll:", "a"), separator(),
        item("Copy Page URL", "copyPageUrl:", "l")}},
      {"View", {item("Refresh Data", "refreshData:", "r"), item("Reload Page", "reloadPage:", "R")}},
      {"Navigate", {item("Back", "goBack:"), item("Forward", "goForward:")}},
      {"Window", {item("Minimize", "performMiniaturize:", "m")}},
  };
  return menu;
}

}  // namespace plovex
