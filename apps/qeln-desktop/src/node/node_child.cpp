#include "node/node_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "node/child_output.h"
#include "node/build_info.h"
#include "node/probe.h"
#include "node/resources.h"
#include "node/seed_node_config.h"
#include "node/update_gate.h"
#include "runtime/log.h"
#include "ledger/descriptor.h"
#include "ledger/text.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessWait = 45s;
constexpr auto kPollInterval = 500ms;
// Past a stop's grace, the time its kill and wait may still take.
constexpr auto kStopSettleMargin = 5s;
constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kTailLines = 5;
// How long an ended child's last output may take to reach its files.
constexpr auto kOutputDrainWait = 1s;

std::uint64_t bytes_in_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The last lines a child wrote into path since offset, escaped and joined.
std::string tail_since(const std::filesystem::path& path, std::uint64_t offset) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  const std::uint64_t size = bytes_in_file(path);
  if (size <= offset) return {};
  const std::uint64_t start = std::max<std::uint64_t>(offset, size > kTailBytes ? size - kTailBytes : 0);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  const ssize_t n = ::pread(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(start));
  if (n <= 0) return {};
  bytes.resize(static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line = trim_whitespace(std::string_view(bytes).substr(begin, end - begin));
    if (!line.empty()) lines.push_back(escape_for_display(line));
    begin = end + 1;
  }
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

// The marker line that starts a child's output in its file; an error when
// the file cannot be written. Only a regular file is written: opening a
// FIFO for writing would wait for a reader for good, and a device is no log.
Status open_child_log(const std::filesystem::path& path, std::string_view marker) {
  const Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file) {
    // A FIFO without a reader: ENXIO, whose text names no file.
    if (errno == ENXIO) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
  (void)append_rotating_log_line(path, "desktop", marker);
  return {};
}

// How one look at the node, or one wait for it, ended.
struct Outcome {
  enum class Kind {
    attached,    // a node answered before anything was started
    ready,       // the node of another start (or the recorded child) answered
    started,     // this start's child answered
    refused,     // the update gate refused the node: `refusal`
    busy,        // nothing answered in time, or something else holds the port
    cancelled,   // a stop came meanwhile
    exited,      // this start's child ended before it answered: `text`
    failed,      // a step before the spawn failed: `text`
    look_again,  // the start waited for ended without a node
  };
  Kind kind;
  std::string text;
  std::optional<BootstrapResult> refusal;

  static Outcome of(Kind kind) { return Outcome{kind, {}, std::nullopt}; }
  static Outcome with_text(Kind kind, std::string text) { return Outcome{kind, std::move(text), std::nullopt}; }
};
using Kind = Outcome::Kind;

// What a spawn needs, prepared before it: the child's program, arguments,
// environment and the pipes of its output (to its log files), and where its
// output begins.
struct ChildLaunch {
  SpawnSpec spec;
  std::filesystem::path binary;
  std::filesystem::path config;       // the node configuration found
  std::filesystem::path node_config;  // what the child gets: config, or the seed-mode copy
  std::filesystem::path data_root;
  std::filesystem::path out_log;
  std::filesystem::path err_log;
  std::uint64_t out_offset = 0;
  std::uint64_t err_offset = 0;
  RpcBind bind;
  std::optional<ChildOutput> output;
};

// One call of start_or_attach_node. It runs in this order: ask for a node;
// the update gate; attach to a node that answers; a child recorded by an
// earlier start; take the start (or wait for the one under way); resolve
// the paths; the data root and the initial chain; the child's log files; the
// bind address; spawn; record the child and wait until it answers. The start
// flag is cleared on every way out once taken.
class NodeStart {
 public:
  NodeStart(const AppHandle& app, std::optional<std::uint64_t> only_if_generation)
      : app_(app), runtime_(*app.runtime), only_if_generation_(only_if_generation) {}

  Result<BootstrapResult> run();

