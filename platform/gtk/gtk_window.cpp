/*
 * Wraps one GTK toplevel that stacks a menu bar over a web view and remembers its frame under an
 * autosave name. GTK signals reach the object through a raw pointer to it, so the destructor cuts
 * those ties before the widget goes. A close request, from the user or from performClose, arrives
 * as a delete event: the frame is saved, then the host is told, and closeNow later hides or
 * destroys the widget. Configure events schedule delayed saves through the same saveFrame.
 */
#include "platform/gtk/gtk_window.h"

#include "platform/gtk/frame_store.h"
#include "platform/gtk/gtk_host.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/menu_bar.h"

namespace plovex {
namespace {

// Object data slot that leads from a GtkWindow back to its wrapper; the constructor fills it and
// the destructor clears it.
constexpr const char* kWindowKey = "plovex-window";
// Moves and resizes come in bursts; the frame is written once they settle, and at close.
constexpr std::chrono::duration<double> kSaveDelay{0.5};

}  // namespace

GtkHostWindow::GtkHostWindow(GtkHost& host, const Rect& contentRect, unsigned styleMask,
                             std::shared_ptr<GtkHostWebView> contentView)
    : host_(host), contentView_(std::move(contentView)) {
  window_ = retainGObject(gtk_application_window_new(host.application()));
  GtkWindow* window = gtkWindow();
  g_object_set_data(G_OBJECT(window), kWindowKey, this);
  // The menu bar is packed into box_ by rebuildMenuBar, so GTK must not show one of its own as
  // well.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), false);
  gtk_window_set_decorated(window, (styleMask & window_style::kTitled) != 0);
  gtk_window_set_deletable(window, (styleMask & window_style::kClosable) != 0);
  gtk_window_set_resizable(window, (styleMask & window_style::kResizable) != 0);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box_);
  // Packed from the end, so a menu bar packed from the start sits above it even when it is rebuilt
  // later.
  if (contentView_) gtk_box_pack_end(GTK_BOX(box_), contentView_->widget(), true, true, 0);
  // Fractions are cut off. Both sizes must be set before rebuildMenuBar, which reads them for the
  // default size.
  contentWidth_ = static_cast<int>(contentRect.width);
  contentHeight_ = static_cast<int>(contentRect.height);
  rebuildMenuBar();

  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigureEvent), this);
}

GtkHostWindow::~GtkHostWindow() {
  // The delayed save and the signal handlers hold a raw pointer to this object, so both go before
  // the widget is destroyed.
  if (pendingSave_) pendingSave_->cancel();
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  g_object_set_data(G_OBJECT(window_.get()), kWindowKey, nullptr);
  if (!destroyed_) gtk_widget_destroy(window_.get());
}

// Null for a null window and for a window that no GtkHostWindow has registered.
GtkHostWindow* GtkHostWindow::fromGtkWindow(GtkWindow* window) {
  if (window == nullptr) return nullptr;
  return static_cast<GtkHostWindow*>(g_object_get_data(G_OBJECT(window), kWindowKey));
}

void GtkHostWindow::rebuildMenuBar() {
  if (menuBar_ != nullptr) {
    gtk_widget_destroy(menuBar_);
    menuBar_ = nullptr;
  }
  // A fresh group, so the shortcuts of an earlier menu do not linger.
  if (accelGroup_) gtk_window_remove_accel_group(gtkWindow(), accelGroup_.get());
  accelGroup_ = adoptGObject(gtk_accel_group_new());
  gtk_window_add_accel_group(gtkWindow(), accelGroup_.get());

  int menuHeight = 0;
  if (host_.mainMenu()) {
    menuBar_ = buildMenuBar(*host_.mainMenu(), accelGroup_.get(), host_.responderChain());
    gtk_box_pack_start(GTK_BOX(box_), menuBar_, false, false, 0);
    gtk_widget_show_all(menuBar_);
    gtk_widget_get_preferred_height(menuBar_, nullptr, &menuHeight);
  }
  // The content rectangle is the web view's; the menu bar comes on top of it.
  if (!gtk_widget_get_visible(window_.get())) {
    // Only while hidden, so a rebuild leaves the size of a window on screen alone. With a content
    // height of 600 and a menu bar of 25, the default height is 625.
    gtk_window_set_default_size(gtkWindow(), contentWidth_, contentHeight_ + menuHeight);
  }
}

void GtkHostWindow::setTitle(const std::string& title) {
  gtk_window_set_title(gtkWindow(), title.c_str());
}

