#include "window/program.h"

#include <signal.h>

#include <csignal>
#include <cstdio>

#include "commands/dispatcher.h"
#include "ledger/panic.h"
#include "lifecycle/app_paths.h"
#include "lifecycle/setup.h"
#include "logs/crash_hook.h"
#include "logs/desktop_log.h"
#include "node/resources.h"
#include "runtime/exit.h"
#include "state/data_paths.h"
#include "state/runtime_state.h"
#include "tray/tray_menu.h"
#include "window/event_loop.h"
#include "window/session_bus.h"
#include "window/single_instance.h"

namespace qeln::desktop {

DesktopProgram::DesktopProgram(AppContext context, AppPaths paths)
    : icon_rgba_(context.icon_rgba), shell_(std::move(context)) {
  app_.runtime = std::make_shared<DesktopRuntime>();
  app_.paths = std::make_shared<const AppPaths>(std::move(paths));
  app_.window = shell_.window_port();
}

DesktopProgram::~DesktopProgram() = default;

int DesktopProgram::run(std::function<void()> after_setup) {
  // Asked before the window exists: without a tray host the window carries
  // the tray's menu in a header bar, which it must have before it is shown.
  bool bus_unanswered = false;
  tray_host_missing_ = missing_tray_host_reason(&bus_unanswered);
  // The toolkit and the web view ask the same bus and wait without a limit.
  if (bus_unanswered) disown_session_bus();
  ShellHooks hooks;
  hooks.setup = [this, after_setup = std::move(after_setup)]() -> std::expected<void, std::string> {
    auto done = setup_app();
    if (done && after_setup) post_to_event_loop(after_setup);
    return done;
  };
  hooks.on_close_request = [this](MainWindow& window) { return hide_on_close(window); };
  hooks.on_exit_request = [this] { on_run_event(); };
  const AppHandle app = app_;
  hooks.on_show_request = [app] {
    {
      RuntimeLock state = app.runtime->lock_ignoring_poison();
      append_log_line(*state, "another start of QELN Desktop; showing this one's window");
    }
    on_tray_menu_event(app, "open");
  };
  hooks.node_address = [app] {
    RuntimeLock state = app.runtime->lock();
    return rpc_address_or_default(*state);
  };
  if (*tray_host_missing_) {
    for (const TrayMenuItem& item : tray_menu_items())
      hooks.window_menu.push_back({std::string(item.id), std::string(item.label)});
    hooks.on_window_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  }
  const int code = shell_.run(
      [app](std::string_view name, std::string_view args, CommandReply reply) {
        return dispatch_command(app, name, args, std::move(reply));
      },
      std::move(hooks));
  tray_.reset();
  return code;
}

std::expected<void, std::string> DesktopProgram::setup_app() {
  return setup_desktop(app_, [this](const std::optional<std::filesystem::path>& data_root) {
    return build_tray(data_root);
  });
}

std::expected<void, std::string> DesktopProgram::build_tray(const std::optional<std::filesystem::path>& data_root) {
  if (!tray_host_missing_) tray_host_missing_ = missing_tray_host_reason();  // setup without run()
  if (*tray_host_missing_) {
    // The program runs on without one, the window offering the tray's menu;
    // closing the window then ends it.
    log_tray_unavailable(app_, **tray_host_missing_);
    return {};
  }
  const auto folder = tray_icon_folder(data_root);
  if (!folder) return std::unexpected(std::string("no folder for the tray icon (XDG_RUNTIME_DIR unset, no data root)"));
  auto tray = TrayIcon::build(app_, icon_rgba_, *folder);
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  app_.runtime->lock()->tray_icon_shown = true;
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

void DesktopProgram::on_run_event() { stop_children_for_exit(*app_.runtime); }

void desktop_main() {
  install_desktop_crash_hook(crash_log_folder_from_environment());
  auto context = build_app_context_on_own_thread();
  if (!context) {
    if (context.error() == "unable to create thread with 8MiB stack") throw Panic(context.error());
    std::fprintf(stderr, "qeln-desktop: the application context failed during creation: %s\n",
                 context.error().c_str());
    exit_process_now(101);
  }
  const std::string identifier = context->identifier;
  AppPaths paths = platform_app_paths(identifier);
  // Until the event loop takes it, a show request must not end this program.
  // (SIGUSR1 is JavaScriptCore's, for its garbage collector.)
  std::signal(SIGUSR2, SIG_IGN);
  InstanceClaim instance;
  if (auto root = data_root_location(paths)) instance = claim_single_instance(instance_lock_path(root->path));
  if (instance.held_elsewhere) {
    if (instance.holder > 0) (void)::kill(instance.holder, SIGUSR2);
    std::fprintf(stderr, "qeln-desktop: QELN Desktop is already running for this user (process %d); showing its "
                 "window instead of starting a second one\n",
                 static_cast<int>(instance.holder));
    exit_process_now(0);
  }
  DesktopProgram program(std::move(*context), std::move(paths));
  const int code = program.run();
  // Worker threads may still run: end without static destructors.
  exit_process_now(code);
}

}  // namespace qeln::desktop