 private:
  BootstrapResult result(std::string_view message, bool started_by_app) const {
    return BootstrapResult{true, std::string(message), rpc_url_, dashboard_url_, started_by_app, false, std::nullopt};
  }
  Result<BootstrapResult> reply(Outcome outcome) const;
  bool stopped_since_entry(const DesktopRuntimeState& state) const { return state.stop_generation != generation_; }
  void mark_ready(DesktopRuntimeState& state) const {
    state.last_error.reset();
    state.rpc_port_held_by_other = false;
    state.node_stopped_for_update = false;
    if (!state.node_ready_at) state.node_ready_at = Clock::now();
  }
  // Stores and logs the busy text, with `detail` after it when given.
  static Outcome busy(DesktopRuntimeState& state, std::string_view detail);
  Outcome busy(std::string_view detail) const;
  // Something that is no answering node holds the RPC port: `cause` is
  // stored, logged and the start's error; the supervisor starts the node
  // once the port is free.
  static Outcome port_held(DesktopRuntimeState& state, std::string cause);
  Outcome port_held(std::string cause) const;

  bool ask_for_node(const NodeConfigFacts& config);
  std::optional<BootstrapResult> update_gate();
  Outcome look();
  enum class RecordedChild { none, running, gone, update_exit, cancelled };
  RecordedChild check_recorded_child();
  bool take_start();
  Outcome wait_for_other_start();
  Outcome spawn_and_wait();
  Result<ChildLaunch> prepare_launch();
  Outcome wait_for_own_child(pid_t pid, const ChildLaunch& launch);

  const AppHandle& app_;
  DesktopRuntime& runtime_;
  std::string addr_;
  std::string rpc_url_;
  std::string dashboard_url_;
  std::optional<std::uint64_t> only_if_generation_;
  std::uint64_t generation_ = 0;
  // Where the node is told to serve; addr_ is the same address.
  RpcBind bind_;
};

// Takes back a start's mark on the runtime (`release`, under its lock) when
// the start ends, also when it unwinds; a poisoned runtime is left as it is.
template <typename Release>
class StartMark {
 public:
  StartMark(DesktopRuntime& runtime, Release release) : runtime_(runtime), release_(std::move(release)) {}
  StartMark(const StartMark&) = delete;
  StartMark& operator=(const StartMark&) = delete;
  ~StartMark() {
    if (runtime_.poisoned()) return;
    RuntimeLock state = runtime_.lock_ignoring_poison();
    release_(*state);
  }

 private:
  DesktopRuntime& runtime_;
  Release release_;
};

// The node configuration the start will hand the node, read without the lock.
NodeConfigFacts config_facts(const AppPaths& paths) {
  auto config = find_testnet_config(paths);
  return config ? read_node_config_facts(*config) : NodeConfigFacts{};
}

// The recorded child is still running: a node that answers is the desktop's own.
bool own_child_runs(DesktopRuntimeState& state) {
  if (!state.node_child) return false;
  auto status = state.node_child->try_wait();
  return status && !*status;
}

// The recorded child has ended (its status stays readable for the next look).
bool recorded_child_ended(DesktopRuntimeState& state) {
  if (!state.node_child) return false;
  auto status = state.node_child->try_wait();
  return status && *status;
}

Result<BootstrapResult> NodeStart::reply(Outcome outcome) const {
  switch (outcome.kind) {
    case Kind::attached:
      return result("Connected to running QELN node.", false);
    case Kind::ready:
      return result("QELN node is ready.", true);
    case Kind::started:
      return result("QELN node started.", true);
    case Kind::refused:
      return std::move(*outcome.refusal);
    case Kind::busy:
    case Kind::look_again:
      return std::unexpected(std::string(kNodeBusyText));
    case Kind::cancelled:
      return std::unexpected(std::string(kStartCancelledText));
    case Kind::exited:
    case Kind::failed:
      return std::unexpected(std::move(outcome.text));
  }
  return std::unexpected(std::string(kNodeBusyText));
}

Outcome NodeStart::busy(DesktopRuntimeState& state, std::string_view detail) {
  state.last_error = std::string(kNodeBusyText);
  append_log_line(state, detail.empty() ? std::string(kNodeBusyText) : fmt::format("{} {}", kNodeBusyText, detail));
  return Outcome::of(Kind::busy);
}

Outcome NodeStart::busy(std::string_view detail) const {
  RuntimeLock state = runtime_.lock();
  return busy(*state, detail);
}