std::string GtkHostWindow::title() const {
  // GTK returns null when no title was set, and a std::string must not be built from null.
  const gchar* title = gtk_window_get_title(gtkWindow());
  return title != nullptr ? title : "";
}

void GtkHostWindow::center() {
  // A hidden window may have no GdkWindow to find a monitor by, so GTK is asked to centre it when
  // it appears.
  if (!gtk_widget_get_visible(window_.get())) {
    gtk_window_set_position(gtkWindow(), GTK_WIN_POS_CENTER);
    return;
  }
  GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(window_.get()), gdkWindow);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(gtkWindow(), &width, &height);
  // The work area may start away from 0, hence the added origin. An area at x 100, 1800 wide, puts
  // an 800 wide window at 100 + 500 = 600.
  gtk_window_move(gtkWindow(), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
}

void GtkHostWindow::setFrameAutosaveName(const std::string& name) {
  // An empty name is stored too: it replaces an earlier name and makes saveFrame write nothing.
  autosaveName_ = name;
  if (name.empty()) return;
  if (std::optional<SavedFrame> frame = loadFrame(name)) {
    // Drops a centring request from an earlier center(), which would compete with the restored
    // position.
    gtk_window_set_position(gtkWindow(), GTK_WIN_POS_NONE);
    gtk_window_set_default_size(gtkWindow(), frame->width, frame->height);
    gtk_window_resize(gtkWindow(), frame->width, frame->height);
    gtk_window_move(gtkWindow(), frame->x, frame->y);
  }
}

void GtkHostWindow::saveFrame() {
  // Emptying the slot comes before the early return below, because onConfigureEvent schedules a
  // new save only while it is empty.
  if (pendingSave_) {
    pendingSave_->cancel();
    pendingSave_.reset();
  }
  if (!autosaveName_ || autosaveName_->empty() || destroyed_ ||
      !gtk_widget_get_visible(window_.get())) {
    return;
  }
  SavedFrame frame;
  gtk_window_get_position(gtkWindow(), &frame.x, &frame.y);
  gtk_window_get_size(gtkWindow(), &frame.width, &frame.height);
  // The qualified name picks the free function; unqualified, it would find this method.
  plovex::saveFrame(*autosaveName_, frame);
}

void GtkHostWindow::makeKeyAndOrderFront() {
  gtk_widget_show_all(window_.get());
  gtk_window_present(gtkWindow());
  if (contentView_) gtk_widget_grab_focus(contentView_->widget());
}

void GtkHostWindow::performClose() {
  // Asks GTK for a delete event instead of calling closeNow, so the frame is saved and the host is
  // told.
  gtk_window_close(gtkWindow());
}

void GtkHostWindow::performMiniaturize() {
  gtk_window_iconify(gtkWindow());
}

// Keep these names in step with performAction, which ignores a name it does not know.
bool GtkHostWindow::respondsToAction(std::string_view action) const {
  return action == "performClose:" || action == "performMiniaturize:";
}

void GtkHostWindow::performAction(std::string_view action) {
  if (action == "performClose:") {
    performClose();
  } else if (action == "performMiniaturize:") {
    performMiniaturize();
  }
}

GtkHostWebView* GtkHostWindow::focusedWebView() const {
  GtkHostWebView* focused = GtkHostWebView::fromWidget(gtk_window_get_focus(gtkWindow()));
  // Focus in some other web view counts as none.
  return focused == contentView_.get() ? focused : nullptr;
}

void GtkHostWindow::closeNow() {
  if (releasedWhenClosed_) {
    // Set before the destroy, so that saveFrame and the destructor leave the dead widget alone
    // from here on.
    destroyed_ = true;
    gtk_widget_destroy(window_.get());
  } else {
    gtk_widget_hide(window_.get());
  }
}

gboolean GtkHostWindow::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  // Save first: the host may hide or destroy the window, and saveFrame skips both states.
  self->saveFrame();
  self->host_.windowDidClose(*self);
  return TRUE;  // the host decides between hiding, destroying and quitting
}

gboolean GtkHostWindow::onConfigureEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  // The first event starts the wait and later ones join it without extending it. The frame is read
  // when the wait ends, so a drag of two seconds is written about every half second.
  if (self->autosaveName_ && !self->pendingSave_) {
    // The destructor cancels this work, so the raw pointer cannot dangle.
    self->pendingSave_ = mainQueue().after(kSaveDelay, [self] { self->saveFrame(); });
  }
  return FALSE;
}

}  // namespace plovex
