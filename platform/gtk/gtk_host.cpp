/*
 * Runs the application on a GtkApplication, whose signals drive everything: the display check,
 * start-up, then activation or opening files, and shutdown. Start-up holds the application until a
 * window is added. Windows are remembered only through weak references, which are resolved afresh
 * for each use. The Quit action, SIGTERM, SIGINT and the closing of the last window all lead to
 * terminate(), and a flag shared with the shutdown handler makes sure the delegate hears of the
 * end only once.
 */
#include "platform/gtk/gtk_host.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gtk/color_scheme.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/gtk_window.h"
#include "platform/package.h"

namespace plovex {
namespace {

// What GApplication gets to see: the program name and the files, each as a URI made against
// the current folder here (so a file named like an option stays a file, and a second launch
// forwards what its own folder resolves to). No option reaches GOption, which would refuse
// the ones it does not know and end the launch.
std::vector<std::string> applicationArguments(const std::string& program,
                                              const std::vector<std::string>& files) {
  std::vector<std::string> kept = {program};
  for (const std::string& file : files) {
    GObjectPtr<GFile> resolved = adoptGObject(g_file_new_for_commandline_arg(file.c_str()));
    GCharPtr uri(g_file_get_uri(resolved.get()));
    kept.emplace_back(uri.get());
  }
  return kept;
}

GtkMessageType messageTypeFor(AlertStyle style) {
  switch (style) {
    case AlertStyle::Warning:
      return GTK_MESSAGE_WARNING;
    case AlertStyle::Informational:
      return GTK_MESSAGE_INFO;
    case AlertStyle::Critical:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_WARNING;
}

std::string escapeMarkup(const std::string& text) {
  GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

std::string creditsMarkup(const std::vector<TextRun>& runs) {
  std::string markup;
  for (const TextRun& run : runs) {
    std::string text = escapeMarkup(run.text);
    // The link is escaped as well: a quote in it becomes an entity and cannot end the href
    // attribute early.
    if (run.link) text = "<a href=\"" + escapeMarkup(*run.link) + "\">" + text + "</a>";
    // Pango reads a numeric size in 1024ths of a point, so a fontSize of 11 is written as 11264.
    markup += "<span size=\"" + std::to_string(static_cast<int>(run.fontSize * PANGO_SCALE)) +
              "\">" + text + "</span>";
  }
  return markup;
}

std::optional<std::string> packageVersion() {
  const Package package = mainPackage();
  if (!package.info) return std::nullopt;
  // The short version is preferred. A key that is missing or does not hold a string is passed over
  // for the next one.
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    auto it = package.info->find(key);
    if (it != package.info->end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    }
  }
  return std::nullopt;
}

// The package's own icon, for as long as the icon theme has no "plovex" (the package is not
// installed, as under `make run`); null once the theme has it or when the file cannot be read.
GObjectPtr<GdkPixbuf> uninstalledIcon(int size) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "plovex")) return {};
  const auto resources = mainPackage().resourcePath;
  if (!resources) return {};
  const std::string icon = *resources + "/plovex.svg";
  return adoptGObject(gdk_pixbuf_new_from_file_at_size(icon.c_str(), size, size, nullptr));
}

// Runs once the command line is parsed, before the instance registers or starts up, and
// initialises GTK there (its start-up then finds it done). Without a display GTK's start-up
// would end the process with a bare "cannot open display"; this says what is missing instead
// and ends with status 1.
gint requireDisplay(GApplication*, GVariantDict*, gpointer) {
  // -1 tells GApplication to carry on; zero or more would end the launch with that value as its
  // exit status.
  if (gtk_init_check(nullptr, nullptr)) return -1;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset.
  if (display == nullptr || *display == '\0') display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fputs("Plovex: no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n",
               stderr);
  } else {
    std::fprintf(stderr, "Plovex: cannot open the display \"%s\" of the graphical session.\n",
                 display);
  }
  std::fputs(
      "Plovex opens a window: start it from a desktop session (or, without a screen, "
      "under xvfb-run).\n",
      stderr);
  return 1;
}

}  // namespace