Outcome NodeStart::port_held(DesktopRuntimeState& state, std::string cause) {
  state.last_error = cause;
  state.rpc_port_held_by_other = true;
  append_log_line(state, fmt::format("{}; the node is started once the port is free", cause));
  return Outcome::with_text(Kind::failed, std::move(cause));
}

Outcome NodeStart::port_held(std::string cause) const {
  RuntimeLock state = runtime_.lock();
  return port_held(*state, std::move(cause));
}

Result<BootstrapResult> NodeStart::run() {
  if (!ask_for_node(config_facts(*app_.paths))) return reply(Outcome::of(Kind::cancelled));
  // Counted out of starts_under_way when it ends (ask_for_node counted it in).
  const StartMark under_way(runtime_, [](DesktopRuntimeState& state) {
    if (state.starts_under_way > 0) --state.starts_under_way;
  });
  if (auto refused = update_gate()) return std::move(*refused);
  Outcome outcome = look();
  // The start this one waited for ended without a node: look once more.
  if (outcome.kind == Kind::look_again) outcome = look();
  if (outcome.kind == Kind::look_again) outcome = busy("");
  return reply(std::move(outcome));
}

// Asks for a node (node_wanted, no stop), counts the start as under way,
// settles the RPC address (where the configuration has the node serve on
// loopback, the desktop probes and shows it there too) and forms the two
// URLs. The supervisor's restart gives up here when a stop came since it
// looked.
bool NodeStart::ask_for_node(const NodeConfigFacts& config) {
  RuntimeLock state = runtime_.lock();
  // A node still ending from a stop would answer (or hold the ports) for a
  // moment: the start looks once it is gone.
  state.wait_until(Clock::now() + kNodeStopGrace + kStopSettleMargin,
                   [&] { return state->node_stops_under_way == 0; });
  if (only_if_generation_ &&
      (state->stop_generation != *only_if_generation_ || state->stop_requested || !state->node_wanted)) {
    return false;
  }
  // The program is ending: its node is being stopped, not started.
  if (state->exiting) return false;
  state->node_wanted = true;
  state->stop_requested = false;
  state->childless_stop_logged = false;
  ++state->starts_under_way;
  generation_ = state->stop_generation;
  const std::string configured = rpc_address_or_default(*state);
  bind_ = rpc_bind_from_config(config, configured);
  if (bind_.address != configured) {
    state->rpc_addr = bind_.address;
    append_log_line(*state, fmt::format("node RPC address {} from the node config (was {})", bind_.address,
                                        configured));
  }
  addr_ = bind_.address;
  rpc_url_ = fmt::format("http://{}/api/status", addr_);
  dashboard_url_ = fmt::format("http://{}/", addr_);
  append_log_line(*state, fmt::format("bootstrap requested | rpc={} dashboard={}", rpc_url_, dashboard_url_));
  return true;
}

// With a newer release announced: no node is started, the own child is
// killed, and the wish for a node ends.
std::optional<BootstrapResult> NodeStart::update_gate() {
  refresh_update_status(app_);
  std::optional<ChildProcess> child;
  std::string url;
  {
    RuntimeLock state = runtime_.lock();
    auto required = required_update_url(*state);
    if (!required) return std::nullopt;
    url = *required;
    append_log_line(*state, fmt::format("update required, refusing to start node | download={}", url));
    child = std::move(state->node_child);
    state->node_child.reset();
    if (child) state->node_stopped_for_update = true;
    state->started_by_app = false;
    withdraw_node_wish(*state);
    runtime_.notify_all();
  }
  if (child) (void)kill_and_wait(*child);
  return BootstrapResult{false, std::string(kUpdateRequiredMessage), rpc_url_, dashboard_url_, false, true,
                         std::move(url)};
}

