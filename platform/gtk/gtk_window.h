#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/ui.h"

namespace plovex {

class GtkHost;
class GtkHostWebView;

// A GtkApplicationWindow: the menu bar built from the host's menu model above the content
// view. Answers performClose: and performMiniaturize:.
class GtkHostWindow : public Window, public Responder {
 public:
  GtkHostWindow(GtkHost& host, const Rect& contentRect, unsigned styleMask,
                std::shared_ptr<GtkHostWebView> contentView);
  ~GtkHostWindow() override;
  GtkHostWindow(const GtkHostWindow&) = delete;
  GtkHostWindow& operator=(const GtkHostWindow&) = delete;

  // Window
  void setTitle(const std::string& title) override;
  std::string title() const override;
  void setReleasedWhenClosed(bool released) override { releasedWhenClosed_ = released; }
  void center() override;
  void setFrameAutosaveName(const std::string& name) override;
  void makeKeyAndOrderFront() override;
  void performClose() override;
  void performMiniaturize() override;

  // Responder
  bool respondsToAction(std::string_view action) const override;
  void performAction(std::string_view action) override;

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_.get()); }
  // The content view when it is the window's keyboard focus.
  GtkHostWebView* focusedWebView() const;
  bool isVisible() const { return gtk_widget_get_visible(window_.get()); }
  // Rebuilds the menu bar from the host's menu model.
  void rebuildMenuBar();
  // Writes the frame now, when it has an autosave name.
  void saveFrame();
  // Hides the window, or destroys it when it is released when closed.
  void closeNow();

  static GtkHostWindow* fromGtkWindow(GtkWindow* window);

 private:
  static gboolean onDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onConfigureEvent(GtkWidget* widget, GdkEvent* event, gpointer self);

  GtkHost& host_;
  GObjectPtr<GtkWidget> window_;
  GtkWidget* box_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  GObjectPtr<GtkAccelGroup> accelGroup_;
  std::shared_ptr<GtkHostWebView> contentView_;
  std::optional<std::string> autosaveName_;
  std::shared_ptr<DelayedWork> pendingSave_;
  int contentWidth_ = 0;
  int contentHeight_ = 0;
  bool releasedWhenClosed_ = true;
  bool destroyed_ = false;
};

}  // namespace plovex
