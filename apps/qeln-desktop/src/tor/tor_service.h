#pragma once
// The Tor hidden service that carries the node when it cannot be reached
// directly: one start at a time on a thread of its own, its outcome in
// tor_state, stops and identity resets that leave no Tor running. A Tor that
// was stopped (or ended by itself) no longer counts as ready, so a node
// started afterwards gets no SOCKS address and the page shows Tor inactive.
//
// The Tor side is in one phase (tor_phase), moved only by next_tor_phase:
//
//   phase     tor_child            a start asked for   stop       reset
//   stopped   none                 starting            stopped    stopped
//   starting  this start's Tor     nothing             stopping   stopping
//             once it is spawned
//   ready     the running Tor      nothing             stopped    stopped
//   stopping  none (the stop       waits for stopped   stopping   stopping
//             killed it)
//   failed    none                 starting            failed     stopped
//
// The start itself ends starting as ready or failed (tor_state says which),
// and stopping as stopped, dropping its outcome: a stop or reset during a
// start leaves no Tor of that start. A ready Tor that ends by itself becomes
// stopped and, while seed-node mode is on, is started again after a
// back-off (2 s, doubling up to 300 s while it keeps ending or such a start
// keeps failing), unless a stop, a reset or another start comes first; it is
// asked for the SOCKS port it had, and a node child given another port is
// restarted with Tor's. A reset also forgets tor_state and the onion keys, then asks for a
// start, which follows once a start it cancelled has wound down.

#include <optional>

#include "app/app_handle.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

enum class TorEvent { start, succeeded, failed, stop, reset, wound_down, ended };

// The phase after `event` by the table above; none where the event does not
// apply in `from` (nothing changes then).
std::optional<TorPhase> next_tor_phase(TorPhase from, TorEvent event);

// Starts Tor with the hidden service on a detached thread and returns at
// once. Does nothing when a start is under way or Tor runs, and nothing but
// a log line while seed-node mode is off. Panics "failed to spawn thread"
// when no thread can be made.
void spawn_tor_thread(const AppHandle& app);

// For callers that hold the lock: takes the Tor process out (the running one
// or the one a start is bringing up), moves the phase for a stop (a start
// under way gives up) and marks Tor not ready. The caller kills and waits for the process after unlocking
// (end_tor_process).
std::optional<ChildProcess> begin_stop_tor(DesktopRuntimeState& state);

// Kills and waits for a process begin_stop_tor gave out; failures (a process
// that ended already) are ignored.
void end_tor_process(std::optional<ChildProcess> tor);

// Both halves: locks the runtime itself and kills outside the lock.
void stop_tor(DesktopRuntime& runtime);

// The body of desktop_reset_tor_identity: stops Tor, forgets its state,
// deletes the hidden-service keys and starts Tor again, which comes up with a
// new onion address. Never fails; the new start reports through tor_state.
void reset_tor_identity(const AppHandle& app);

}  // namespace qeln::desktop
