#include "tor/tor_service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "ledger/files.h"
#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "net/outside_text.h"
#include "node/seed_node_config.h"
#include "state/data_paths.h"
#include "tor/tor_manager.h"
#include "tor/tor_settings.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCancelledText = "Tor start cancelled: Tor was stopped or reset meanwhile";
// How often a start waiting for a cancelled one to wind down looks again
// (it is woken when that one ends; this only bounds a missed wake-up).
constexpr auto kWindDownPoll = 1s;

struct TorStarted {
  TorState state;
  TorControl control;
  pid_t pid = -1;
  std::uint16_t hidden_service_port = 0;
};

// A Tor that ends by itself while it is wanted is started again after a
// back-off, the same as the supervisor's for the node: 2 s, doubled (up to
// 300 s) while Tor keeps ending within 300 s of its previous restart.
constexpr std::chrono::seconds kFirstTorRestartBackoff{2};
constexpr std::chrono::seconds kTorRestartBackoffCap{300};
constexpr std::chrono::seconds kTorRestartDoublingWindow{300};

struct TorRestarts {
  std::optional<Instant> last_restart_at;
  std::chrono::seconds backoff{0};
};

std::chrono::seconds next_tor_backoff(const TorRestarts& restarts, Instant now) {
  if (!restarts.last_restart_at || now - *restarts.last_restart_at >= kTorRestartDoublingWindow) {
    return kFirstTorRestartBackoff;
  }
  return std::min(restarts.backoff * 2, kTorRestartBackoffCap);
}

bool holds_tor(const DesktopRuntimeState& state, pid_t pid) { return state.tor_child && state.tor_child->pid() == pid; }

void move_tor(DesktopRuntimeState& state, TorEvent event) {
  if (auto next = next_tor_phase(state.tor_phase, event)) state.tor_phase = *next;
}

// A ready Tor that has ended by itself is forgotten and no longer ready.
void forget_ended_tor(DesktopRuntimeState& state) {
  if (state.tor_phase != TorPhase::ready || !state.tor_child) return;
  auto status = state.tor_child->try_wait();
  if (status && !*status) return;
  append_log_line(state, fmt::format("Tor: process ended | status={}",
                                     status ? exit_status_text(**status) : status.error()));
  state.tor_child.reset();
  state.tor_control_port = 0;
  if (state.tor_state) state.tor_state->bootstrapped = false;
  move_tor(state, TorEvent::ended);
}

// Takes the Tor process out for a stop or a reset and moves the phase.
std::optional<ChildProcess> take_tor(DesktopRuntimeState& state, TorEvent event) {
  std::optional<ChildProcess> tor = std::move(state.tor_child);
  state.tor_child.reset();
  state.tor_control_port = 0;
  ++state.tor_stop_generation;
  move_tor(state, event);
  if (state.tor_state) state.tor_state->bootstrapped = false;
  if (tor) append_log_line(state, "Tor: stopping");
  return tor;
}

bool still_starting(const DesktopRuntimeState& state) { return state.tor_phase == TorPhase::starting; }

// Restarts the node child the desktop started with SOCKS port `given`, so
// it is handed Tor's port now; nothing when that child is gone meanwhile.
void restart_node_for_socks_port(const AppHandle& app, std::uint16_t given) {
  std::optional<ChildProcess> child;
  std::uint64_t generation = 0;
  {
    RuntimeLock state = app.runtime->lock();
    if (!state->node_child || !state->node_wanted || state->start_in_progress ||
        state->node_child_socks_port != given) {
      return;
    }
    child = begin_stop_managed_node(*state);
    generation = state->stop_generation;
    app.runtime->notify_all();
  }
  finish_node_restart(app, std::move(child), generation, "Tor: node restart", "Tor: node restart failed");
}

// A start that failed after its spawn ends its Tor (unless a stop took it).
void end_started_tor(const AppHandle& app, pid_t pid) {
  std::optional<ChildProcess> ours;
  {
    RuntimeLock state = app.runtime->lock();
    if (holds_tor(*state, pid)) {
      ours = std::move(state->tor_child);
      state->tor_child.reset();
    }
  }
  end_tor_process(std::move(ours));
}

