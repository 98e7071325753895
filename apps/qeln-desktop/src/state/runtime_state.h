#pragma once
// DesktopRuntime: the desktop program's one shared, mutable state, behind one
// lock. The lock is poisoning: a holder that unwinds (a panic) marks it
// poisoned for the rest of the process, and every later lock() panics with
// "desktop runtime mutex poisoned: ...". Only the exit paths lock past the
// poison (lock_ignoring_poison), so they can still stop the children.
//
// Holders keep the lock for short sections: no probe, update fetch or
// kill-and-wait of a child runs under it (copy, unlock, do the I/O, lock,
// store).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/update.h"
#include "state/child_process.h"
#include "state/records.h"

namespace qeln::desktop {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view kDefaultRpcAddr = "127.0.0.1:28332";
inline constexpr std::string_view kRuntimePoisonedText =
    "desktop runtime mutex poisoned: poisoned lock: another task failed inside";

struct DesktopRuntimeState {
  std::optional<ChildProcess> node_child;
  std::string rpc_addr{kDefaultRpcAddr};
  std::optional<std::filesystem::path> data_root;
  std::optional<std::filesystem::path> node_binary;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::string> last_error;
  std::optional<UpdateStatus> update_status;
  std::deque<std::string> log_lines;  // oldest first, at most 300
  std::optional<std::string> last_crash_error;
  std::optional<SeedSetupReport> seed_report;
  std::string duckdns_subdomain;
  std::string duckdns_token;  // plain text in memory; sealed only in the settings file
  std::optional<std::string> duckdns_last_result;
  std::optional<ChildProcess> tor_child;
  std::optional<TorState> tor_state;
  std::optional<std::string> home_url;
  std::optional<Instant> last_update_check;
  std::optional<Instant> last_restart_at;
  std::optional<Instant> node_ready_at;
  std::optional<Instant> last_seed_setup_at;
  std::uint64_t restart_backoff_seconds = 0;
  std::uint32_t restart_count = 0;
  std::uint16_t tor_socks_port = 0;
  bool started_by_app = false;
  bool seed_node_mode = false;
  bool node_wanted = false;
  bool start_in_progress = false;
  bool stop_requested = false;
  bool seed_setup_running = false;
  bool first_run_completed = false;
  bool autostart_enabled = false;
  bool participate_in_testnet = false;

