#include "platform/gtk/web_engine.h"

#include <initializer_list>

namespace plovex {
namespace {

constexpr guint kSettingSettleMs = 300;

GtkSettings* settingsOf(GtkWidget* widget) { return gtk_widget_get_settings(widget); }

bool userWantsBlinking(GtkSettings* settings) {
  gboolean blink = FALSE;
  g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
  return blink;
}

guint blinkTimeoutSeconds(GtkSettings* settings) {
  gint seconds = 10;
  g_object_get(settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
  return seconds > 0 ? static_cast<guint>(seconds) : 10;
}

}  // namespace

void configureWebEngineOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  // One page of a local server: no page cache of earlier documents, a small memory cache.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void configureWebViewSettings(WebKitSettings* settings) {
  // The pages are text and tables: software rendering draws them sooner, keeps the web process
  // about a hundred MiB smaller and a caret blink from waking the compositor.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

CaretBlinkLimit::CaretBlinkLimit(GtkWidget* view) : view_(view) {
  g_signal_connect(view_, "key-press-event", G_CALLBACK(onInput), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onInput), this);
  g_signal_connect(view_, "focus-in-event", G_CALLBACK(onInput), this);
  inputSeen();
}

CaretBlinkLimit::~CaretBlinkLimit() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (timer_ != 0) g_source_remove(timer_);
  if (restartTimer_ != 0) g_source_remove(restartTimer_);
  if (stopped_) gtk_settings_reset_property(settingsOf(view_), "gtk-cursor-blink");
}

gboolean CaretBlinkLimit::onInput(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<CaretBlinkLimit*>(data);
  if (!self->restarting_) self->inputSeen();
  return FALSE;  // the web view still gets the event
}

void CaretBlinkLimit::inputSeen() {
  lastInput_ = g_get_monotonic_time();
  GtkSettings* settings = settingsOf(view_);
  if (focusTaken_) {
    // Input while the focus is away for the restart: give it back now.
    focusTaken_ = false;
    if (restartTimer_ != 0) g_source_remove(restartTimer_);
    restartTimer_ = 0;
    sendFocus(true);
  }
  if (stopped_) {
    stopped_ = false;
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
  }
  if (timer_ == 0 && userWantsBlinking(settings)) arm(blinkTimeoutSeconds(settings));
}

// WebKit reads the blink setting when a caret starts blinking, so a caret already blinking
// keeps on. Taking the focus away and, once the engine has passed the new setting on to the web
// process, giving it back (what a switch of windows does) starts the caret again under it. The
// two steps are apart: a focus change undone at once is no change to the engine.
void CaretBlinkLimit::sendFocus(bool in) {
  if (gtk_widget_get_window(view_) == nullptr) return;
  restarting_ = true;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view_)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in ? TRUE : FALSE;
  gtk_widget_send_focus_change(view_, event);
  gdk_event_free(event);
  restarting_ = false;
}

gboolean CaretBlinkLimit::onRestartCaret(gpointer data) {
  auto* self = static_cast<CaretBlinkLimit*>(data);
  self->restartTimer_ = 0;
  if (self->focusTaken_) {
    self->focusTaken_ = false;
    GtkWidget* toplevel = gtk_widget_get_toplevel(self->view_);
    const bool active = GTK_IS_WINDOW(toplevel) && gtk_window_is_active(GTK_WINDOW(toplevel));
    if (active && gtk_widget_is_focus(self->view_)) self->sendFocus(true);
  }
  return G_SOURCE_REMOVE;
}

void CaretBlinkLimit::arm(guint seconds) {
  timer_ = g_timeout_add_seconds(seconds, onTimeout, this);
}

gboolean CaretBlinkLimit::onTimeout(gpointer data) {
  auto* self = static_cast<CaretBlinkLimit*>(data);
  self->timer_ = 0;
  GtkSettings* settings = settingsOf(self->view_);
  const gint64 timeout = static_cast<gint64>(blinkTimeoutSeconds(settings)) * G_USEC_PER_SEC;
  const gint64 quiet = g_get_monotonic_time() - self->lastInput_;
  if (quiet < timeout) {
    // Input came in meanwhile: wait out the rest (whole seconds, so at least one).
    self->arm(static_cast<guint>((timeout - quiet + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC));
  } else if (userWantsBlinking(settings)) {
    self->stopped_ = true;
    g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    if (gtk_widget_has_focus(self->view_)) {
      self->sendFocus(false);
      self->focusTaken_ = true;
    }
    self->restartTimer_ = g_timeout_add(kSettingSettleMs, onRestartCaret, self);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace plovex