// One Tor start, while the phase is starting: the Tor process is held in
// tor_child from its spawn on, so a stop or reset can reach it.
Result<TorStarted> setup_tor_hidden_service(const AppHandle& app) {
  std::filesystem::path data_root;
  std::optional<std::filesystem::path> config;
  std::uint16_t kept_socks_port = 0;
  const LoadedTorSettings loaded = load_tor_settings(*app.paths);
  {
    RuntimeLock state = app.runtime->lock();
    kept_socks_port = state->tor_socks_port;
    if (!state->data_root) {
      if (auto root = resolve_data_root(app, *state)) state->data_root = *root;
    }
    if (!state->data_root) return std::unexpected(std::string("could not resolve desktop data directory"));
    data_root = *state->data_root;
    config = state->config_path;
    if (!config) {
      if (auto found = resolve_testnet_config(app, *state)) config = *found;
    }
    if (loaded.problem) append_log_line(*state, fmt::format("Tor: settings not used: {}", *loaded.problem));
  }
  const TorSettings& settings = loaded.settings;
  const std::uint16_t port = config ? p2p_port_from_config(*config) : kDefaultP2pPort;
  const TorPaths paths = tor_paths(data_root);
  if (auto made = ensure_private_folder(paths.data); !made) return std::unexpected(made.error());

  auto program = ensure_tor_installed(paths, settings);
  if (!program) return std::unexpected(program.error());
  // The SOCKS port of an earlier start, which a running node was handed,
  // while it is free; else Tor picks one.
  std::uint16_t socks_port = 0;
  if (kept_socks_port != 0) {
    if (loopback_port_free(kept_socks_port)) {
      socks_port = kept_socks_port;
    } else {
      RuntimeLock state = app.runtime->lock();
      append_log_line(*state, fmt::format("Tor: SOCKS port {} is taken; Tor picks another", kept_socks_port));
    }
  }
  auto torrc = torrc_text(paths, port, ::getpid(), socks_port);
  if (!torrc) return std::unexpected(torrc.error());
  if (auto saved = write_file_atomic(paths.torrc, *torrc, FileMode::secret); !saved) {
    return std::unexpected(saved.error().message);
  }
  if (auto saved = write_file_atomic(paths.torrc_defaults, "", FileMode::secret); !saved) {
    return std::unexpected(saved.error().message);
  }
  // A file left by an earlier Tor would point at its port and cookie.
  std::error_code ec;
  std::filesystem::remove(paths.control_port_file, ec);
  std::filesystem::remove(paths.cookie, ec);

  {
    RuntimeLock state = app.runtime->lock();
    if (!still_starting(*state)) return std::unexpected(std::string(kCancelledText));
  }
  auto child = start_tor(*program, paths);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  bool held = false;
  {
    RuntimeLock state = app.runtime->lock();
    if (still_starting(*state)) {
      append_log_line(*state, fmt::format("Tor: started | program={} pid={} hidden_service_port={}",
                                          program->path.string(), pid, port));
      state->tor_child = std::move(*child);
      held = true;
    }
  }
  if (!held) {
    // Stopped while the process was being created: the stop wins.
    (void)child->kill();
    (void)child->wait();
    return std::unexpected(std::string(kCancelledText));
  }

  auto still_going = [&]() -> Status {
    RuntimeLock state = app.runtime->lock();
    if (!still_starting(*state) || !holds_tor(*state, pid)) return std::unexpected(std::string(kCancelledText));
    auto status = state->tor_child->try_wait();
    if (status && *status) return std::unexpected(fmt::format("Tor exited during start-up ({})", exit_status_text(**status)));
    return {};
  };
  auto control = wait_for_bootstrap(paths, settings.bootstrap_timeout, still_going);
  if (!control) {
    end_started_tor(app, pid);
    return std::unexpected(control.error());
  }
  auto onion = read_onion_hostname(paths.hidden_service);
  if (!onion) {
    end_started_tor(app, pid);
    return std::unexpected(onion.error());
  }
  TorState ready{std::move(*onion), std::nullopt, true};
  return TorStarted{std::move(ready), std::move(*control), pid, port};
}

