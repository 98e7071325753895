// The core's start-up and exit steps, for the shell's setup hook and exit
// paths (declared in app/app_handle.h).

#include "app/app_handle.h"
#include "logs/crash_hook.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "onboarding/autostart.h"
#include "seed/seed_setup.h"
#include "settings/desktop_settings.h"

namespace qeln::desktop {

void install_crash_hook_for_data_home() { install_desktop_crash_hook(crash_log_folder_from_environment()); }

void start_desktop_core(const AppHandle& app) {
  const DesktopSettings settings = load_desktop_settings(*app.paths);
  {
    RuntimeLock state = app.runtime->lock();
    copy_settings_into_runtime(settings, *state);
    if (!state->data_root) {
      if (auto root = resolve_data_root(app, *state)) state->data_root = *root;
    }
    // The stored choice, applied again at every start.
    apply_autostart(app, *state, settings.autostart_enabled);
  }
  // The seed run first: it waits for the node's listener at its end.
  if (settings.seed_node_mode) spawn_seed_setup_thread(app);
  if (settings.first_run_completed) spawn_startup_node_thread(app);
}

void stop_desktop_core(const AppHandle& app) { stop_children_for_exit(*app.runtime); }

}  // namespace qeln::desktop