Outcome NodeStart::look() {
  // A node that answers already is used as it is.
  switch (probe_node_rpc(addr_)) {
    case ProbeOutcome::node: {
      RuntimeLock state = runtime_.lock();
      mark_ready(*state);
      // The desktop's own child answering (the start-up thread's, say) is no
      // outside node.
      if (own_child_runs(*state)) {
        state->started_by_app = true;
        return Outcome::of(Kind::ready);
      }
      state->started_by_app = false;
      append_log_line(*state, "external QELN node already reachable; reusing it");
      return Outcome::of(Kind::attached);
    }
    case ProbeOutcome::other:
      return port_held(port_held_text(addr_));
    case ProbeOutcome::silent: {
      // The desktop's own child, busy past the probe's time-outs, is waited
      // for like any child still starting; anything else holds the port.
      RuntimeLock state = runtime_.lock();
      if (!own_child_runs(*state)) return port_held(*state, port_silent_text(addr_));
      break;
    }
    case ProbeOutcome::no_listener:
      break;
  }

  // A child an earlier start recorded: still starting (wait for it), or
  // gone (forgotten; after an update exit the gate looks again).
  const RecordedChild recorded = check_recorded_child();
  if (recorded == RecordedChild::cancelled) return Outcome::of(Kind::cancelled);
  if (recorded == RecordedChild::update_exit) {
    if (auto refused = update_gate()) return Outcome{Kind::refused, {}, std::move(*refused)};
  }

  // One start at a time: this one spawns when it takes the flag, else it
  // waits for the node of the start that holds it.
  if (recorded != RecordedChild::running && take_start()) {
    const StartMark flag(runtime_, [this](DesktopRuntimeState& state) {
      state.start_in_progress = false;
      runtime_.notify_all();
    });
    return spawn_and_wait();
  }
  return wait_for_other_start();
}

NodeStart::RecordedChild NodeStart::check_recorded_child() {
  RuntimeLock state = runtime_.lock();
  if (stopped_since_entry(*state)) return RecordedChild::cancelled;
  if (!state->node_child) return RecordedChild::none;
  auto status = state->node_child->try_wait();
  if (!status) {
    append_log_line(*state, fmt::format("child state check failed: {}", status.error()));
    state->node_child.reset();
    state->started_by_app = false;
    return RecordedChild::gone;
  }
  if (*status) {
    append_log_line(*state, fmt::format("previous child exited before ready: {}", exit_status_text(**status)));
    const bool update_exit = is_update_exit(**status);
    forget_exited_node_child(*state, **status);
    return update_exit ? RecordedChild::update_exit : RecordedChild::gone;
  }
  append_log_line(*state, "node process already spawned by desktop app, waiting");
  return RecordedChild::running;
}

bool NodeStart::take_start() {
  RuntimeLock state = runtime_.lock();
  if (state->start_in_progress) return false;
  state->start_in_progress = true;
  return true;
}

// Waits for another start (or the recorded child) to answer.
Outcome NodeStart::wait_for_other_start() {
  const Instant begun = Clock::now();
  for (;;) {
    const ProbeOutcome probe = probe_node_rpc(addr_);
    if (probe == ProbeOutcome::node) {
      RuntimeLock state = runtime_.lock();
      mark_ready(*state);
      return Outcome::of(Kind::ready);
    }
    RuntimeLock state = runtime_.lock();
    if (stopped_since_entry(*state)) return Outcome::of(Kind::cancelled);
    if (!state->start_in_progress && !state->node_child) return Outcome::of(Kind::look_again);
    // The child waited for ended: the next look reports and replaces it (the
    // supervisor leaves a child alone while a start is under way).
    if (!state->start_in_progress && recorded_child_ended(*state)) {
      auto status = state->node_child->try_wait();
      state->last_crash_error = fmt::format("node process exited unexpectedly: {}", exit_status_text(**status));
      return Outcome::of(Kind::look_again);
    }
    if (Clock::now() - begun > kReadinessWait - 1s) {
      // The desktop's own node runs but does not answer in time: that, not a busy port.
      if (probe == ProbeOutcome::silent && own_child_runs(*state)) {
        std::string text = node_stalled_text(addr_);
        state->last_error = text;
        append_log_line(*state, text);
        return Outcome::with_text(Kind::failed, std::move(text));
      }
      return busy(*state, "");
    }
    state.wait_until(Clock::now() + kPollInterval, [&] {
      return stopped_since_entry(*state) || (!state->start_in_progress && !state->node_child);
    });
  }
}