// HANDLES_OPEN makes GApplication deliver file arguments through "open" instead of refusing them.
// The chain gets a function rather than a fixed list, because the responders depend on which
// window is active and what has focus when it is called.
GtkHost::GtkHost(const std::string& applicationId)
    : application_(adoptGObject(
          gtk_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_OPEN))),
      chain_([this] { return currentResponders(); }) {
  g_signal_connect(application_.get(), "handle-local-options", G_CALLBACK(requireDisplay), nullptr);
  g_signal_connect(application_.get(), "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(application_.get(), "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(application_.get(), "open", G_CALLBACK(onOpen), this);
  g_signal_connect(application_.get(), "shutdown", G_CALLBACK(onShutdown), this);
  g_signal_connect(application_.get(), "window-added", G_CALLBACK(onWindowAdded), this);
}

// The signal sources and handlers carry a raw pointer to this host, so they are removed before it
// goes. A source id of 0 means none is installed, or that onShutdown has already removed it. The
// About panel needs an explicit destroy, since GTK keeps its own reference to a toplevel window.
GtkHost::~GtkHost() {
  if (sigtermSource_ != 0) g_source_remove(sigtermSource_);
  if (sigintSource_ != 0) g_source_remove(sigintSource_);
  g_signal_handlers_disconnect_by_data(application_.get(), this);
  if (aboutDialog_) gtk_widget_destroy(aboutDialog_.get());
}

int GtkHost::run(const std::string& program, const std::vector<std::string>& files) {
  std::vector<std::string> kept = applicationArguments(program, files);
  // These pointers lead into the strings of kept, which must stay unchanged until the run ends.
  // The closing null is not part of the count.
  std::vector<char*> arguments;
  for (std::string& argument : kept) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(application_.get()),
                                       static_cast<int>(kept.size()), arguments.data());
  // Once start-up has run the result is 0. Before that the status passes through, such as the 1
  // from requireDisplay.
  return startedUp_ ? 0 : status;
}

void GtkHost::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void GtkHost::setMainMenu(const Menu& menu) {
  menu_ = menu;
  for (const auto& window : liveWindows()) window->rebuildMenuBar();
}

void GtkHost::activateIgnoringOtherApps() {
  // Windows put away by hide: come back; closed ones stay closed.
  for (const auto& weak : hiddenWindows_) {
    if (auto window = weak.lock()) gtk_widget_show(GTK_WIDGET(window->gtkWindow()));
  }
  hiddenWindows_.clear();
  for (const auto& window : liveWindows()) {
    // Presenting a hidden window would show it, so this test is what keeps closed windows closed.
    if (window->isVisible()) gtk_window_present(window->gtkWindow());
  }
  // The About panel belongs to the application, above its windows: activating the
  // application (as showing the panel does right after) must not bury it.
  if (aboutDialog_ && gtk_widget_get_visible(aboutDialog_.get())) {
    gtk_window_present(GTK_WINDOW(aboutDialog_.get()));
  }
}

void GtkHost::hide() {
  for (const auto& window : liveWindows()) {
    // Skipping windows that are already hidden keeps closed ones out of hiddenWindows_, so
    // activation does not bring them back, and a repeated hide: does not list a window twice.
    if (!window->isVisible()) continue;
    hiddenWindows_.push_back(window);
    gtk_widget_hide(GTK_WIDGET(window->gtkWindow()));
  }
}

// Frames are saved first, while the windows are still there, because the delegate may tear things
// down when told. Quitting then leads to onShutdown, where the second notification is a no-op.
void GtkHost::terminate() {
  if (willTerminateSent_) return;
  for (const auto& window : liveWindows()) window->saveFrame();
  runWillTerminateOnce();
  g_application_quit(G_APPLICATION(application_.get()));
}

void GtkHost::runWillTerminateOnce() {
  if (willTerminateSent_) return;
  // Set before the call, so a delegate that calls terminate() from its handler returns at once
  // instead of recursing.
  willTerminateSent_ = true;
  if (auto delegate = delegate_.lock()) delegate->applicationWillTerminate();
}

std::shared_ptr<WebView> GtkHost::makeWebView(const WebViewConfiguration& configuration) {
  return std::make_shared<GtkHostWebView>(configuration, chain_);
}

