#pragma once
// The tray icon: an Ayatana AppIndicator (a StatusNotifierItem on the session
// bus, id "qeln-desktop", without a title or tooltip) showing the window
// icon, with a GTK menu of the tray's four items whose activations go to
// on_tray_menu_event. Event loop only.
//
// A host's activation of the item (its left click: Activate) and its
// secondary activation (a middle click in most hosts) run the first item,
// "Open QELN Desktop"; the menu opens on the host's context click.

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace qeln::desktop {

// The session-bus name a tray host (its StatusNotifierWatcher) owns.
inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// Why no tray host can show an indicator (no session bus, a bus that does not
// answer within 3 s, or nobody owns the watcher's name on it); none when one
// can. Never starts a bus.
// `bus_unanswered`, when given, tells whether the bus was there but silent.
std::optional<std::string> missing_tray_host_reason(bool* bus_unanswered = nullptr);

// Where the icon file goes: $XDG_RUNTIME_DIR/org.qeln.desktop when that
// variable names an absolute folder, else <data root>/tray; none without
// either.
std::optional<std::filesystem::path> tray_icon_folder(const std::optional<std::filesystem::path>& data_root);

class TrayIcon {
 public:
  // Writes the icon (window_icon_size square RGBA) as qeln-desktop-tray.png
  // into `icon_folder` (made 0700) and registers the indicator. Errors: the
  // icon's file, or an indicator that could not be made.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> build(const AppHandle& app,
                                                                      const std::vector<std::uint8_t>& icon_rgba,
                                                                      const std::filesystem::path& icon_folder);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The menu the indicator exports, items in menu order.
  GtkMenu* menu() const;
  std::filesystem::path icon_path() const;

  struct State;

 private:
  explicit TrayIcon(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qeln::desktop