enum class TorRun { ended, restart };

// Still wanted: waits out the back-off (the lock released meanwhile) and
// answers restart unless a stop, a reset, another start or seed mode
// switched off came first.
TorRun back_off_then_restart(RuntimeLock& state, TorRestarts& restarts, std::string_view why) {
  const Instant now = Clock::now();
  restarts.backoff = next_tor_backoff(restarts, now);
  append_log_line(*state, fmt::format("Tor: {}; starting it again in {}s", why, restarts.backoff.count()));
  const std::uint64_t stops = state->tor_stop_generation;
  const TorPhase settled = state->tor_phase;
  auto overtaken = [&] {
    return state->tor_stop_generation != stops || state->tor_phase != settled || !state->seed_node_mode;
  };
  state.wait_until(now + restarts.backoff, overtaken);
  if (overtaken()) return TorRun::ended;
  restarts.last_restart_at = Clock::now();
  return TorRun::restart;
}

// One start and, when it succeeds, the watch over that Tor until it ends.
// Answers restart when Tor ended by itself (or, starting again, failed),
// seed mode is still on and its back-off has passed with no stop, reset or
// other start meanwhile.
TorRun run_tor(const AppHandle& app, TorRestarts& restarts, bool restarting) {
  {
    RuntimeLock state = app.runtime->lock();
    // A start that was stopped or reset winds down first; this one follows.
    while (state->tor_phase == TorPhase::stopping) {
      state.wait_until(Clock::now() + kWindDownPoll, [&] { return state->tor_phase != TorPhase::stopping; });
    }
    forget_ended_tor(*state);
    // Nothing to do while a start is under way or Tor runs.
    if (!next_tor_phase(state->tor_phase, TorEvent::start)) return TorRun::ended;
    // Seed mode switched off (before this thread got here, or while Tor was
    // asked for a reset): no Tor may run after that.
    if (!state->seed_node_mode) {
      append_log_line(*state, "Tor: not started: seed node mode is off");
      return TorRun::ended;
    }
    move_tor(*state, TorEvent::start);
    append_log_line(*state, restarting ? "Tor: starting the Hidden Service again"
                                       : "Tor: CGNAT detected, setting up Hidden Service automatically");
  }
  auto started = setup_tor_hidden_service(app);
  {
    RuntimeLock state = app.runtime->lock();
    // Whatever this start's end, a start waiting for it looks again once the
    // lock is released.
    app.runtime->notify_all();
    if (!still_starting(*state)) {
      // Stopped or reset meanwhile: the stop took this start's Tor (and
      // killed it); the outcome is dropped.
      append_log_line(*state, kCancelledText);
      move_tor(*state, TorEvent::wound_down);
      return TorRun::ended;
    }
    if (!started) {
      append_log_line(*state, fmt::format("Tor: setup failed: {}", started.error()));
      state->tor_state = TorState{std::nullopt, started.error(), false};
      move_tor(*state, TorEvent::failed);
      // A Tor that ended by itself is tried again until it comes back.
      if (restarting && state->seed_node_mode) return back_off_then_restart(state, restarts, "start failed");
      return TorRun::ended;
    }
    append_log_line(*state, fmt::format("Tor: ready | onion_address={} bootstrapped={}",
                                        debug_text(started->state.onion_address), started->state.bootstrapped));
    state->tor_state = started->state;
    state->tor_socks_port = started->control.socks_port;
    state->tor_hidden_service_port = started->hidden_service_port;
    state->tor_control_port = started->control.control_port;
    move_tor(*state, TorEvent::succeeded);
    // A node child handed the SOCKS port of an earlier Tor would send its
    // .onion requests to a closed port (or another program's).
    const std::uint16_t given = state->node_child ? state->node_child_socks_port : 0;
    if (given != 0 && given != state->tor_socks_port && state->node_wanted) {
      append_log_line(*state, fmt::format("Tor: SOCKS port is now {} (the node was given {}); restarting the node",
                                          state->tor_socks_port, given));
      spawn_worker_thread([app, given] { restart_node_for_socks_port(app, given); });
    }
  }
  // Tor runs: this thread keeps the owning control connection open (Tor
  // ends when it closes, so also when the desktop dies) and notes when Tor
  // ends by itself.
  started->control.connection.wait_until_closed();
  RuntimeLock state = app.runtime->lock();
  if (state->tor_phase != TorPhase::ready || !holds_tor(*state, started->pid)) return TorRun::ended;
  std::optional<ChildProcess> ended = std::move(state->tor_child);
  state->tor_child.reset();
  state->tor_control_port = 0;
  (void)ended->kill();
  auto status = ended->wait();
  append_log_line(*state, fmt::format("Tor: process ended | status={}",
                                      status ? exit_status_text(*status) : status.error()));
  if (state->tor_state) state->tor_state->bootstrapped = false;
  move_tor(*state, TorEvent::ended);
  app.runtime->notify_all();
  if (!state->seed_node_mode) return TorRun::ended;
  // Still wanted: the hidden service (and the node's .onion requests, on
  // the SOCKS port Tor is asked to keep) come back after the back-off.
  return back_off_then_restart(state, restarts, "ended by itself");
}