// Everything before the spawn: the executable, the configuration and the
// data root resolved; the data root made; the initial chain (and in seed
// mode the configuration copy) prepared and the start-up diagnostics
// logged; the child's log files opened; the bind address chosen; the child's
// command line and environment.
Result<ChildLaunch> NodeStart::prepare_launch() {
  ChildLaunch launch;
  bool seed_mode = false;
  {
    RuntimeLock state = runtime_.lock();
    seed_mode = state->seed_node_mode;
    auto found_binary = resolve_node_binary(app_, *state);
    if (!found_binary) return std::unexpected(found_binary.error());
    auto found_config = resolve_testnet_config(app_, *state);
    if (!found_config) return std::unexpected(found_config.error());
    auto found_root = resolve_data_root(app_, *state);
    if (!found_root) return std::unexpected(found_root.error());
    launch.binary = *found_binary;
    launch.config = *found_config;
    launch.data_root = *found_root;
    state->node_binary = launch.binary;
    state->config_path = launch.config;
    state->data_root = launch.data_root;
  }
  const std::filesystem::path& data_root = launch.data_root;
  if (auto made = ensure_private_folder(data_root); !made) {
    return std::unexpected(fmt::format("desktop data dir olusturulamadi ({}): {}", data_root.string(), made.error()));
  }

  const NodeConfigFacts facts = read_node_config_facts(launch.config);
  auto chain = ensure_initial_chain(data_root, facts.data_dir);
  // Seed mode: the node gets the copy whose P2P listener is beyond loopback.
  launch.node_config = launch.config;
  std::optional<Result<std::filesystem::path>> seed_copy;
  if (seed_mode) {
    seed_copy = write_seed_node_config(launch.config, data_root);
    if (*seed_copy) launch.node_config = **seed_copy;
  }
  {
    RuntimeLock state = runtime_.lock();
    if (!chain) return std::unexpected(chain.error());
    append_log_line(*state, initial_chain_log_line(*chain));
    log_startup_diagnostics(*state);
    if (seed_copy && *seed_copy) {
      append_log_line(*state, fmt::format("seed node mode: the node listens for peers on 0.0.0.0:{} | config={}",
                                          p2p_port_from_config(launch.config), launch.node_config.string()));
    } else if (seed_copy) {
      append_log_line(*state, fmt::format("seed node mode: could not prepare the node's config copy ({}); the node "
                                          "listens for peers as its config says",
                                          seed_copy->error()));
    }
  }

  launch.out_log = node_stdout_path(data_root);
  launch.err_log = node_stderr_path(data_root);
  if (auto out = open_child_log(launch.out_log, "node stdout log attached"); !out) {
    return std::unexpected("stdout log dosyasi acilamadi: " + out.error());
  }
  if (auto err = open_child_log(launch.err_log, "node stderr/crash log attached"); !err) {
    return std::unexpected("stderr log dosyasi acilamadi: " + err.error());
  }
  // The child writes into pipes; the desktop keeps the files within the
  // logs' bound while it runs (node/child_output.h).
  auto output = ChildOutput::open(launch.out_log, launch.err_log);
  if (!output) return std::unexpected("node output pipes could not be made: " + output.error());
  launch.out_offset = bytes_in_file(launch.out_log);
  launch.err_offset = bytes_in_file(launch.err_log);

  const RpcBind& bind = bind_;
  SpawnSpec& spec = launch.spec;
  spec.program = launch.binary;
  spec.args = {"--config", launch.node_config.string(), "--serve", bind.address, "chain.json"};
  spec.working_dir = data_root;
  spec.env_changes = {{"QELN_LOG_DIR", data_root.string()},
                      {"QELN_DESKTOP_PARENT_PID", std::to_string(::getpid())},
                      {"QELN_TOR_SOCKS_ADDR", std::nullopt}};
  spec.stdout_fd = output->child_stdout();
  spec.stderr_fd = output->child_stderr();
  launch.output = std::move(*output);
  launch.bind = bind;
  return launch;
}

