#pragma once
// The node supervisor: one background thread that, every 3 seconds, re-runs
// the seed-node setup in seed-node mode once the last run is 3 hours old, and,
// while a node is wanted and no stop was asked for, notices that the node
// child has exited, records why and, when nothing answers on the RPC address,
// restarts the node after a back-off (2 s, doubling up to 300 s while the
// node keeps dying within 300 s of the previous attempt). While a start is
// under way (its update check included) it decides nothing about the node.
//
// An exit for a newer release (code 75) is not restarted: the same program
// would refuse again. The update state is fetched afresh instead, and the
// window goes back to the desktop page, whose update screen then shows.
//
// The supervisor keeps no state of its own: everything lives in the runtime,
// whose lock it never holds while sleeping, probing or starting.

#include <chrono>
#include <functional>
#include <string_view>

#include "app/app_handle.h"
#include "seed/seed_setup.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::chrono::seconds kSupervisorTick{3};
inline constexpr std::chrono::seconds kSeedSetupRerunPeriod{10800};
inline constexpr std::chrono::seconds kFirstRestartBackoff{2};
inline constexpr std::chrono::seconds kRestartBackoffCap{300};
inline constexpr std::chrono::seconds kRestartDoublingWindow{300};

// The supervisor's time: the monotonic clock and sleeping on it. Tests give
// a clock whose sleep only moves its own time on.
struct SupervisorClock {
  std::function<Instant()> now;
  std::function<void(std::chrono::seconds)> sleep;
};

SupervisorClock real_supervisor_clock();

struct SupervisorOptions {
  SupervisorClock clock = real_supervisor_clock();
  // Starts one seed-setup run (it tests and sets seed_setup_running itself).
  std::function<void(const AppHandle&)> spawn_seed_setup = spawn_seed_setup_thread;
};

// The back-off of the next restart attempt: twice the previous one (at most
// 300 s) when the previous attempt ended less than 300 s before `now`, else
// 2 s. The window is measured from the end of the previous attempt, so a node
// that keeps dying stays at 300 s instead of dropping back to 2 s after every
// 300-second wait.
std::chrono::seconds next_restart_backoff(const DesktopRuntimeState& state, Instant now);

// The page's view of a node that is down, without a start of its own: it
// tells when the supervisor starts the node again, offers Retry Start, and
// shows the dashboard once the node answers.
inline constexpr std::string_view kNodeStatusView = "view=status";

// Sends the window to the desktop page (its start page, or with `query` that
// view of it) unless it shows the desktop page already, in whatever view;
// decided on the event loop. Nothing without a start page or a window.
void show_desktop_page(const AppHandle& app, std::string_view query = {});

// One cycle: the tick's sleep, the seed-setup re-run rule, then the node.
void supervise_once(const AppHandle& app, const SupervisorOptions& options);

// The cycle, for ever.
[[noreturn]] void supervise_node(const AppHandle& app, const SupervisorOptions& options);

// The thread body the setup hook starts: supervise_node with the real clock.
// A panic (a poisoned runtime lock) ends the thread and is recorded in
// crash.log; the program runs on without supervision.
void supervisor_thread(AppHandle app);

}  // namespace qeln::desktop