void tor_thread(const AppHandle& app) {
  TorRestarts restarts;
  bool restarting = false;
  while (run_tor(app, restarts, restarting) == TorRun::restart) restarting = true;
}

}  // namespace

void spawn_tor_thread(const AppHandle& app) {
  spawn_worker_thread([app] { tor_thread(app); });
}

std::optional<TorPhase> next_tor_phase(TorPhase from, TorEvent event) {
  using E = TorEvent;
  using P = TorPhase;
  struct Move {
    E event;
    P from;
    P to;
  };
  static constexpr Move kMoves[] = {
      {E::start, P::stopped, P::starting},      {E::start, P::failed, P::starting},
      {E::succeeded, P::starting, P::ready},    {E::failed, P::starting, P::failed},
      {E::wound_down, P::stopping, P::stopped}, {E::ended, P::ready, P::stopped},
      {E::stop, P::starting, P::stopping},      {E::stop, P::ready, P::stopped},
      {E::reset, P::starting, P::stopping},     {E::reset, P::ready, P::stopped},
      {E::reset, P::failed, P::stopped},
  };
  for (const Move& move : kMoves) {
    if (move.event == event && move.from == from) return move.to;
  }
  // A stop or a reset applies in every phase; where it moves nothing the
  // phase stays.
  if (event == E::stop || event == E::reset) return from;
  return std::nullopt;
}

std::optional<ChildProcess> begin_stop_tor(DesktopRuntimeState& state) { return take_tor(state, TorEvent::stop); }

void end_tor_process(std::optional<ChildProcess> tor) {
  if (!tor) return;
  (void)tor->kill();
  (void)tor->wait();
}

void stop_tor(DesktopRuntime& runtime) {
  std::optional<ChildProcess> tor;
  {
    RuntimeLock state = runtime.lock();
    tor = begin_stop_tor(*state);
    runtime.notify_all();
  }
  end_tor_process(std::move(tor));
}

void reset_tor_identity(const AppHandle& app) {
  std::optional<ChildProcess> tor;
  std::optional<std::filesystem::path> hidden_service;
  {
    RuntimeLock state = app.runtime->lock();
    tor = take_tor(*state, TorEvent::reset);
    if (state->data_root) hidden_service = tor_paths(*state->data_root).hidden_service;
    state->tor_state.reset();
    append_log_line(*state, "Tor: onion identity reset requested by user");
    app.runtime->notify_all();
  }
  end_tor_process(std::move(tor));
  if (hidden_service) {
    std::error_code ec;
    std::filesystem::remove_all(*hidden_service, ec);
  }
  spawn_tor_thread(app);
}

}  // namespace qeln::desktop
