#pragma once
// The node child: start it (or attach to a node that answers), wait until it
// answers, refuse an outdated node, stop it. Every start, whoever asks,
// goes through start_or_attach_node, which admits one start at a time; every
// stop through stop_managed_node. Neither holds the runtime lock while it
// probes, waits or kills: it copies what it needs, unlocks, does the work
// and locks again to store.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "ledger/json.h"
#include "runtime/exit.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::string_view kNodeBusyText = "QELN node already running or RPC port is busy.";
inline constexpr std::string_view kUpdateRequiredMessage =
    "Yeni bir QELN sürümü yayınlandı. Devam etmek için güncelleyin.";
inline constexpr std::string_view kStartCancelledText = "QELN node start cancelled: a stop was requested.";

// The desktop's own node child runs but its status takes longer than the
// probe's time-outs.
std::string node_stalled_text(std::string_view addr);
// The update watcher's exit code: the node found a newer release.
inline constexpr int kNodeUpdateExitCode = 75;
// last_error after that exit: an expected end, not a failure of the node.
inline constexpr std::string_view kNodeLeftForUpdateText =
    "QELN node stopped because a newer version is available.";

struct BootstrapResult {
  bool success = false;
  std::string message;
  std::string rpc_url;
  std::string dashboard_url;
  bool started_by_app = false;
  bool update_required = false;
  std::optional<std::string> update_download_url;
  bool operator==(const BootstrapResult&) const = default;
};

constexpr auto describe(json::Tag<BootstrapResult>) {
  return json::record<BootstrapResult>(
      "BootstrapResult", json::field("success", &BootstrapResult::success),
      json::field("message", &BootstrapResult::message), json::field("rpc_url", &BootstrapResult::rpc_url),
      json::field("dashboard_url", &BootstrapResult::dashboard_url),
      json::field("started_by_app", &BootstrapResult::started_by_app),
      json::field("update_required", &BootstrapResult::update_required),
      json::field("update_download_url", &BootstrapResult::update_download_url));
}

// The child's own output files in the data root (never the node's rotating
// node.log and crash.log, which a rotation would rename under it).
std::filesystem::path node_stdout_path(const std::filesystem::path& data_root);
std::filesystem::path node_stderr_path(const std::filesystem::path& data_root);

// Brings a node up: the outcome record, or the error text. The desktop's own
// child answering counts as started by the desktop ("QELN node is ready."),
// only another node as attached. Where the node configuration has the node
// serve on another loopback address of the same port, that becomes the RPC
// address the desktop probes and shows. The child is told (its
// QELN_UPDATE_CHECKED_AT) when the desktop last asked the update manifest.
Result<BootstrapResult> start_or_attach_node(const AppHandle& app);

// The supervisor's restart: start_or_attach_node, but only while the node is
// still wanted and no stop came since the supervisor read stop_generation as
// `seen` (checked in the start's first locked section, so a stop between the
// supervisor's look and the start is never undone). Otherwise it changes
// nothing and fails with kStartCancelledText.
Result<BootstrapResult> restart_node_unless_stopped(const AppHandle& app, std::uint64_t seen);

// Keeps start_failure (lock held): cleared by a start that brought a node
// (or the update screen), counted on by one that failed as the one before,
// replaced by another cause; a cancelled start leaves it.
void note_start_outcome(DesktopRuntimeState& state, const Result<BootstrapResult>& outcome);

// The node's exit for a newer release (its update gate or watcher).
bool is_update_exit(const ExitStatus& status);

// Withdraws the wish for a node without stopping anything (lock held; the
// caller then wakes waiters with notify_all): stop_requested, node_wanted
// false, node_ready_at cleared; any start under way gives up.
void withdraw_node_wish(DesktopRuntimeState& state);

// The first half of a stop, under the lock: sets stop_requested, clears
// node_wanted and node_ready_at, logs, and takes the child out (none: no
// child, which is logged once until the next start request). Any start
// under way gives up.
std::optional<ChildProcess> begin_stop_managed_node(DesktopRuntimeState& state);

// How long a node child asked to stop (SIGTERM) may take to write what it
// holds and end before it is killed: the node's own bounded exit wait and a
// margin for the rest of its exit.
inline constexpr std::chrono::seconds kNodeStopGrace = kExitWriteWait + std::chrono::seconds(5);

// The second half, without the lock: SIGTERM, then SIGKILL once the child
// has not ended within kNodeStopGrace; returns when it has ended (so it may
// wait the whole grace: callers on the event loop hand it to a worker
// thread, or hide the window first). Errors: "node process kill basarisiz:
// {}", "node process wait basarisiz: {}".
Status kill_and_wait(ChildProcess& child);

// The rest of a restart whose first half (begin_stop_managed_node, with the
// stop_generation it left) the caller took under the lock: ends `child`,
// then starts the node again unless a stop was asked for meanwhile. A
// failed end is logged as "{stop_prefix}: {error}", a failed start as
// "{start_prefix}: {error}" and kept as last_error.
void finish_node_restart(const AppHandle& app, std::optional<ChildProcess> child, std::uint64_t generation,
                         std::string_view stop_prefix, std::string_view start_prefix);

// Both halves; on success started_by_app is cleared. The body of
// desktop_shutdown.
Status stop_managed_node(DesktopRuntime& runtime);

// The same for the event loop: the first half at once (the child is out of
// the runtime when this returns), the wait for its end on a worker thread.
// A failed end is logged "node stop failed: {}".
void stop_managed_node_off_loop(const AppHandle& app);

// A recorded child found ended: forgets it and, after the node's update exit,
// drops the cached update state so the next gate fetches again.
void forget_exited_node_child(DesktopRuntimeState& state, const ExitStatus& status);

// "startup diagnostics | ..." and "desktop version | ..." (lock held).
void log_startup_diagnostics(DesktopRuntimeState& state);

// Thread bodies that start the node off the event loop: an error is stored
// in last_error and logged with "startup bootstrap failed: {}" / "tray-
// triggered start failed: {}". Panic "failed to spawn thread" when no
// thread can be made.
void spawn_startup_node_thread(const AppHandle& app);
void spawn_tray_node_thread(const AppHandle& app);

}  // namespace qeln::desktop
