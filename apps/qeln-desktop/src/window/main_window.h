#pragma once
// The main window ("main"): a GTK window holding one WebKit web view that
// shows the packaged page from qeln://app/ and, later, the node's dashboard.
// Everything here runs on the event-loop thread; other threads reach the
// window through window_port.h.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/bridge.h"
#include "window/context.h"

namespace qeln::desktop {

// Opens an https address outside the window (the system browser).
using ExternalOpener = std::function<void(const std::string& url)>;

// The system browser through the desktop's URI handler; https only, anything
// else is dropped.
void open_in_system_browser(const std::string& url);

// An entry of the window's own menu.
struct WindowMenuItem {
  std::string id;
  std::string label;
};

struct MainWindowOptions {
  BridgeDispatch dispatch;       // every page call
  // https and other loopback pages go here instead: when the user acted (a
  // click), else at most one every 5 s.
  ExternalOpener open_external;
  // The node's RPC address (host:port), asked at each navigation: only its
  // pages are shown. Empty: none is.
  std::function<std::string()> node_address;
  // When not empty, the window gets a header bar whose menu button offers
  // these entries, in order; a chosen one goes to on_menu_item.
  std::vector<WindowMenuItem> menu_items;
  std::function<void(const std::string& id)> on_menu_item;
};

// A node page that cannot be loaded (no node answers) shows the start page's
// status view (the start page with "?view=status") instead of an error page.
class MainWindow {
 public:
  // Creates, shows and focuses the window and starts loading the start page.
  // app may be null (tests without an application).
  MainWindow(GtkApplication* app, const AppContext& context, MainWindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  const std::string& label() const;

  void navigate(const std::string& uri);
  // The web view's address; empty before the first load.
  std::string current_uri() const;
  void show();
  void hide();
  void focus();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qeln::desktop