// Spawns the child, records it and waits until it answers.
Outcome NodeStart::spawn_and_wait() {
  auto launch = prepare_launch();
  if (!launch) return Outcome::with_text(Kind::failed, launch.error());
  std::uint16_t socks_port = 0;
  {
    RuntimeLock state = runtime_.lock();
    const RpcBind& bind = launch->bind;
    if (bind.refused_listen_addr) {
      append_log_line(*state, fmt::format("node config rpc.listen_addr {} is not a loopback address; ignored, the "
                                          "node serves on {}",
                                          *bind.refused_listen_addr, bind.address));
    }
    append_log_line(*state, fmt::format("starting bundled node | bin={} config={} data_root={} rpc_bind={}",
                                        launch->binary.string(), launch->node_config.string(),
                                        launch->data_root.string(), bind.address));
    // Tor's SOCKS address only while Tor is ready; the child keeps what it got.
    if (state->tor_state && state->tor_state->bootstrapped) {
      socks_port = state->tor_socks_port;
      launch->spec.env_changes.back().second = fmt::format("127.0.0.1:{}", socks_port);
    }
    // The gate above has just asked the manifest: the node need not wait for
    // the same endpoint again before it serves.
    std::optional<std::string> checked_at;
    if (state->update_fetched_at) {
      checked_at = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(state->update_fetched_at->time_since_epoch()).count());
    }
    launch->spec.env_changes.emplace_back(std::string(kUpdateCheckedAtEnv), std::move(checked_at));
    if (stopped_since_entry(*state)) return Outcome::of(Kind::cancelled);
  }
  auto spawned = spawn_child(launch->spec);
  launch->output->start();
  if (!spawned) {
    return Outcome::with_text(Kind::failed, fmt::format("QELN node baslatilamadi ({}): {}", launch->binary.string(),
                                                        spawned.error()));
  }
  const pid_t pid = spawned->pid();
  bool recorded = false;
  {
    RuntimeLock state = runtime_.lock();
    if (!stopped_since_entry(*state)) {
      state->node_child = std::move(*spawned);
      state->node_child_seed_config = launch->node_config != launch->config;
      state->node_child_socks_port = socks_port;
      state->started_by_app = true;
      state->data_root = launch->data_root;
      recorded = true;
    }
  }
  if (!recorded) {
    // A stop came while the process was being created: it wins.
    (void)kill_and_wait(*spawned);
    return Outcome::of(Kind::cancelled);
  }
  return wait_for_own_child(pid, *launch);
}

Outcome NodeStart::wait_for_own_child(pid_t pid, const ChildLaunch& launch) {
  const Instant begun = Clock::now();
  bool output_read = false;  // an ended child's output read to its end, outside the lock
  for (;;) {
    if (node_answers(addr_)) {
      RuntimeLock state = runtime_.lock();
      mark_ready(*state);
      append_log_line(*state, "QELN node ready and dashboard reachable");
      return Outcome::of(Kind::started);
    }
    std::optional<ChildProcess> timed_out;
    std::string update_exit_text;
    bool ended = false;
    {
      RuntimeLock state = runtime_.lock();
      // A stop took the child out (and kills it): the stop wins.
      if (stopped_since_entry(*state)) return Outcome::of(Kind::cancelled);
      if (!state->node_child || state->node_child->pid() != pid) return Outcome::of(Kind::busy);
      if (auto status = state->node_child->try_wait(); status && *status && !output_read) {
        ended = true;  // its last lines are read first, without the lock
      } else if (status && *status) {
        std::string tail = tail_since(launch.err_log, launch.err_offset);
        const std::string out_tail = tail_since(launch.out_log, launch.out_offset);
        if (!out_tail.empty()) tail += (tail.empty() ? "" : " | ") + out_tail;
        std::string text = fmt::format("QELN node exited during start-up ({}); last output: {}",
                                       exit_status_text(**status), tail.empty() ? "<none>" : tail);
        forget_exited_node_child(*state, **status);
        // The node's own gate refused it: no fault of the node, the update's.
        state->last_error = is_update_exit(**status) ? std::string(kNodeLeftForUpdateText) : text;
        // A crash all the same: the diagnostics' Last Crash says so too.
        state->last_crash_error = fmt::format("node process exited unexpectedly: {}", exit_status_text(**status));
        append_log_line(*state, text);
        if (!is_update_exit(**status)) return Outcome::with_text(Kind::exited, std::move(text));
        update_exit_text = std::move(text);
      } else if (Clock::now() - begun < kReadinessWait) {
        state.wait_until(Clock::now() + kPollInterval, [&] { return stopped_since_entry(*state); });
        continue;
      } else {
        timed_out = std::move(state->node_child);
        state->node_child.reset();
        state->started_by_app = false;
        busy(*state, fmt::format("stdout_log={} stderr_log={}", launch.out_log.string(), launch.err_log.string()));
      }
    }
    if (ended) {
      // What it wrote last is in its files once its pipes have been read.
      (void)launch.output->drained(kOutputDrainWait);
      output_read = true;
      continue;
    }
    if (timed_out) {
      (void)kill_and_wait(*timed_out);
      return Outcome::of(Kind::busy);
    }
    // The node's own gate refused this program as outdated. Starting it again
    // would only repeat that, so the wish for a node ends here; the freshly
    // fetched update state lets the page show its update screen.
    if (auto refused = update_gate()) return Outcome{Kind::refused, {}, std::move(*refused)};
    RuntimeLock state = runtime_.lock();
    withdraw_node_wish(*state);
    runtime_.notify_all();
    return Outcome::with_text(Kind::exited, std::move(update_exit_text));
  }
}

}  // namespace

