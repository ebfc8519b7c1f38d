#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/responder_chain.h"
#include "platform/ui.h"

namespace plovex {

class GtkHostWindow;

// The application object on GTK: a GtkApplication, one instance per application id and
// session (files opened from a second launch with the same id reach the first one over
// D-Bus). GApplication
// "startup" is launch finished, "open" delivers files, "shutdown" the end of the run.
class GtkHost : public ApplicationHost, public Responder {
 public:
  explicit GtkHost(const std::string& applicationId);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Runs the application with the files to open until it quits. Returns 0 for the primary
  // instance, else the status of the hand-over to the running one.
  int run(const std::string& program, const std::vector<std::string>& files);

  // ApplicationHost
  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override;
  void setMainMenu(const Menu& menu) override;
  void activateIgnoringOtherApps() override;
  void hide() override;
  void terminate() override;
  std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) override;
  std::shared_ptr<Window> makeWindow(const Rect& contentRect, unsigned styleMask,
                                     std::shared_ptr<WebView> contentView) override;
  void runModalAlert(const Alert& alert) override;
  OpenPanelResult runOpenPanel(const OpenPanelOptions& options) override;
  void setPasteboardString(const std::string& text) override;
  void orderFrontStandardAboutPanel(const AboutOptions& options) override;

  // Responder: the application object answers hide: and terminate:.
  bool respondsToAction(std::string_view action) const override;
  void performAction(std::string_view action) override;

  // The chain every menu item, shortcut and context-menu item goes through: the focused web
  // view, the active window, this application object, the delegate.
  const ResponderChain& responderChain() const { return chain_; }
  const std::optional<Menu>& mainMenu() const { return menu_; }
  GtkApplication* application() const { return application_.get(); }

  // Called by a window whose close was not refused: hides it (or drops it), then quits when
  // it was the last visible one and the delegate asks for that.
  void windowDidClose(GtkHostWindow& window);

 private:
  static void onStartup(GApplication* application, gpointer self);
  static void onActivate(GApplication* application, gpointer self);
  static void onOpen(GApplication* application, GFile** files, gint count, const gchar* hint,
                     gpointer self);
  static void onShutdown(GApplication* application, gpointer self);
  static void onWindowAdded(GtkApplication* application, GtkWindow* window, gpointer self);
  static gboolean onTerminationSignal(gpointer self);

  std::vector<Responder*> currentResponders() const;
  GtkHostWindow* activeWindow() const;
  std::vector<std::shared_ptr<GtkHostWindow>> liveWindows() const;
  GtkWindow* dialogParent() const;
  void runWillTerminateOnce();

  GObjectPtr<GtkApplication> application_;
  std::weak_ptr<ApplicationDelegate> delegate_;
  std::optional<Menu> menu_;
  std::vector<std::weak_ptr<GtkHostWindow>> windows_;
  std::vector<std::weak_ptr<GtkHostWindow>> hiddenWindows_;  // by hide:
  ResponderChain chain_;
  GObjectPtr<GtkWidget> aboutDialog_;
  bool holding_ = false;
  bool startedUp_ = false;
  bool willTerminateSent_ = false;
  guint sigtermSource_ = 0;
  guint sigintSource_ = 0;
};

}  // namespace plovex
