// The smallest GTK 3 + WebKitGTK window that shows the app's starting page: the reference the
// app's own start is measured against. Default settings, nothing else loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "pages/status_page.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string html = plovex::statusPage(plovex::kStartingMessage);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
