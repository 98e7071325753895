#include "supervisor/supervisor.h"

#include <algorithm>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "logs/desktop_log.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "node/resources.h"
#include "node/update_gate.h"
#include "runtime/panic_hook.h"

namespace qeln::desktop {
namespace {

using std::chrono::seconds;

bool seed_setup_due(const DesktopRuntimeState& state, Instant now) {
  if (!state.seed_node_mode || state.seed_setup_running) return false;
  return !state.last_seed_setup_at ||
         std::chrono::duration_cast<seconds>(now - *state.last_seed_setup_at) >= kSeedSetupRerunPeriod;
}

bool supervising(const DesktopRuntimeState& state) { return state.node_wanted && !state.stop_requested; }

bool start_under_way(const DesktopRuntimeState& state) {
  return state.start_in_progress || state.starts_under_way > 0;
}

// The address and query of a URL dropped: what tells two pages apart.
std::string_view page_of(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// Something that is no node answering holds the RPC port: no node can be
// started there, so none is tried and no restart is counted until the port
// is free. `cause` is what keeps the node from starting, for the page too.
void note_port_held_by_other(DesktopRuntime& runtime, const std::string& cause) {
  RuntimeLock state = runtime.lock();
  if (!supervising(*state) || start_under_way(*state)) return;
  state->restart_due_at.reset();
  state->last_error = cause;
  if (state->start_failure != cause) {
    state->start_failure = cause;
    state->start_failure_repeats = 1;
  }
  if (state->rpc_port_held_by_other) return;
  state->rpc_port_held_by_other = true;
  append_log_line(*state, fmt::format("supervisor: {}; the node is started once the port is free", cause));
}

// The port that was held is free (lock held): what kept the node from
// starting is gone.
void note_port_free(DesktopRuntimeState& state, const std::string& addr) {
  if (!state.rpc_port_held_by_other) return;
  state.rpc_port_held_by_other = false;
  state.start_failure.reset();
  state.start_failure_repeats = 0;
  state.last_error.reset();
  append_log_line(state, fmt::format("supervisor: the RPC port {} is free; the node is started", addr));
}

// The node left for a newer release (lock released): the update state is
// fetched afresh (the exit dropped its cache) and the window shows the page.
void after_update_exit(const AppHandle& app) {
  refresh_update_status(app);
  {
    RuntimeLock state = app.runtime->lock();
    if (auto url = required_update_url(*state)) {
      append_log_line(*state, fmt::format("supervisor: update required, node not restarted | download={}", *url));
    } else {
      append_log_line(*state,
                      "supervisor: the update check announces no newer release; the node is not restarted until a "
                      "start is asked for");
    }
  }
  show_desktop_page(app);
}

enum class NodeCheck { idle, node_gone, update_exit };

// Steps 3 and 4 of a cycle, under the lock.
NodeCheck check_node_child(DesktopRuntimeState& state, DesktopRuntime& runtime) {
  if (!supervising(state)) return NodeCheck::idle;
  // A start owns the node from its first step (the update check, before any
  // child exists) until it answers: a tick between would count a slow start
  // as a crash, or report a dying child with less than the start does.
  if (start_under_way(state)) return NodeCheck::idle;
  if (!state.node_child) return NodeCheck::node_gone;
  auto status = state.node_child->try_wait();
  if (!status) {
    append_log_line(state, fmt::format("supervisor: child state check failed: {}", status.error()));
    return NodeCheck::idle;
  }
  if (!*status) return NodeCheck::idle;
  const ExitStatus exit = **status;
  const std::string message = fmt::format("node process exited unexpectedly: {}", exit_status_text(exit));
  forget_exited_node_child(state, exit);
  state.last_crash_error = message;
  append_log_line(state, fmt::format("supervisor: {}", message));
  if (!is_update_exit(exit)) {
    state.last_error = message;
    return NodeCheck::node_gone;
  }
  // An expected end: the error fields say why, not that it was unexpected.
  state.last_error = std::string(kNodeLeftForUpdateText);
  // The same program would refuse again at start: no restart.
  withdraw_node_wish(state);
  runtime.notify_all();
  append_log_line(state, "supervisor: the node stopped for a newer release; not restarting it");
  return NodeCheck::update_exit;
}

}  // namespace

void show_desktop_page(const AppHandle& app, std::string_view query) {
  std::optional<std::string> home_url;
  {
    RuntimeLock state = app.runtime->lock();
    home_url = state->home_url;
  }
  const WindowPort& window = *app.window;
  if (!home_url || !window.navigate_from) return;
  const std::string home(page_of(*home_url));
  std::string target = query.empty() ? *home_url : fmt::format("{}?{}", home, query);
  window.navigate_from([home, target = std::move(target)](const std::string& current) -> std::optional<std::string> {
    if (!current.empty() && page_of(current) == home) return std::nullopt;
    return target;
  });
}

SupervisorClock real_supervisor_clock() {
  return SupervisorClock{[] { return Clock::now(); }, [](seconds d) { std::this_thread::sleep_for(d); }};
}

seconds next_restart_backoff(const DesktopRuntimeState& state, Instant now) {
  if (!state.last_restart_at || std::chrono::duration_cast<seconds>(now - *state.last_restart_at) >=
                                    kRestartDoublingWindow) {
    return kFirstRestartBackoff;
  }
  return std::min(seconds(state.restart_backoff_seconds * 2), kRestartBackoffCap);
}

void supervise_once(const AppHandle& app, const SupervisorOptions& options) {
  DesktopRuntime& runtime = *app.runtime;
  const SupervisorClock& clock = options.clock;
  clock.sleep(kSupervisorTick);

  bool rerun_seed_setup = false;
  {
    RuntimeLock state = runtime.lock();
    rerun_seed_setup = seed_setup_due(*state, clock.now());
  }
  // Also at once when the router lost the mapping or the address changed.
  if (rerun_seed_setup || seed_mapping_needs_run(app)) options.spawn_seed_setup(app);

  NodeCheck check = NodeCheck::idle;
  std::string addr;
  {
    RuntimeLock state = runtime.lock();
    check = check_node_child(*state, runtime);
    if (check == NodeCheck::node_gone) addr = rpc_address_or_default(*state);
  }
  if (check == NodeCheck::update_exit) after_update_exit(app);
  if (check != NodeCheck::node_gone) return;
  const ProbeOutcome probe = probe_node_rpc(addr);
  if (probe == ProbeOutcome::other) return note_port_held_by_other(runtime, port_held_text(addr));
  if (probe == ProbeOutcome::silent) return note_port_held_by_other(runtime, port_silent_text(addr));
  if (probe == ProbeOutcome::node) {  // an attached node answers
    RuntimeLock state = runtime.lock();
    state->rpc_port_held_by_other = false;
    return;
  }

  seconds backoff{};
  {
    RuntimeLock state = runtime.lock();
    // A start (or a stop) came while the probe ran: nothing to decide.
    if (!supervising(*state) || start_under_way(*state)) return;
    note_port_free(*state, addr);
    backoff = next_restart_backoff(*state, clock.now());
    state->restart_backoff_seconds = static_cast<std::uint64_t>(backoff.count());
    ++state->restart_count;
    state->last_restart_at = clock.now();
    state->restart_due_at = Clock::now() + backoff;
    state->restart_due_attempt = state->restart_count;
    append_log_line(*state, fmt::format("supervisor: restart attempt #{} in {}s", state->restart_count,
                                        backoff.count()));
  }
  // The dashboard can only say that its node is offline; the desktop page
  // says when the node is started again.
  show_desktop_page(app, kNodeStatusView);
  clock.sleep(backoff);

  std::uint64_t seen_stops = 0;
  {
    RuntimeLock state = runtime.lock();
    if (!supervising(*state)) {
      state->last_restart_at = clock.now();  // abandoned; it stays counted
      state->restart_due_at.reset();
      return;
    }
    seen_stops = state->stop_generation;
  }
  // A stop from here on cancels this start (the start checks seen_stops).
  auto started = restart_node_unless_stopped(app, seen_stops);
  RuntimeLock state = runtime.lock();
  state->last_restart_at = clock.now();
  state->restart_due_at.reset();
  if (!started && started.error() != kStartCancelledText) {
    state->last_error = started.error();
    append_log_line(*state, fmt::format("supervisor: restart failed: {}", started.error()));
    // The next cycle decides the next attempt; until then the page counts
    // down to when that will be.
    const seconds next = next_restart_backoff(*state, clock.now() + kSupervisorTick);
    state->restart_due_at = Clock::now() + kSupervisorTick + next;
    state->restart_due_attempt = state->restart_count + 1;
  }
}

void supervise_node(const AppHandle& app, const SupervisorOptions& options) {
  for (;;) supervise_once(app, options);
}

void supervisor_thread(AppHandle app) {
  try {
    supervise_node(app, SupervisorOptions{});
  } catch (...) {
    report_exception(std::current_exception());
  }
}

}  // namespace qeln::desktop
