/*
 * Checks the menu the app builds from its launch settings: titles, order, action names and keys,
 * the one item that depends on a bundled server, and who answers each action. Menus are built from
 * local settings passed to App::create(), so the process-wide ones need not be fixed first. Order
 * is part of the contract, since the tests find submenus and entries by index.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/app.h"

namespace plovex {
namespace {

// An absent action becomes "", so a separator reads {"-", "", ""}. That hides the difference
// between no action and an empty one, which the separator test below checks on the entries
// themselves.
std::vector<std::tuple<std::string, std::string, std::string>> flatten(const Submenu& menu) {
  std::vector<std::tuple<std::string, std::string, std::string>> items;
  for (const auto& e : menu.entries) items.emplace_back(e.title, e.action.value_or(""), e.keyEquivalent);
  return items;
}

using Items = std::vector<std::tuple<std::string, std::string, std::string>>;

// Every other setting keeps its default, so two menus built here can differ only through the
// server.
Menu menuWith(std::optional<std::string> bundledServer) {
  LaunchSettings settings;
  settings.bundledServer = std::move(bundledServer);
  return App::create(settings)->buildMenu();
}

TEST(BuildMenu, HasSixMenusWithTheirItemsActionsAndKeys) {
  Menu menu = menuWith(std::nullopt);
  // Fatal on a mismatch, because the lines below index submenus 0 to 5.
  ASSERT_EQ(menu.submenus.size(), 6u);
  std::vector<std::string> titles;
  for (auto& s : menu.submenus) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Plovex", "File", "Edit", "View", "Navigate", "Window"}));

  EXPECT_EQ(flatten(menu.submenus[0]), (Items{{"About Plovex", "showAbout:", ""},
                                              {"-", "", ""},
                                              {"Hide Plovex", "hide:", "h"},
                                              {"-", "", ""},
                                              {"Quit Plovex", "terminate:", "q"}}));
  // The case of a key counts: "w" closes the tab and "W" the window. Undo and Redo, and Refresh
  // and Reload, are paired the same way.
  EXPECT_EQ(flatten(menu.submenus[1]),
            (Items{{"Open Database File\u2026", "openDatabaseDialog:", "o"},
                   {"New Console Tab", "newConsoleTab:", "t"},
                   {"-", "", ""},
                   {"Close Tab", "closeTabOrWindow:", "w"},
                   {"Close Window", "performClose:", "W"}}));
  EXPECT_EQ(flatten(menu.submenus[2]), (Items{{"Undo", "undo:", "z"},
                                              {"Redo", "redo:", "Z"},
                                              {"-", "", ""},
                                              {"Cut", "cut:", "x"},
                                              {"Copy", "copy:", "c"},
                                              {"Paste", "paste:", "v"},
                                              {"Select All", "selectAll:", "a"},
                                              {"-", "", ""},
                                              {"Copy Page URL", "copyPageUrl:", "l"}}));
  EXPECT_EQ(flatten(menu.submenus[3]), (Items{{"Refresh Data", "refreshData:", "r"},
                                              {"Reload Page", "reloadPage:", "R"}}));
  // These two have an action but no key, so an empty key does not mark a separator.
  EXPECT_EQ(flatten(menu.submenus[4]), (Items{{"Back", "goBack:", ""}, {"Forward", "goForward:", ""}}));
  EXPECT_EQ(flatten(menu.submenus[5]), (Items{{"Minimize", "performMiniaturize:", "m"}}));
}

// The installer goes in at index 1, right behind About, and the other entries move down: five
// entries become six. Without a server the entry is left out, not kept in a disabled form.
TEST(BuildMenu, OffersTheCliInstallerOnlyWithABundledServer) {
  Menu menu = menuWith("/opt/Plovex.app/Contents/MacOS/plovex-server");
  ASSERT_EQ(menu.submenus[0].entries.size(), 6u);
  EXPECT_EQ(menu.submenus[0].entries[1],
            (MenuEntry{"Install 'plovex' CLI\u2026", std::string("installCli:"), ""}));
  EXPECT_EQ(menuWith(std::nullopt).submenus[0].entries.size(), 5u);
}

// Each action needs exactly one owner. "terminate:" is in the platform set, so the app must not
// answer it; "closeTabOrWindow:" is not, so the app must. A new menu item fails here until one
// side handles it.
TEST(BuildMenu, SeparatorsCarryNoActionAndEveryOtherItemIsAnswered) {
  LaunchSettings settings;
  // With a server set, the menu also holds the installer item, so its action is checked as well.
  settings.bundledServer = "/x/plovex-server";
  auto app = App::create(settings);
  const std::set<std::string> platformActions = {"hide:", "terminate:", "performClose:",
                                                 "performMiniaturize:", "undo:", "redo:",
                                                 "cut:", "copy:", "paste:", "selectAll:"};
  for (const auto& submenu : app->buildMenu().submenus) {
    for (const auto& entry : submenu.entries) {
      if (entry.isSeparator()) {
        EXPECT_FALSE(entry.action);
        EXPECT_EQ(entry.keyEquivalent, "");
        continue;
      }
      // Fatal, because the checks below dereference the action.
      ASSERT_TRUE(entry.action) << entry.title;
      EXPECT_TRUE(platformActions.count(*entry.action) || app->respondsToAction(*entry.action))
          << *entry.action;
      // Together with the check above this is an exclusive or: the first rejects an action without
      // an owner, this one an action with two.
      EXPECT_FALSE(platformActions.count(*entry.action) && app->respondsToAction(*entry.action))
          << *entry.action << " is the platform's own";
    }
  }
}

}  // namespace
}  // namespace plovex
