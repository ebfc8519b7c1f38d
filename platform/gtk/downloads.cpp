/*
 * Takes a page's download from the Save dialog to a status line in the window. The web context is
 * hooked once; each download it starts asks for a destination, and accepting one builds an info
 * bar that carries its DownloadLine as object data. The download's later signals get the bar as
 * user data and find the line through it. A set failed flag or null widget pointers tell those
 * handlers that there is nothing more to show.
 */
#include "platform/gtk/downloads.h"

#include <gtk/gtk.h>

#include <string>

#include "platform/gtk/gobject_ptr.h"

namespace plovex {

namespace {

// A download's line in its window: an info bar under the page with what is being saved, how
// much has arrived, and then that it is done or why it failed. The bar owns this; its widgets
// are forgotten when it is destroyed, so late signals of the download change nothing.
struct DownloadLine {
  // Borrowed pointers: the widget tree owns the widgets, and onLineDestroyed clears all three
  // together.
  GtkWidget* bar = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* progress = nullptr;
  std::string name;
  // WebKit emits "finished" after "failed" too; without this flag the error text would be replaced
  // by "Saved".
  bool failed = false;
};

constexpr const char* kLineKey = "plovex-download-line";
constexpr guint kDoneShownSeconds = 8;

DownloadLine* lineOf(GtkWidget* bar) {
  return static_cast<DownloadLine*>(g_object_get_data(G_OBJECT(bar), kLineKey));
}

std::string sizeText(guint64 bytes) {
  GCharPtr text(g_format_size(bytes));
  return text.get();
}

void say(DownloadLine* line, const std::string& text) {
  if (line->label) gtk_label_set_text(GTK_LABEL(line->label), text.c_str());
}

void onReceivedData(WebKitDownload* download, guint64, gpointer bar) {
  DownloadLine* line = lineOf(GTK_WIDGET(bar));
  // Null once the bar is destroyed, which can happen while something still holds a reference to
  // it.
  if (!line->progress) return;
  const double fraction = webkit_download_get_estimated_progress(download);
  // An export is streamed without a length, so the estimate stays 0: show activity instead.
  if (fraction > 0) {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(line->progress), fraction);
  } else {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(line->progress));
  }
  say(line, "Saving " + line->name + "… " +
                sizeText(webkit_download_get_received_data_length(download)));
}

gboolean closeLine(gpointer bar) {
  gtk_widget_destroy(GTK_WIDGET(bar));
  return G_SOURCE_REMOVE;
}

void onFailed(WebKitDownload*, GError* error, gpointer bar) {
  DownloadLine* line = lineOf(GTK_WIDGET(bar));
  line->failed = true;
  // A cancelled download is nothing to report, so its line simply goes away. g_error_matches
  // accepts a null error, which then falls through to "unknown error" below.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    gtk_widget_destroy(GTK_WIDGET(bar));
    return;
  }
  if (line->bar) gtk_info_bar_set_message_type(GTK_INFO_BAR(line->bar), GTK_MESSAGE_ERROR);
  if (line->progress) gtk_widget_hide(line->progress);
  say(line, "Could not save " + line->name + ": " + (error ? error->message : "unknown error"));
}

void onFinished(WebKitDownload* download, gpointer bar) {
  DownloadLine* line = lineOf(GTK_WIDGET(bar));
  if (line->failed || !line->bar) return;
  if (line->progress) {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(line->progress), 1.0);
    gtk_widget_hide(line->progress);
  }
  // A path (older WebKitGTK gave a file URI).
  const char* destination = webkit_download_get_destination(download);
  GCharPtr fromUri(destination && g_str_has_prefix(destination, "file://")
                       ? g_filename_from_uri(destination, nullptr, nullptr)
                       : nullptr);
  // If the URI cannot be converted, it is shown as it stands.
  const char* path = fromUri ? fromUri.get() : destination;
  say(line, "Saved " + line->name + " (" +
                sizeText(webkit_download_get_received_data_length(download)) + ")" +
                (path ? " to " + std::string(path) : std::string()));
  // The timer holds its own reference to the bar and drops it when the source is removed. If the
  // user closes the line within the 8 seconds, closeLine still gets a valid object and destroys it
  // a second time without effect.
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kDoneShownSeconds, closeLine,
                             g_object_ref(line->bar), g_object_unref);
}

