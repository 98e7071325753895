/*
 * Carries out the welcome screen's and settings screen's commands on the shared runtime state. The
 * commands that change something set the values in memory, save just the fields named in a bit
 * mask, and only then act on them and log. A failed save therefore skips the later steps,
 * autostart changes and seed setup among them.
 */
#include "onboarding/first_run.h"

#include <fmt/core.h>

#include "logs/desktop_log.h"
#include "onboarding/autostart.h"
#include "seed/seed_setup.h"
#include "settings/desktop_settings.h"

namespace qeln::desktop {

OnboardingState get_onboarding_state(DesktopRuntime& runtime) {
  RuntimeLock state = runtime.lock();
  // The values are matched by position, so their order must follow the members of OnboardingState;
  // since all are bool, the compiler would not notice a swap.
  return OnboardingState{state->first_run_completed, state->seed_node_mode, state->autostart_enabled,
                         state->participate_in_testnet, state->tray_icon_shown};
}

Status complete_first_run(const AppHandle& app, bool seed_node_mode, bool autostart_enabled,
                          bool participate_in_testnet) {
  {
    RuntimeLock state = app.runtime->lock();
    state->seed_node_mode = seed_node_mode;
    state->autostart_enabled = autostart_enabled;
    state->participate_in_testnet = participate_in_testnet;
    state->first_run_completed = true;
    const unsigned changed =
        kSeedNodeModeField | kAutostartEnabledField | kParticipateInTestnetField | kFirstRunCompletedField;
    if (auto saved = save_runtime_settings(*app.paths, *state, changed); !saved) return saved;
    apply_autostart(app, *state, autostart_enabled);
    append_log_line(*state, fmt::format("first-run setup completed | seed_node_mode={} autostart={} "
                                        "participate_in_testnet={}",
                                        seed_node_mode, autostart_enabled, participate_in_testnet));
  }
  // Runs outside the block so that the runtime lock is already released when the setup thread
  // starts.
  if (seed_node_mode) spawn_seed_setup_thread(app);
  return {};
}

// Autostart and seed-node mode keep their current values and are left out of the save mask.
Status skip_first_run(const AppHandle& app) {
  RuntimeLock state = app.runtime->lock();
  state->first_run_completed = true;
  state->participate_in_testnet = true;
  if (auto saved = save_runtime_settings(*app.paths, *state, kFirstRunCompletedField | kParticipateInTestnetField);
      !saved) {
    return saved;
  }
  append_log_line(*state, "first-run setup skipped");
  return {};
}

// Clears only the completed flag; the earlier choices stay stored.
Status reset_first_run(const AppHandle& app) {
  RuntimeLock state = app.runtime->lock();
  state->first_run_completed = false;
  if (auto saved = save_runtime_settings(*app.paths, *state, kFirstRunCompletedField); !saved) return saved;
  append_log_line(*state, "first-run setup reset by user (Run First-Time Setup Again)");
  return {};
}

// The temporary lock lives until the end of the return expression, so the flag is read while it is
// held.
bool get_autostart_enabled(DesktopRuntime& runtime) { return runtime.lock()->autostart_enabled; }

Status set_autostart_enabled(const AppHandle& app, bool enabled) {
  RuntimeLock state = app.runtime->lock();
  state->autostart_enabled = enabled;
  if (auto saved = save_runtime_settings(*app.paths, *state, kAutostartEnabledField); !saved) return saved;
  // A failure to write or remove the entry is only logged: the command still succeeds and the
  // stored choice stands.
  apply_autostart(app, *state, enabled);
  append_log_line(*state, fmt::format("autostart set to {}", enabled));
  return {};
}

}  // namespace qeln::desktop
