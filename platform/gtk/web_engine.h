#pragma once

#include <webkit2/webkit2.h>

namespace plovex {

// Engine settings for a window that shows one local document: a small memory cache, software
// rendering, and a caret that stops blinking the way GTK's own text fields do. Measured in
// bench/app_bench.py; bench/README.md has the figures.
void configureWebEngineOnce();
void configureWebViewSettings(WebKitSettings* settings);

// Keeps the web view's caret blinking for gtk-cursor-blink-timeout seconds after the last key
// press or click, then holds it still until the next one. WebKit follows gtk-cursor-blink but
// not the timeout, and a blinking caret costs a redraw of the page in every blink.
class CaretBlinkLimit {
 public:
  explicit CaretBlinkLimit(GtkWidget* view);
  ~CaretBlinkLimit();
  CaretBlinkLimit(const CaretBlinkLimit&) = delete;
  CaretBlinkLimit& operator=(const CaretBlinkLimit&) = delete;

 private:
  static gboolean onInput(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onTimeout(gpointer self);
  static gboolean onRestartCaret(gpointer self);
  void inputSeen();
  void arm(guint seconds);
  void sendFocus(bool in);

  GtkWidget* view_;
  gint64 lastInput_ = 0;
  guint timer_ = 0;
  guint restartTimer_ = 0;
  bool stopped_ = false;
  bool restarting_ = false;
  bool focusTaken_ = false;
};

}  // namespace plovex
