#include "lifecycle/setup.h"

#include <fmt/format.h>

#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "onboarding/autostart.h"
#include "seed/seed_setup.h"
#include "settings/desktop_settings.h"
#include "supervisor/supervisor.h"
#include "tor/tor_service.h"

namespace qeln::desktop {

Status setup_desktop(const AppHandle& app, const BuildTray& build_tray) {
  const Instant t0 = Clock::now();
  const DesktopSettings settings = load_desktop_settings(*app.paths);
  const auto load_settings = Clock::now() - t0;

  Clock::duration apply_autostart_time{};
  std::optional<std::filesystem::path> data_root;
  {
    RuntimeLock state = app.runtime->lock();
    copy_settings_into_runtime(settings, *state);
    if (!state->data_root) {
      // Without a data root the program runs on; desktop.log stays unwritten.
      if (auto root = resolve_data_root(app, *state)) state->data_root = *root;
    }
    data_root = state->data_root;
    // The stored choice, applied again at every start.
    const Instant t = Clock::now();
    apply_autostart(app, *state, settings.autostart_enabled);
    apply_autostart_time = Clock::now() - t;
  }

  const Instant t_home = Clock::now();
  // On the event loop the read is direct; without a window there is no
  // start page, and the tray's Settings does nothing.
  if (app.window->current_url) {
    if (auto url = app.window->current_url()) {
      RuntimeLock state = app.runtime->lock();
      state->home_url = *url;
    }
  }
  const auto home_url = Clock::now() - t_home;

  // The seed run first: it waits for the node's listener at its end.
  if (settings.seed_node_mode) spawn_seed_setup_thread(app);
  // Before the first-run screen was answered no node starts here; the
  // first-run commands start it.
  if (settings.first_run_completed) spawn_startup_node_thread(app);
  spawn_worker_thread([app] { supervisor_thread(app); });

  const Instant t_tray = Clock::now();
  if (Status built = build_tray(data_root); !built) return built;
  const auto tray_time = Clock::now() - t_tray;

  RuntimeLock state = app.runtime->lock();
  append_log_line(*state, fmt::format("startup profile | load_settings={} apply_autostart={} home_url={} "
                                      "build_tray={} total={}",
                                      compact_duration(load_settings), compact_duration(apply_autostart_time),
                                      compact_duration(home_url), compact_duration(tray_time),
                                      compact_duration(Clock::now() - t0)));
  return {};
}

void stop_children_for_exit(DesktopRuntime& runtime) {
  std::optional<ChildProcess> node;
  std::optional<ChildProcess> tor;
  {
    RuntimeLock state = runtime.lock_ignoring_poison();
    state->exiting = true;
    node = begin_stop_managed_node(*state);
    // Counted like any stop, so nothing starts beside the node still ending.
    if (node) ++state->node_stops_under_way;
    tor = begin_stop_tor(*state);
    runtime.notify_all();
  }
  if (node) {
    (void)kill_and_wait(*node);
    RuntimeLock state = runtime.lock_ignoring_poison();
    if (state->node_stops_under_way > 0) --state->node_stops_under_way;
    runtime.notify_all();
  }
  end_tor_process(std::move(tor));
  // A stop begun before (the tray's exit, then the window system's) ends
  // first: the program does not leave its node ending on its own.
  RuntimeLock state = runtime.lock_ignoring_poison();
  state.wait_until(Clock::now() + kNodeStopGrace + std::chrono::seconds(5),
                   [&] { return state->node_stops_under_way == 0; });
}

std::string compact_duration(std::chrono::nanoseconds value) {
  const auto ns = value.count() < 0 ? 0 : static_cast<unsigned long long>(value.count());
  struct Unit {
    unsigned long long size;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000ULL, "s"}, {1'000'000ULL, "ms"}, {1'000ULL, "µs"}};
  for (const auto& u : units) {
    if (ns < u.size) continue;
    const auto whole = ns / u.size, rest = ns % u.size;
    if (rest == 0) return fmt::format("{}{}", whole, u.name);
    // The fraction has as many digits as the unit has below it.
    std::string frac = fmt::format("{:0{}}", rest, fmt::format("{}", u.size).size() - 1);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}{}", whole, frac, u.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace qeln::desktop
