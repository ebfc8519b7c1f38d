/*
 * Builds GTK menus from the menu model and routes clicks and shortcuts to the responder chain by
 * action name. buildMenuBar creates the submenus, and buildItem gives each entry with an action a
 * click handler and, where it has a key equivalent, an accelerator. Sensitivity is set at build
 * time and refreshed when a submenu is selected or shown. The chain is held by plain pointer
 * throughout, so it must outlive the menu bar and the accelerator group.
 */
#include "platform/gtk/menu_bar.h"

#include <string>

#include "platform/responder_chain.h"

namespace plovex {
namespace {

// Object data slot with the item's action name, which updateSensitivity reads back.
constexpr const char* kActionKey = "plovex-action";

// Callback data with its own copy of the action. A click handler and an accelerator each get a
// separate one, as each closure frees its own.
struct ItemAction {
  const ResponderChain* chain;
  std::string action;
};

void freeItemAction(gpointer data, GClosure*) {
  delete static_cast<ItemAction*>(data);
}

void onItemActivate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemAction*>(data);
  item->chain->perform(item->action);
}

// Shortcuts bypass the menu, so whether the action is answered is decided when they fire.
// An unanswered action leaves the key to the focused widget.
gboolean onAccelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* item = static_cast<ItemAction*>(data);
  return item->chain->perform(item->action);
}

// Before a menu opens: an item is sensitive while some responder answers its action.
void updateSensitivity(GtkWidget* menu, const ResponderChain& chain) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    auto* widget = GTK_WIDGET(child->data);
    auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kActionKey));
    // Separators and entries without an action carry no name and keep the state they were built
    // with.
    if (action != nullptr) gtk_widget_set_sensitive(widget, chain.isEnabled(action));
  }
  // The list is ours to free, but the widgets in it still belong to the menu.
  g_list_free(children);
}

GtkWidget* buildItem(const MenuEntry& entry, GtkAccelGroup* accelGroup,
                     const ResponderChain& chain) {
  // Plain labels: an underscore in a title is text, not a mnemonic.
  GtkWidget* item = gtk_menu_item_new_with_label(entry.title.c_str());
  if (!entry.action) {
    gtk_widget_set_sensitive(item, false);
    return item;
  }
  g_object_set_data_full(G_OBJECT(item), kActionKey, g_strdup(entry.action->c_str()), g_free);
  g_signal_connect_data(item, "activate", G_CALLBACK(onItemActivate),
                        new ItemAction{&chain, *entry.action}, freeItemAction, GConnectFlags(0));
  guint key = 0;
  GdkModifierType modifiers{};
  if (acceleratorFor(entry.keyEquivalent, &key, &modifiers)) {
    // The accelerator group keeps this closure, not the menu item, so destroying the item does not
    // remove the shortcut; the group has to be dropped as well.
    GClosure* closure = g_cclosure_new(G_CALLBACK(onAccelerator),
                                       new ItemAction{&chain, *entry.action}, freeItemAction);
    gtk_accel_group_connect(accelGroup, key, modifiers, GTK_ACCEL_VISIBLE, closure);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    // This only displays the shortcut beside the title; the closure above does the work.
    if (GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
  }
  gtk_widget_set_sensitive(item, chain.isEnabled(*entry.action));
  return item;
}

}  // namespace

bool acceleratorFor(const std::string& keyEquivalent, guint* key, GdkModifierType* modifiers) {
  // The size is in bytes, so an empty string or a single non-ASCII character in UTF-8 gives no
  // accelerator, and key and modifiers stay untouched.
  if (keyEquivalent.size() != 1) return false;
  // The key value is the lower-case one in both cases: "s" gives s with Ctrl, "S" gives s with
  // Ctrl and Shift. Digits and punctuation get Ctrl alone.
  const char c = keyEquivalent[0];
  *key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(c)));
  *modifiers =
      g_ascii_isupper(c) ? GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK) : GDK_CONTROL_MASK;
  return true;
}

GtkWidget* buildMenuBar(const Menu& menu, GtkAccelGroup* accelGroup, const ResponderChain& chain) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* container = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accelGroup);
    for (const MenuEntry& entry : submenu.entries) {
      GtkWidget* item =
          entry.isSeparator() ? gtk_separator_menu_item_new() : buildItem(entry, accelGroup, chain);
      gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(container), items);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    auto refresh = +[](GtkWidget*, gpointer data) {
      auto* pair = static_cast<std::pair<GtkWidget*, const ResponderChain*>*>(data);
      updateSensitivity(pair->first, *pair->second);
    };
    using Pair = std::pair<GtkWidget*, const ResponderChain*>;
    auto freePair = [](gpointer data, GClosure*) { delete static_cast<Pair*>(data); };
    // Two signals trigger the refresh, and each connection owns its own Pair because freePair
    // deletes it when that closure ends.
    g_signal_connect_data(container, "select", G_CALLBACK(refresh), new Pair{items, &chain},
                          freePair, GConnectFlags(0));
    g_signal_connect_data(items, "show", G_CALLBACK(refresh), new Pair{items, &chain}, freePair,
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), container);
  }
  return bar;
}

}  // namespace plovex
