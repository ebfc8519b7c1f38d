/*
 * Sets GTK's dark preference from two sources that both end in preferDark. The GSettings key is
 * read at once; the portal is then asked asynchronously, first for a proxy, then for the current
 * value, and its change signal is connected only after a good reply. The portal's answer therefore
 * arrives later and replaces what GSettings gave.
 */
#include "platform/gtk/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "platform/gtk/gobject_ptr.h"

namespace plovex {

namespace {

constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

void preferDark(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
}

// The portal's value: 0 no preference, 1 dark, 2 light; Read wraps it in one more variant.
bool portalSaysDark(GVariant* value) {
  // Takes its own reference so the loop can release each layer it opens without touching the
  // caller's. In onPortalRead g_variant_get has already opened the reply's variant, so a value of
  // 1 still wrapped once takes one turn here; a signal's bare uint32 takes none.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  const bool dark = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner) == 1;
  g_variant_unref(inner);
  return dark;
}

void onPortalSignal(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters, gpointer) {
  // g_variant_get needs a format that matches the type, so the signature is checked before
  // unpacking.
  if (std::strcmp(signal, "SettingChanged") != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings are borrowed from parameters, while "v" yields a new reference that is
  // released below.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::strcmp(space, kAppearance) == 0 && std::strcmp(key, "color-scheme") == 0) {
    preferDark(portalSaysDark(value));
  }
  g_variant_unref(value);
}

void onPortalRead(GObject* source, GAsyncResult* result, gpointer) {
  GDBusProxy* proxy = G_DBUS_PROXY(source);
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(proxy, result, &error);
  if (!reply) {
    // No portal, or one without the setting: GSettings (if any) stays in charge.
    g_error_free(error);
    g_object_unref(proxy);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  preferDark(portalSaysDark(value));
  g_variant_unref(value);
  g_variant_unref(reply);
  // The proxy lives as long as the process, to hear later changes.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(onPortalSignal), nullptr);
}

void onPortalProxy(GObject*, GAsyncResult* result, gpointer) {
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (!proxy) return;
  // Gives up after 3000 ms; a timeout reaches onPortalRead as an error.
  g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", kAppearance, "color-scheme"),
                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, onPortalRead, nullptr);
}

void applyInterfaceSetting(GSettings* settings) {
  GCharPtr scheme(g_settings_get_string(settings, "color-scheme"));
  preferDark(scheme && std::strcmp(scheme.get(), "prefer-dark") == 0);
}

void onInterfaceChanged(GSettings* settings, gchar*, gpointer) {
  applyInterfaceSetting(settings);
}

void followInterfaceSetting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
  // g_settings_new aborts the process when the schema is not installed, and so does reading a
  // missing key, so both are looked up first.
  if (!schema) return;
  const bool hasKey = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!hasKey) return;
  // Kept for the process's life, to hear later changes.
  GSettings* settings = g_settings_new(kInterfaceSchema);
  // Connected before the first read, because GSettings reports changes only for a key that was
  // read while a handler was connected.
  g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(onInterfaceChanged), nullptr);
  applyInterfaceSetting(settings);
}

}  // namespace

void followDesktopColorScheme() {
  followInterfaceSetting();
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                           "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, onPortalProxy, nullptr);
}

}  // namespace plovex