std::shared_ptr<Window> GtkHost::makeWindow(const Rect& contentRect, unsigned styleMask,
                                            std::shared_ptr<WebView> contentView) {
  // The cast gives null for a content view that is not a GtkHostWebView. The caller owns the
  // returned window; windows_ does not keep it alive.
  auto window = std::make_shared<GtkHostWindow>(
      *this, contentRect, styleMask, std::dynamic_pointer_cast<GtkHostWebView>(contentView));
  windows_.push_back(window);
  return window;
}

void GtkHost::windowDidClose(GtkHostWindow& window) {
  // Comes first because the window is still in the list, and the loop below counts on it no longer
  // being visible.
  window.closeNow();
  for (const auto& other : liveWindows()) {
    if (other->isVisible()) return;
  }
  auto delegate = delegate_.lock();
  // Without a delegate, closing the last visible window ends the application.
  if (!delegate || delegate->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

GtkWindow* GtkHost::dialogParent() const {
  GtkHostWindow* window = activeWindow();
  // A hidden window gives no parent, and the dialog then stands on its own.
  return window != nullptr && window->isVisible() ? window->gtkWindow() : nullptr;
}

void GtkHost::runModalAlert(const Alert& alert) {
  // The texts go through "%s", so a percent sign in a message is not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(dialogParent(), GTK_DIALOG_MODAL, messageTypeFor(alert.style),
                             GTK_BUTTONS_OK, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  }
  // Blocks the caller until the user answers, while a nested main loop keeps events and queued
  // main-thread work running.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

OpenPanelResult GtkHost::runOpenPanel(const OpenPanelOptions& options) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options.title.c_str(), dialogParent(),
      options.canChooseDirectories && !options.canChooseFiles
          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
          : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.allowsMultipleSelection);
  OpenPanelResult result;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file = adoptGObject(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) {
      GCharPtr path(g_file_get_path(file.get()));
      GCharPtr uri(g_file_get_uri(file.get()));
      // The path is null for a location without a local path; its URI is parsed instead. If that
      // fails too, the response is not set to OK, so an OK comes with a URL.
      result.url = path ? std::optional<Url>(Url::fromFilePath(path.get())) : Url::parse(uri.get());
      if (result.url) result.response = kModalResponseOK;
    }
  }
  gtk_widget_destroy(dialog);
  return result;
}

void GtkHost::setPasteboardString(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(clipboard);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
}

void GtkHost::orderFrontStandardAboutPanel(const AboutOptions& options) {
  // An earlier panel is replaced rather than reused, so the new options start from an empty
  // dialog. The held reference keeps the pointer valid even after the dialog is destroyed.
  if (aboutDialog_) gtk_widget_destroy(aboutDialog_.get());
  aboutDialog_ = retainGObject(gtk_about_dialog_new());
  auto* about = GTK_ABOUT_DIALOG(aboutDialog_.get());
  gtk_about_dialog_set_program_name(about, "Plovex");
  if (auto version = packageVersion()) gtk_about_dialog_set_version(about, version->c_str());
  gtk_about_dialog_set_logo_icon_name(about, "plovex");
  // Set after the icon name, which it overrides while the theme lacks the icon.
  if (GObjectPtr<GdkPixbuf> logo = uninstalledIcon(128)) {
    gtk_about_dialog_set_logo(about, logo.get());
  }
  if (options.credits) {
    GtkWidget* credits = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(credits), creditsMarkup(*options.credits).c_str());
    gtk_label_set_justify(GTK_LABEL(credits), GTK_JUSTIFY_CENTER);
    gtk_widget_set_halign(credits, GTK_ALIGN_CENTER);
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(about))), credits, false, false,
                     6);
    // Presenting the dialog shows the window but not children added to it, so the label is shown
    // by itself.
    gtk_widget_show(credits);
  }
  if (GtkWindow* parent = dialogParent()) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  // Closing only hides the panel; it is destroyed by the next call here or with the host.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_hide), nullptr);
  gtk_window_present(GTK_WINDOW(about));
}

