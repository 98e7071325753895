#include "tray/tray_menu.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "lifecycle/setup.h"
#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "node/resources.h"
#include "supervisor/supervisor.h"

namespace qeln::desktop {
namespace {

constexpr std::array<TrayMenuItem, 4> kTrayMenu{{
    {"open", "Open QELN Desktop"},
    {"settings", "Settings"},
    {"toggle", "Start/Stop Node"},
    {"exit", "Exit QELN"},
}};

}  // namespace

std::span<const TrayMenuItem> tray_menu_items() { return kTrayMenu; }

namespace {

// The program is ending: its window stays hidden and no node is started
// beside the one still ending. Said in the log, which the user may read
// while the node takes its time.
bool ignored_while_exiting(const AppHandle& app, std::string_view item_id) {
  RuntimeLock state = app.runtime->lock_ignoring_poison();
  if (!state->exiting) return false;
  const auto item = std::ranges::find(kTrayMenu, item_id, &TrayMenuItem::id);
  if (item != kTrayMenu.end()) {
    append_log_line(*state, fmt::format("tray: \"{}\" ignored: QELN Desktop is exiting", item->label));
  }
  return true;
}

}  // namespace

void on_tray_menu_event(const AppHandle& app, std::string_view item_id) {
  if (ignored_while_exiting(app, item_id)) return;
  if (item_id == "open") return show_main_window(app);
  if (item_id == "settings") return open_settings_view(app);
  if (item_id == "toggle") return toggle_node_from_tray(app);
  if (item_id == "exit") return exit_from_tray(app);
}

namespace {

void raise_main_window(const AppHandle& app) {
  const WindowPort& window = *app.window;
  if (window.show) window.show();
  if (window.focus) window.focus();
}

}  // namespace

void show_main_window(const AppHandle& app) {
  raise_main_window(app);
  // A dashboard whose node no longer answers (stopped from the tray, say)
  // can only say that it is offline: the desktop page says how the node
  // stands and offers Retry Start. The probe waits, so not here.
  spawn_worker_thread([app] {
    std::string addr;
    {
      RuntimeLock state = app.runtime->lock();
      addr = rpc_address_or_default(*state);
    }
    if (probe_node_rpc(addr) != ProbeOutcome::node) show_desktop_page(app, kNodeStatusView);
  });
}

std::string with_query(std::string_view url, std::string_view query) {
  const std::size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const std::string_view before = url.substr(0, std::min(url.find('?'), hash));
  return fmt::format("{}?{}{}", before, query, fragment);
}

void open_settings_view(const AppHandle& app) {
  std::optional<std::string> home_url;
  {
    RuntimeLock state = app.runtime->lock();
    home_url = state->home_url;
  }
  const WindowPort& window = *app.window;
  if (!home_url || !window.navigate) return;
  window.navigate(with_query(*home_url, "view=settings"));
  raise_main_window(app);
}

void toggle_node_from_tray(const AppHandle& app) {
  bool has_child = false;
  {
    RuntimeLock state = app.runtime->lock();
    has_child = state->node_child.has_value();
  }
  if (!has_child) return spawn_tray_node_thread(app);
  // The node's exit may take its whole grace: the menu does not wait for it.
  stop_managed_node_off_loop(app);
}

void exit_from_tray(const AppHandle& app) {
  // The window goes at once; the children's stop may take the node's whole
  // grace, so it runs off the event loop and asks for the exit once done.
  // From here on the program is exiting (set before the menu is back).
  app.runtime->lock_ignoring_poison()->exiting = true;
  if (app.window->hide) app.window->hide();
  spawn_worker_thread([app] {
    stop_children_for_exit(*app.runtime);
    if (app.window->request_exit) app.window->request_exit(0);
  });
}

void log_tray_unavailable(const AppHandle& app, std::string_view reason) {
  RuntimeLock state = app.runtime->lock();
  append_log_line(*state, fmt::format("tray icon unavailable: {}; running without a tray icon", reason));
}

}  // namespace qeln::desktop
