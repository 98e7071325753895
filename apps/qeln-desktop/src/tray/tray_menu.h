#pragma once
// The tray's menu and actions, without any toolkit: the platform binding
// builds the indicator from tray_menu_items() and hands the chosen item to
// on_tray_menu_event (a click on the icon itself is the host's: it opens the
// menu, and its secondary activation runs "open"). Everything runs on the
// event-loop thread and goes through the application handle and its window
// port.

#include <span>
#include <string_view>

#include "app/app_handle.h"

namespace qeln::desktop {

struct TrayMenuItem {
  std::string_view id;
  std::string_view label;
};

// "open", "settings", "toggle", "exit", in menu order; all enabled, no
// accelerators.
std::span<const TrayMenuItem> tray_menu_items();

// Runs the item's action; an unknown id does nothing, and so does every
// item once the program is exiting.
void on_tray_menu_event(const AppHandle& app, std::string_view item_id);

// Shows and focuses the main window (nothing without one); when no node
// answers on the RPC address, the window then goes to the desktop page's
// status view unless it shows the desktop page already.
void show_main_window(const AppHandle& app);

// The start page with the query "view=settings" (replacing its query), shown
// and focused; nothing without a start page or a window.
void open_settings_view(const AppHandle& app);

// No node child recorded: starts one on the tray's start thread (a node
// that is only attached to cannot be stopped from here). Otherwise stops it,
// the wait for its end on a worker thread.
void toggle_node_from_tray(const AppHandle& app);

// Hides the window, then, on a worker thread, stops the node child and the
// Tor child (also past a poisoned lock) and asks the event loop to end with
// exit code 0.
void exit_from_tray(const AppHandle& app);

// For the binding when no tray host exists: logs "tray icon unavailable:
// {reason}; running without a tray icon".
void log_tray_unavailable(const AppHandle& app, std::string_view reason);

// The URL with its query set to `query` (any earlier query replaced, a
// fragment kept).
std::string with_query(std::string_view url, std::string_view query);

}  // namespace qeln::desktop
