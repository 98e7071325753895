// qeln-desktop: the program entry and its three hooks into the shell's life
// (setup, the main window's close request, the exit request). Wiring only:
// the work is done by the folders' libraries.

#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "ledger/panic.h"
#include "logs/desktop_log.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "runtime/exit.h"
#include "runtime/panic_hook.h"
#include "seed/seed_setup.h"
#include "settings/desktop_settings.h"
#include "state/runtime_state.h"
#include "window/context.h"
#include "window/shell.h"
#include "window/startup.h"

namespace qeln::desktop {

namespace {

// Not in this build yet: start at login, the node supervisor and the tray
// come with their own parts of the program. Until then these keep their
// place in the start-up order and do nothing.
void apply_autostart_not_yet(const AppHandle&, DesktopRuntimeState&, bool /*enabled*/) {}
void supervisor_thread_not_yet(AppHandle) {}
// Answers whether a tray icon now exists (none in this build).
std::expected<bool, std::string> build_tray_not_yet(const AppHandle&) { return false; }

// Set by the setup hook; read by the close handler (both on the event loop).
bool tray_present = false;

template <class F>
void spawn_detached(F body, AppHandle app) {
  try {
    std::thread([body, app = std::move(app)]() mutable {
      try {
        body(std::move(app));
      } catch (...) {
        report_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    throw Panic("failed to spawn thread");
  }
}

}  // namespace

// The setup hook: on the event loop, once the main window exists.
std::expected<void, std::string> setup_app(const AppHandle& app) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const DesktopSettings settings = load_desktop_settings(*app.paths);
  const auto load_settings = Clock::now() - t0;

  Clock::duration apply_autostart{};
  {
    auto state = app.runtime->lock();
    copy_settings_into_runtime(settings, *state);
    if (!state->data_root) {
      // Without a data root the program runs on; desktop.log stays unwritten.
      if (auto root = resolve_data_root(app, *state)) state->data_root = *root;
    }
    const auto t = Clock::now();
    apply_autostart_not_yet(app, *state, settings.autostart_enabled);
    apply_autostart = Clock::now() - t;
  }

  const auto t_home = Clock::now();
  if (auto url = app.window->current_url ? app.window->current_url() : std::nullopt) {
    auto state = app.runtime->lock();
    state->home_url = *url;
  }
  const auto home_url = Clock::now() - t_home;

  if (settings.seed_node_mode) spawn_seed_setup_thread(app);
  // Before the first-run screen was answered no node starts here; the
  // first-run commands start it.
  if (settings.first_run_completed) spawn_startup_node_thread(app);
  spawn_detached(supervisor_thread_not_yet, app);

  const auto t_tray = Clock::now();
  auto tray = build_tray_not_yet(app);
  if (!tray) return std::unexpected(tray.error());
  tray_present = *tray;
  const auto build_tray = Clock::now() - t_tray;

  auto state = app.runtime->lock();
  append_log_line(*state, fmt::format("startup profile | load_settings={} apply_autostart={} home_url={} "
                                      "build_tray={} total={}",
                                      compact_duration(load_settings), compact_duration(apply_autostart),
                                      compact_duration(home_url), compact_duration(build_tray),
                                      compact_duration(Clock::now() - t0)));
  return {};
}

// Closing the main window only hides it; the program lives on in the tray.
// Without a tray nothing could bring the window back, so closing it is the
// exit request instead.
bool hide_on_close(const AppHandle& app, MainWindow& window) {
  if (!tray_present) {
    app.window->request_exit(0);
    return true;
  }
  window.hide();
  return true;
}

// The exit request: the children this program started are stopped (a node
// it only attached to keeps running). Works on a poisoned lock too.
void on_run_event(const AppHandle& app) { stop_desktop_core(app); }

[[noreturn]] void desktop_main() {
  install_crash_hook_for_data_home();

  auto context = build_app_context_on_own_thread();
  if (!context) {
    if (context.error() == "unable to create thread with 8MiB stack") throw Panic(context.error());
    std::fprintf(stderr, "qeln-desktop: the application context failed during creation: %s\n",
                 context.error().c_str());
    exit_process_now(101);
  }

  DesktopShell shell(*context);
  AppHandle app;
  app.runtime = std::make_shared<DesktopRuntime>();
  app.paths = std::make_shared<const AppPaths>(platform_app_paths(context->identifier));
  app.window = shell.window_port();

  ShellHooks hooks;
  hooks.setup = [app] { return setup_app(app); };
  hooks.on_close_request = [app](MainWindow& window) { return hide_on_close(app, window); };
  hooks.on_exit_request = [app] { on_run_event(app); };
  const int code = shell.run(
      [app](std::string_view name, std::string_view args, CommandReply reply) {
        return dispatch_command(app, name, args, std::move(reply));
      },
      std::move(hooks));
  // Worker threads may still run: end without static destructors.
  exit_process_now(code);
}

}  // namespace qeln::desktop

int main() {
  try {
    qeln::desktop::desktop_main();
  } catch (...) {
    qeln::report_exception(std::current_exception());
    qeln::exit_process_now(101);
  }
}