std::string node_stalled_text(std::string_view addr) {
  return fmt::format("QELN node runs but does not answer on {} within 2 s", addr);
}

std::filesystem::path node_stdout_path(const std::filesystem::path& data_root) { return data_root / "node-stdout.log"; }
std::filesystem::path node_stderr_path(const std::filesystem::path& data_root) { return data_root / "node-stderr.log"; }

void note_start_outcome(DesktopRuntimeState& state, const Result<BootstrapResult>& outcome) {
  if (outcome) {
    state.start_failure.reset();
    state.start_failure_repeats = 0;
    return;
  }
  if (outcome.error() == kStartCancelledText) return;
  if (state.start_failure == outcome.error()) {
    ++state.start_failure_repeats;
    return;
  }
  state.start_failure = outcome.error();
  state.start_failure_repeats = 1;
}

namespace {

Result<BootstrapResult> run_start(const AppHandle& app, std::optional<std::uint64_t> only_if_generation) {
  Result<BootstrapResult> outcome = NodeStart(app, only_if_generation).run();
  RuntimeLock state = app.runtime->lock();
  note_start_outcome(*state, outcome);
  return outcome;
}

}  // namespace

Result<BootstrapResult> start_or_attach_node(const AppHandle& app) { return run_start(app, std::nullopt); }

Result<BootstrapResult> restart_node_unless_stopped(const AppHandle& app, std::uint64_t seen) {
  return run_start(app, seen);
}

bool is_update_exit(const ExitStatus& status) {
  return status.kind == ExitStatus::Kind::code && status.value == kNodeUpdateExitCode;
}

void withdraw_node_wish(DesktopRuntimeState& state) {
  state.stop_requested = true;
  state.node_wanted = false;
  state.node_ready_at.reset();
  ++state.stop_generation;
}

std::optional<ChildProcess> begin_stop_managed_node(DesktopRuntimeState& state) {
  withdraw_node_wish(state);
  if (!state.node_child) {
    // Once per state: the update state's diagnostics stop on every poll.
    if (!state.childless_stop_logged) {
      append_log_line(state, "shutdown requested but no managed child process exists");
      state.childless_stop_logged = true;
    }
    state.started_by_app = false;
    return std::nullopt;
  }
  append_log_line(state, "shutting down child QELN node");
  std::optional<ChildProcess> child = std::move(state.node_child);
  state.node_child.reset();
  return child;
}

Status kill_and_wait(ChildProcess& child) {
  // A node asked to stop flushes what it writes behind; only one that does
  // not end in time is killed.
  auto ended = child.terminate(kNodeStopGrace);
  if (ended) return {};
  const std::string& error = ended.error();
  if (error.starts_with("wait: ")) return std::unexpected("node process wait basarisiz: " + error.substr(6));
  return std::unexpected("node process kill basarisiz: " + (error.starts_with("kill: ") ? error.substr(6) : error));
}

