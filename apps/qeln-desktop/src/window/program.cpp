#include "window/program.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "ledger/panic.h"
#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "onboarding/autostart.h"
#include "runtime/exit.h"
#include "seed/seed_setup.h"
#include "settings/desktop_settings.h"
#include "state/runtime_state.h"
#include "supervisor/supervisor.h"
#include "tray/tray_menu.h"
#include "window/event_loop.h"
#include "window/startup.h"

namespace qeln::desktop {

DesktopProgram::DesktopProgram(AppContext context, AppPaths paths)
    : icon_rgba_(context.icon_rgba), shell_(std::move(context)) {
  app_.runtime = std::make_shared<DesktopRuntime>();
  app_.paths = std::make_shared<const AppPaths>(std::move(paths));
  app_.window = shell_.window_port();
}

DesktopProgram::~DesktopProgram() = default;

int DesktopProgram::run(std::function<void()> after_setup) {
  ShellHooks hooks;
  hooks.setup = [this, after_setup = std::move(after_setup)]() -> std::expected<void, std::string> {
    auto done = setup_app();
    if (done && after_setup) post_to_event_loop(after_setup);
    return done;
  };
  hooks.on_close_request = [this](MainWindow& window) { return hide_on_close(window); };
  hooks.on_exit_request = [this] { on_run_event(); };
  const AppHandle app = app_;
  const int code = shell_.run(
      [app](std::string_view name, std::string_view args, CommandReply reply) {
        return dispatch_command(app, name, args, std::move(reply));
      },
      std::move(hooks));
  tray_.reset();
  return code;
}

std::expected<void, std::string> DesktopProgram::setup_app() {
  using Clock = std::chrono::steady_clock;
  const AppHandle& app = app_;
  const auto t0 = Clock::now();
  const DesktopSettings settings = load_desktop_settings(*app.paths);
  const auto load_settings = Clock::now() - t0;

  Clock::duration apply_autostart_time{};
  std::optional<std::filesystem::path> data_root;
  {
    auto state = app.runtime->lock();
    copy_settings_into_runtime(settings, *state);
    if (!state->data_root) {
      // Without a data root the program runs on; desktop.log stays unwritten.
      if (auto root = resolve_data_root(app, *state)) state->data_root = *root;
    }
    data_root = state->data_root;
    const auto t = Clock::now();
    apply_autostart(app, *state, settings.autostart_enabled);
    apply_autostart_time = Clock::now() - t;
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
  spawn_worker_thread([app] { supervisor_thread(app); });

  const auto t_tray = Clock::now();
  if (auto missing = missing_tray_host_reason()) {
    // The program runs on without one; closing the window then ends it.
    log_tray_unavailable(app, *missing);
  } else {
    const auto folder = tray_icon_folder(data_root);
    if (!folder) return std::unexpected(std::string("no folder for the tray icon (XDG_RUNTIME_DIR unset, no data root)"));
    auto tray = TrayIcon::build(app, icon_rgba_, *folder);
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
  }
  const auto build_tray = Clock::now() - t_tray;

  auto state = app.runtime->lock();
  append_log_line(*state, fmt::format("startup profile | load_settings={} apply_autostart={} home_url={} "
                                      "build_tray={} total={}",
                                      compact_duration(load_settings), compact_duration(apply_autostart_time),
                                      compact_duration(home_url), compact_duration(build_tray),
                                      compact_duration(Clock::now() - t0)));
  return {};
}

bool DesktopProgram::hide_on_close(MainWindow& window) {
  if (!tray_) {
    // Nothing could bring a hidden window back.
    app_.window->request_exit(0);
    return true;
  }
  window.hide();
  return true;
}

void DesktopProgram::on_run_event() { stop_desktop_core(app_); }

void desktop_main() {
  install_crash_hook_for_data_home();
  auto context = build_app_context_on_own_thread();
  if (!context) {
    if (context.error() == "unable to create thread with 8MiB stack") throw Panic(context.error());
    std::fprintf(stderr, "qeln-desktop: the application context failed during creation: %s\n",
                 context.error().c_str());
    exit_process_now(101);
  }
  const std::string identifier = context->identifier;
  DesktopProgram program(std::move(*context), platform_app_paths(identifier));
  const int code = program.run();
  // Worker threads may still run: end without static destructors.
  exit_process_now(code);
}

}  // namespace qeln::desktop