bool GtkHost::respondsToAction(std::string_view action) const {
  // These names must match the ones performAction handles.
  return action == "hide:" || action == "terminate:";
}

void GtkHost::performAction(std::string_view action) {
  if (action == "hide:") {
    hide();
  } else if (action == "terminate:") {
    terminate();
  }
}

GtkHostWindow* GtkHost::activeWindow() const {
  return GtkHostWindow::fromGtkWindow(gtk_application_get_active_window(application_.get()));
}

std::vector<std::shared_ptr<GtkHostWindow>> GtkHost::liveWindows() const {
  // The shared pointers keep the windows alive while a caller loops over them, even if a callback
  // drops the last other owner.
  std::vector<std::shared_ptr<GtkHostWindow>> live;
  for (const auto& weak : windows_) {
    if (auto window = weak.lock()) live.push_back(window);
  }
  return live;
}

std::vector<Responder*> GtkHost::currentResponders() const {
  GtkHostWindow* window = activeWindow();
  auto delegate = delegate_.lock();  // the entry point keeps it for the whole run
  // From the most specific to the most general. With no active window the first two entries are
  // null, and the last is null without a delegate.
  return {window != nullptr ? window->focusedWebView() : nullptr, window,
          const_cast<GtkHost*>(this), delegate.get()};
}

void GtkHost::onStartup(GApplication* application, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  self->startedUp_ = true;
  // Window lists and switchers that read the window's own icon show the theme's "plovex"
  // (installed with the package at every hicolor size), or else the package's own.
  gtk_window_set_default_icon_name("plovex");
  if (GObjectPtr<GdkPixbuf> icon = uninstalledIcon(128)) gtk_window_set_default_icon(icon.get());
  // Keeps the application alive until the delegate's window exists.
  g_application_hold(application);
  // Paired with the single release in onWindowAdded.
  self->holding_ = true;
  // A session ending or a terminal's Ctrl+C quits the way the Quit command does.
  self->sigtermSource_ = g_unix_signal_add(SIGTERM, onTerminationSignal, self);
  self->sigintSource_ = g_unix_signal_add(SIGINT, onTerminationSignal, self);
  followDesktopColorScheme();
  // Last, so that the delegate finds the icon, the signal sources and the GSettings colour
  // preference already in place.
  if (auto delegate = self->delegate_.lock()) delegate->applicationDidFinishLaunching();
}

void GtkHost::onActivate(GApplication*, gpointer data) {
  // Also reached when a second launch without files is forwarded to the running process.
  static_cast<GtkHost*>(data)->activateIgnoringOtherApps();
}

void GtkHost::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  std::vector<Url> urls;
  for (gint i = 0; i < count; ++i) {
    GCharPtr path(g_file_get_path(files[i]));
    if (path) {
      urls.push_back(Url::fromFilePath(path.get()));
    } else {
      GCharPtr uri(g_file_get_uri(files[i]));
      // A URI that does not parse is dropped, so the delegate can receive fewer URLs than there
      // were files, or none.
      if (auto url = Url::parse(uri.get())) urls.push_back(*url);
    }
  }
  if (auto delegate = self->delegate_.lock()) delegate->applicationOpenUrls(urls);
  self->activateIgnoringOtherApps();
}

void GtkHost::onShutdown(GApplication*, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  // Covers a run that ends without terminate(), for example when GTK's last window is removed.
  self->runWillTerminateOnce();
  for (guint* source : {&self->sigtermSource_, &self->sigintSource_}) {
    // The ids are zeroed after removal, since the destructor would otherwise remove them again and
    // GLib would complain about an unknown source.
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
}

void GtkHost::onWindowAdded(GtkApplication* application, GtkWindow*, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  // Only the first window releases the hold; from then on the application's windows keep it
  // running.
  if (self->holding_) {
    self->holding_ = false;
    g_application_release(G_APPLICATION(application));
  }
}

gboolean GtkHost::onTerminationSignal(gpointer data) {
  static_cast<GtkHost*>(data)->terminate();
  // Keeps the source installed, so the stored id stays valid until onShutdown removes it. A second
  // signal finds terminate() already done and changes nothing.
  return G_SOURCE_CONTINUE;
}

}  // namespace plovex