void onLineDestroyed(GtkWidget*, gpointer data) {
  auto* line = static_cast<DownloadLine*>(data);
  // Destruction comes before the last reference is gone, so the line outlives its widgets until
  // the bar is finalized; null pointers bridge that gap.
  line->bar = line->label = line->progress = nullptr;
}

// Shows the download's line in the download's window.
void showProgress(WebKitDownload* download, GtkWindow* window, const char* path) {
  // Without a window whose child is a box there is no place for the line, and the download goes on
  // unseen.
  GtkWidget* content = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (!content || !GTK_IS_BOX(content)) return;
  auto* line = new DownloadLine;
  GCharPtr name(g_path_get_basename(path));
  line->name = name.get();
  line->bar = gtk_info_bar_new();
  // From here the bar owns the line, and the deleter runs when the bar is finalized, after the
  // "destroy" handler has used it.
  g_object_set_data_full(G_OBJECT(line->bar), kLineKey, line,
                         [](gpointer p) { delete static_cast<DownloadLine*>(p); });
  g_signal_connect(line->bar, "destroy", G_CALLBACK(onLineDestroyed), line);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(line->bar), TRUE);
  // The close button removes only the line; the download itself continues.
  g_signal_connect(line->bar, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(bar));
                   }),
                   nullptr);
  GtkWidget* area = gtk_info_bar_get_content_area(GTK_INFO_BAR(line->bar));
  line->label = gtk_label_new(("Saving " + line->name + "…").c_str());
  // A label that may ellipsize asks for little width, so a long path does not widen the window,
  // and both its start and its file name stay readable.
  gtk_label_set_ellipsize(GTK_LABEL(line->label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_widget_set_halign(line->label, GTK_ALIGN_START);
  line->progress = gtk_progress_bar_new();
  gtk_widget_set_valign(line->progress, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(line->progress, 160, -1);
  gtk_box_pack_start(GTK_BOX(area), line->label, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(area), line->progress, FALSE, FALSE, 0);
  // At the bottom of the window, under the page: the end-most of the box's children packed at
  // its end is the first of them.
  gtk_box_pack_end(GTK_BOX(content), line->bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(content), line->bar, 0);
  gtk_widget_show_all(line->bar);
  // Connected to the bar, so they go with it.
  g_signal_connect_object(download, "received-data", G_CALLBACK(onReceivedData), line->bar,
                          GConnectFlags(0));
  g_signal_connect_object(download, "failed", G_CALLBACK(onFailed), line->bar, GConnectFlags(0));
  g_signal_connect_object(download, "finished", G_CALLBACK(onFinished), line->bar,
                          GConnectFlags(0));
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedName, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // gtk_widget_get_toplevel returns the topmost widget even when that is no window, hence the type
  // check before the cast.
  GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWindow* parent = toplevel && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;

  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save Export", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The special folder is null when none is configured; the home folder stands in.
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, suggestedName && *suggestedName ? suggestedName
                                                                             : "export");
  // This runs a nested main loop inside the signal handler, so the destination is settled before
  // the handler returns. Any other response, such as closing the dialog with Escape, counts as a
  // cancel.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GCharPtr path(gtk_file_chooser_get_filename(chooser));
    // The dialog has already asked before replacing a file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path.get());
    showProgress(download, parent, path.get());
  } else {
    webkit_download_cancel(download);
  }
  gtk_widget_destroy(dialog);
  // TRUE marks the signal as handled, which keeps WebKit from choosing a destination itself.
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
}

}  // namespace

void handleDownloads(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  static constexpr const char* kKey = "plovex-downloads";
  // Views can share a context. The mark on it stops a second view from connecting again, which
  // would ask twice for each download.
  if (g_object_get_data(G_OBJECT(context), kKey)) return;
  g_object_set_data(G_OBJECT(context), kKey, GINT_TO_POINTER(1));
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

}  // namespace plovex