  // Bookkeeping beyond the shared fields above.
  // Counts node stops; a start that sees it change was overtaken by a stop.
  std::uint64_t stop_generation = 0;
  // An update-manifest fetch is under way (without the lock); others wait.
  bool update_check_in_flight = false;
  // When the desktop last asked the manifest itself (wall clock): the node
  // child it starts then skips its own start-up check.
  std::optional<std::chrono::system_clock::time_point> update_fetched_at;
  // Calls of the node start under way, from their first step (the update
  // check) to their answer: the supervisor decides nothing meanwhile.
  std::uint32_t starts_under_way = 0;
  // Stops of the node child that took it out and wait for its end: a start
  // waits for them, so the node it finds or starts is not the one ending.
  std::uint32_t node_stops_under_way = 0;
  // The stop that found no child has said so since the last start request;
  // repeated stops (the update state's polls) do not say it again.
  bool childless_stop_logged = false;
  // The recorded node child was started on the seed-mode config copy (its
  // P2P listener beyond loopback).
  bool node_child_seed_config = false;
  // The Tor SOCKS port the recorded node child was given (0: none).
  std::uint16_t node_child_socks_port = 0;
  // Seed mode: the router mapping the last run left in place, and earlier
  // mappings of this desktop's the router may still hold; what the data
  // root's record holds (seed/mapping_record.h), read once it is known.
  std::optional<RouterMapping> router_mapping;
  std::vector<RouterMapping> earlier_router_mappings;
  bool router_record_loaded = false;
  // The router's last answer about router_mapping, for the reachability
  // claim (kept a few seconds), and whether it ever confirmed the mapping.
  std::optional<RouterLook> router_look;
  bool router_mapping_confirmed = false;
  // Why a run should map the port again now (the router lost the mapping,
  // this machine's address changed): taken by the supervisor's next tick.
  std::optional<std::string> seed_remap_reason;
  // The change the last such run was for: each change starts one run.
  std::string seed_remap_done_for;
  // Set by switching seed mode off while a run is in progress: that run
  // ends at once (the run holds its own share).
  std::shared_ptr<std::atomic<bool>> seed_run_called_off;
  // A node restart onto the other configuration (seed mode changed) is
  // pending or under way.
  bool node_restart_pending = false;
  // The Tor start (the page's "bootstrapping" is its starting phase).
  TorPhase tor_phase = TorPhase::stopped;
  // When the supervisor starts the node again, on the real steady clock (the
  // page counts down to it): set when it decides a restart, kept through a
  // failed one as the next attempt's time, cleared once a start settles it.
  std::optional<Instant> restart_due_at;
  // The number of the attempt restart_due_at leads to: after a failed one the
  // countdown is to the next.
  std::uint32_t restart_due_attempt = 0;
  // Why the last start failed, while no start has brought a node since (a
  // cancelled start changes nothing), and how many starts in a row failed
  // so.
  std::optional<std::string> start_failure;
  std::uint32_t start_failure_repeats = 0;
  // The supervisor found the RPC port held by something that is no node
  // (said once in the log until that changes).
  bool rpc_port_held_by_other = false;
  // The desktop stopped its node for a newer release, or its node left for
  // one (exit 75), since the last start that brought a node: the update
  // screen says the node was stopped rather than not started.
  bool node_stopped_for_update = false;
  // The program is ending (the tray's exit, the exit request): no window is
  // shown again and no node started from here on.
  bool exiting = false;
  // A tray icon offers the tray's menu; false: the window's own menu does.
  bool tray_icon_shown = false;
  // The port the running hidden service forwards to on 127.0.0.1 (0: none).
  std::uint16_t tor_hidden_service_port = 0;
  // The running Tor's control port, where it is asked whether it answers
  // (0: none).
  std::uint16_t tor_control_port = 0;
  // Counts Tor stops and resets; a restart waiting out its back-off that
  // sees it change was overtaken by one.
  std::uint64_t tor_stop_generation = 0;
};

class DesktopRuntime;

// The held lock; move-only. Releasing it while unwinding poisons the runtime.
class RuntimeLock {
 public:
  RuntimeLock(RuntimeLock&& other) noexcept = default;
  RuntimeLock& operator=(RuntimeLock&&) = delete;
  RuntimeLock(const RuntimeLock&) = delete;
  ~RuntimeLock();

  DesktopRuntimeState& operator*() const { return *state_; }
  DesktopRuntimeState* operator->() const { return state_; }

  // Waits on the runtime's condition (released meanwhile) until pred holds
  // or the deadline passes; answers pred().
  template <class Pred>
  bool wait_until(Instant deadline, Pred pred);

 private:
  friend class DesktopRuntime;
  RuntimeLock(DesktopRuntime& runtime, std::unique_lock<std::mutex> lock);
  DesktopRuntime* runtime_;
  DesktopRuntimeState* state_;
  std::unique_lock<std::mutex> lock_;
  int entry_exceptions_;
};

class DesktopRuntime {
 public:
  DesktopRuntime() = default;
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  // Blocks until held; panics with kRuntimePoisonedText when poisoned.
  RuntimeLock lock();
  // For the exit paths only: holds the lock whether or not it is poisoned.
  RuntimeLock lock_ignoring_poison();
  bool poisoned() const { return poisoned_.load(); }
  // Wakes every RuntimeLock::wait_until; call after changing what they wait for.
  void notify_all() { changed_.notify_all(); }

 private:
  friend class RuntimeLock;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> poisoned_{false};
  DesktopRuntimeState state_;
};

template <class Pred>
bool RuntimeLock::wait_until(Instant deadline, Pred pred) {
  return runtime_->changed_.wait_until(lock_, deadline, pred);
}

}  // namespace qeln::desktop
