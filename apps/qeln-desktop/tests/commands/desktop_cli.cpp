// qeln-desktop-cli: a headless driver over the real command dispatcher, for
// tests and benchmarks. Runs each command in turn and prints one line per
// answer: "ok <ms> <json>" or "err <ms> <json>" (milliseconds since start).
//
//   qeln-desktop-cli --data-home DIR --resources DIR [--config-home DIR]
//                    [--rpc HOST:PORT] [--stop-at-exit] COMMAND [ARGS_JSON] ...
//
// The data home stands for $XDG_DATA_HOME; the data root is
// DIR/org.qeln.desktop/node-runtime. The config home stands for
// $XDG_CONFIG_HOME (where start at login goes; by default the program's
// own), and the entry it writes starts the qeln-desktop beside this
// driver. The stored settings are loaded first, as the program does at
// start-up, so a setter saves them with its one change. Without
// --stop-at-exit a started node ends by itself once this program has exited
// (it watches its parent).

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "commands/dispatcher.h"
#include "lifecycle/setup.h"
#include "logs/crash_hook.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "onboarding/autostart.h"
#include "settings/desktop_settings.h"
#include "state/runtime_state.h"

using namespace qeln::desktop;

namespace {

int usage() {
  std::fputs("usage: qeln-desktop-cli --data-home DIR --resources DIR [--config-home DIR] [--rpc HOST:PORT] "
             "[--stop-at-exit] COMMAND [ARGS_JSON] ...\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto paths = std::make_shared<AppPaths>();
  paths->config_home = config_home_from_environment();
  // The entry starts the desktop program that was built beside this driver.
  std::error_code ec;
  if (const auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
    paths->executable = self.parent_path() / "qeln-desktop";
  }
  std::string rpc;
  bool stop_at_exit = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    if (args[i] == "--stop-at-exit") {
      stop_at_exit = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--data-home") {
      paths->local_data_dir = std::filesystem::path(args[++i]) / "org.qeln.desktop";
    } else if (args[i] == "--resources") {
      paths->resource_dir = args[++i];
    } else if (args[i] == "--config-home") {
      paths->config_home = args[++i];
    } else if (args[i] == "--rpc") {
      rpc = args[++i];
    } else {
      return usage();
    }
  }
  if (!paths->local_data_dir || i >= args.size()) return usage();
  install_desktop_crash_hook(*paths->local_data_dir / "node-runtime");

  AppHandle app{std::make_shared<DesktopRuntime>(), paths, std::make_shared<WindowPort>()};
  {
    // The setup hook's first steps: the stored settings, then the data root.
    const DesktopSettings settings = load_desktop_settings(*paths);
    RuntimeLock state = app.runtime->lock();
    copy_settings_into_runtime(settings, *state);
    if (auto root = resolve_data_root(app, *state)) state->data_root = *root;
    if (!rpc.empty()) state->rpc_addr = rpc;
  }
  int failures = 0;
  while (i < args.size()) {
    const std::string name = args[i++];
    std::string json_args = "{}";
    if (i < args.size() && !args[i].starts_with("desktop_")) json_args = args[i++];
    std::promise<std::pair<bool, std::string>> answer;
    auto done = answer.get_future();
    if (!dispatch_command(app, name, json_args,
                          [&answer](bool ok, std::string json) { answer.set_value({ok, std::move(json)}); })) {
      std::printf("err 0 \"Command %s not found\"\n", name.c_str());
      ++failures;
      continue;
    }
    const auto [ok, json] = done.get();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::printf("%s %lld %s\n", ok ? "ok" : "err", static_cast<long long>(ms.count()), json.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
  }
  if (stop_at_exit) stop_children_for_exit(*app.runtime);
  return failures == 0 ? 0 : 1;
}
