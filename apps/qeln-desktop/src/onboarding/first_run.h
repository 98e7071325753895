#pragma once
// The first-run and start-at-login commands behind the welcome screen and
// the settings screen. Each holds the runtime lock for its whole body,
// settings save included; a failed save is the only error they return, and
// the runtime keeps the values the command set even then.

#include "app/app_handle.h"
#include "ledger/error.h"
#include "ledger/json.h"

namespace qeln::desktop {

struct OnboardingState {
  bool first_run_completed = false;
  bool seed_node_mode = false;
  bool autostart_enabled = false;
  bool participate_in_testnet = false;
  // Where the page sends the user for the settings later: the tray icon's
  // menu, or (false) the window's own menu.
  bool tray_icon = false;
  bool operator==(const OnboardingState&) const = default;
};

constexpr auto describe(json::Tag<OnboardingState>) {
  return json::record<OnboardingState>(
      "OnboardingState", json::field("first_run_completed", &OnboardingState::first_run_completed),
      json::field("seed_node_mode", &OnboardingState::seed_node_mode),
      json::field("autostart_enabled", &OnboardingState::autostart_enabled),
      json::field("participate_in_testnet", &OnboardingState::participate_in_testnet),
      json::field("tray_icon", &OnboardingState::tray_icon));
}

OnboardingState get_onboarding_state(DesktopRuntime& runtime);

// The welcome screen's Continue: stores the three choices and the completed
// first run, applies start at login, logs "first-run setup completed | ...",
// and in seed-node mode starts a seed setup run once the lock is released.
// It starts no node: the page asks for that next.
Status complete_first_run(const AppHandle& app, bool seed_node_mode, bool autostart_enabled,
                          bool participate_in_testnet);

// Skip: the first run counts as completed and participation as yes.
Status skip_first_run(const AppHandle& app);

// "Run First-Time Setup Again": the next page load shows the welcome screen.
Status reset_first_run(const AppHandle& app);

bool get_autostart_enabled(DesktopRuntime& runtime);

// The settings screen's switch: stores, applies and logs "autostart set to {}".
Status set_autostart_enabled(const AppHandle& app, bool enabled);

}  // namespace qeln::desktop