void finish_node_restart(const AppHandle& app, std::optional<ChildProcess> child, std::uint64_t generation,
                         std::string_view stop_prefix, std::string_view start_prefix) {
  if (child) {
    if (auto stopped = kill_and_wait(*child); !stopped) {
      RuntimeLock state = app.runtime->lock();
      append_log_line(*state, fmt::format("{}: {}", stop_prefix, stopped.error()));
    }
  }
  {
    // A stop asked for meanwhile stands.
    RuntimeLock state = app.runtime->lock();
    if (state->stop_generation != generation) return;
  }
  if (auto started = start_or_attach_node(app); !started) {
    RuntimeLock state = app.runtime->lock();
    state->last_error = started.error();
    append_log_line(*state, fmt::format("{}: {}", start_prefix, started.error()));
  }
}

namespace {

// The first half of a stop, counted in node_stops_under_way when it took
// the child out.
std::optional<ChildProcess> begin_counted_stop(DesktopRuntime& runtime) {
  RuntimeLock state = runtime.lock();
  std::optional<ChildProcess> child = begin_stop_managed_node(*state);
  if (child) ++state->node_stops_under_way;
  runtime.notify_all();
  return child;
}

// The second half: the child's end, then the count taken back.
Status end_counted_stop(DesktopRuntime& runtime, ChildProcess& child) {
  Status stopped = kill_and_wait(child);
  RuntimeLock state = runtime.lock();
  if (state->node_stops_under_way > 0) --state->node_stops_under_way;
  if (stopped && !state->node_child) state->started_by_app = false;
  runtime.notify_all();
  return stopped;
}

}  // namespace

Status stop_managed_node(DesktopRuntime& runtime) {
  std::optional<ChildProcess> child = begin_counted_stop(runtime);
  if (!child) return {};
  return end_counted_stop(runtime, *child);
}

void stop_managed_node_off_loop(const AppHandle& app) {
  std::optional<ChildProcess> child = begin_counted_stop(*app.runtime);
  if (!child) return;
  auto held = std::make_shared<ChildProcess>(std::move(*child));
  spawn_worker_thread([app, held] {
    if (Status stopped = end_counted_stop(*app.runtime, *held); !stopped) {
      RuntimeLock state = app.runtime->lock();
      append_log_line(*state, "node stop failed: " + stopped.error());
    }
  });
}

void forget_exited_node_child(DesktopRuntimeState& state, const ExitStatus& status) {
  state.node_child.reset();
  state.started_by_app = false;
  state.node_ready_at.reset();
  // The node left for a newer release: look again at once, not after the cache.
  if (is_update_exit(status)) {
    state.last_update_check.reset();
    state.node_stopped_for_update = true;
  }
}

void log_startup_diagnostics(DesktopRuntimeState& state) {
  auto text = [](const std::optional<std::filesystem::path>& path) {
    return path ? path->string() : std::string("<unknown>");
  };
  append_log_line(state, fmt::format("startup diagnostics | data_root={} node_binary={} config={} rpc={}",
                                     text(state.data_root), text(state.node_binary), text(state.config_path),
                                     state.rpc_addr));
  append_log_line(state, fmt::format("desktop version | app={} node={} commit={}", kDesktopVersion,
                                     kBundledNodeVersion, source_revision()));
}

namespace {

void spawn_node_thread(const AppHandle& app, std::string_view failure_prefix) {
  spawn_worker_thread([app, prefix = std::string(failure_prefix)] {
    auto started = start_or_attach_node(app);
    if (!started) {
      RuntimeLock state = app.runtime->lock();
      state->last_error = started.error();
      append_log_line(*state, fmt::format("{}: {}", prefix, started.error()));
    }
  });
}

}  // namespace

void spawn_startup_node_thread(const AppHandle& app) { spawn_node_thread(app, "startup bootstrap failed"); }
void spawn_tray_node_thread(const AppHandle& app) { spawn_node_thread(app, "tray-triggered start failed"); }

}  // namespace qeln::desktop
