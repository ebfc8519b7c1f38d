#pragma once

namespace plovex {

// Makes GTK follow the desktop's light or dark preference, now and whenever it changes, through
// GtkSettings' gtk-application-prefer-dark-theme: the widgets take the theme's dark variant and
// WebKitGTK answers the pages' prefers-color-scheme from the same setting. The preference comes
// from the desktop portal's org.freedesktop.appearance color-scheme when a portal answers, else
// from GSettings' org.gnome.desktop.interface color-scheme when that key is installed. Call once,
// on the main thread, after GTK is initialised.
void followDesktopColorScheme();

}  // namespace plovex
