#include "node/node_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "node/build_info.h"
#include "node/probe.h"
#include "node/resources.h"
#include "node/seed_node_config.h"
#include "node/update_gate.h"
#include "runtime/log.h"
#include "ledger/text.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessWait = 45s;
constexpr auto kPollInterval = 500ms;
constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kTailLines = 5;

// An open file descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint64_t bytes_in_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The last lines a child wrote into path since offset, escaped and joined.
std::string tail_since(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Fd file(fd);
  const std::uint64_t size = bytes_in_file(path);
  if (size <= offset) return {};
  const std::uint64_t start = std::max<std::uint64_t>(offset, size > kTailBytes ? size - kTailBytes : 0);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(start));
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

Result<Fd> open_child_log(const std::filesystem::path& path, std::string_view marker) {
  // The writer rotates a grown file first, so it never grows without bound.
  (void)append_rotating_log_line(path, "desktop", marker);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return Fd(fd);
}

// One call of start_or_attach_node.
class NodeStart {
 public:
  NodeStart(const AppHandle& app, std::optional<std::uint64_t> only_if_generation)
      : app_(app), runtime_(*app.runtime), only_if_generation_(only_if_generation) {}

  Result<BootstrapResult> run();

 private:
  BootstrapResult result(bool success, std::string_view message, bool started_by_app) const {
    return BootstrapResult{success, std::string(message), rpc_url_, dashboard_url_, started_by_app, false,
                           std::nullopt};
  }
  bool stopped_since_entry(const DesktopRuntimeState& state) const { return state.stop_generation != generation_; }
  void mark_ready(DesktopRuntimeState& state) const {
    state.last_error.reset();
    if (!state.node_ready_at) state.node_ready_at = Clock::now();
  }
  Result<BootstrapResult> busy(std::string_view detail);
  std::optional<Result<BootstrapResult>> update_gate();
  Result<BootstrapResult> wait_for_other_start();
  Result<BootstrapResult> spawn_and_wait();
  Result<BootstrapResult> wait_for_own_child(pid_t pid, const std::filesystem::path& out_log,
                                             std::uint64_t out_offset, const std::filesystem::path& err_log,
                                             std::uint64_t err_offset);

  const AppHandle& app_;
  DesktopRuntime& runtime_;
  std::string addr_;
  std::string rpc_url_;
  std::string dashboard_url_;
  std::optional<std::uint64_t> only_if_generation_;
  std::uint64_t generation_ = 0;
};

Result<BootstrapResult> NodeStart::busy(std::string_view detail) {
  RuntimeLock state = runtime_.lock();
  state->last_error = std::string(kNodeBusyText);
  append_log_line(*state, detail.empty() ? std::string(kNodeBusyText) : fmt::format("{} {}", kNodeBusyText, detail));
  return std::unexpected(std::string(kNodeBusyText));
}

std::optional<Result<BootstrapResult>> NodeStart::update_gate() {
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
    state->started_by_app = false;
    withdraw_node_wish(*state);
    runtime_.notify_all();
  }
  if (child) (void)kill_and_wait(*child);
  BootstrapResult refused = result(false, kUpdateRequiredMessage, false);
  refused.update_required = true;
  refused.update_download_url = url;
  return refused;
}

Result<BootstrapResult> NodeStart::run() {
  {
    RuntimeLock state = runtime_.lock();
    if (only_if_generation_ &&
        (state->stop_generation != *only_if_generation_ || state->stop_requested || !state->node_wanted)) {
      return std::unexpected(std::string(kStartCancelledText));
    }
    state->node_wanted = true;
    state->stop_requested = false;
    generation_ = state->stop_generation;
    addr_ = rpc_address_or_default(*state);
    rpc_url_ = fmt::format("http://{}/api/status", addr_);
    dashboard_url_ = fmt::format("http://{}/", addr_);
    append_log_line(*state, fmt::format("bootstrap requested | rpc={} dashboard={}", rpc_url_, dashboard_url_));
  }
  if (auto refused = update_gate()) return std::move(*refused);

  // A start that finds another one ending without a node looks again once.
  for (int round = 0; round < 2; ++round) {
    switch (probe_node_rpc(addr_)) {
      case ProbeOutcome::node: {
        RuntimeLock state = runtime_.lock();
        state->started_by_app = false;
        mark_ready(*state);
        append_log_line(*state, "external QELN node already reachable; reusing it");
        return result(true, "Connected to running QELN node.", false);
      }
      case ProbeOutcome::other:
        return busy(fmt::format("(something other than a QELN node answers on {})", addr_));
      case ProbeOutcome::no_listener:
        break;
    }

    bool wait = false;
    bool update_exit = false;
    {
      RuntimeLock state = runtime_.lock();
      if (stopped_since_entry(*state)) return std::unexpected(std::string(kStartCancelledText));
      if (state->node_child) {
        auto status = state->node_child->try_wait();
        if (!status) {
          append_log_line(*state, fmt::format("child state check failed: {}", status.error()));
          state->node_child.reset();
          state->started_by_app = false;
        } else if (*status) {
          append_log_line(*state, fmt::format("previous child exited before ready: {}", exit_status_text(**status)));
          update_exit = (*status)->kind == ExitStatus::Kind::code && (*status)->value == kNodeUpdateExitCode;
          forget_exited_node_child(*state, **status);
        } else {
          append_log_line(*state, "node process already spawned by desktop app, waiting");
          wait = true;
        }
      }
    }
    if (update_exit) {
      if (auto refused = update_gate()) return std::move(*refused);
    }
    if (!wait) {
      RuntimeLock state = runtime_.lock();
      wait = state->start_in_progress;
      state->start_in_progress = true;
    }
    if (!wait) {
      struct StartGuard {
        DesktopRuntime& runtime;
        ~StartGuard() {
          if (runtime.poisoned()) return;
          RuntimeLock state = runtime.lock_ignoring_poison();
          state->start_in_progress = false;
          runtime.notify_all();
        }
      } guard{runtime_};
      return spawn_and_wait();
    }
    auto waited = wait_for_other_start();
    if (waited || waited.error() != "") return waited;
  }
  return busy("");
}

// Waits for another start (or the recorded child) to answer. An empty error
// means the other start ended without a node: the caller looks again.
Result<BootstrapResult> NodeStart::wait_for_other_start() {
  const Instant begun = Clock::now();
  for (;;) {
    if (node_answers(addr_)) {
      RuntimeLock state = runtime_.lock();
      mark_ready(*state);
      return result(true, "QELN node is ready.", true);
    }
    RuntimeLock state = runtime_.lock();
    if (stopped_since_entry(*state)) return std::unexpected(std::string(kStartCancelledText));
    if (!state->start_in_progress && !state->node_child) return std::unexpected(std::string());
    if (Clock::now() - begun > kReadinessWait - 1s) {
      state->last_error = std::string(kNodeBusyText);
      append_log_line(*state, kNodeBusyText);
      return std::unexpected(std::string(kNodeBusyText));
    }
    state.wait_until(Clock::now() + kPollInterval, [&] {
      return stopped_since_entry(*state) || (!state->start_in_progress && !state->node_child);
    });
  }
}

Result<BootstrapResult> NodeStart::spawn_and_wait() {
  std::filesystem::path binary;
  std::filesystem::path config;
  std::filesystem::path data_root;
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
    binary = *found_binary;
    config = *found_config;
    data_root = *found_root;
    state->node_binary = binary;
    state->config_path = config;
    state->data_root = data_root;
  }
  if (auto made = ensure_private_folder(data_root); !made) {
    return std::unexpected(fmt::format("desktop data dir olusturulamadi ({}): {}", data_root.string(), made.error()));
  }
  const NodeConfigFacts facts = read_node_config_facts(config);
  auto chain = ensure_initial_chain(data_root, facts.data_dir);
  // Seed mode: the node gets the copy whose P2P listener is beyond loopback.
  std::filesystem::path node_config = config;
  std::optional<Result<std::filesystem::path>> seed_copy;
  if (seed_mode) {
    seed_copy = write_seed_node_config(config, data_root);
    if (*seed_copy) node_config = **seed_copy;
  }
  {
    RuntimeLock state = runtime_.lock();
    if (!chain) return std::unexpected(chain.error());
    append_log_line(*state, initial_chain_log_line(*chain));
    log_startup_diagnostics(*state);
    if (seed_copy && *seed_copy) {
      append_log_line(*state, fmt::format("seed node mode: the node listens for peers on 0.0.0.0:{} | config={}",
                                          p2p_port_from_config(config), node_config.string()));
    } else if (seed_copy) {
      append_log_line(*state, fmt::format("seed node mode: could not prepare the node's config copy ({}); the node "
                                          "listens for peers as its config says",
                                          seed_copy->error()));
    }
  }

  const std::filesystem::path out_log = node_stdout_path(data_root);
  const std::filesystem::path err_log = node_stderr_path(data_root);
  auto out_fd = open_child_log(out_log, "node stdout log attached");
  if (!out_fd) return std::unexpected("stdout log dosyasi acilamadi: " + out_fd.error());
  auto err_fd = open_child_log(err_log, "node stderr/crash log attached");
  if (!err_fd) return std::unexpected("stderr log dosyasi acilamadi: " + err_fd.error());
  const std::uint64_t out_offset = bytes_in_file(out_log);
  const std::uint64_t err_offset = bytes_in_file(err_log);

  const RpcBind bind = rpc_bind_from_config(facts, addr_);
  SpawnSpec spec;
  spec.program = binary;
  spec.args = {"--config", node_config.string(), "--serve", bind.address, "chain.json"};
  spec.working_dir = data_root;
  spec.env_changes = {{"QELN_LOG_DIR", data_root.string()},
                      {"QELN_DESKTOP_PARENT_PID", std::to_string(::getpid())},
                      {"QELN_TOR_SOCKS_ADDR", std::nullopt}};
  spec.stdout_fd = out_fd->get();
  spec.stderr_fd = err_fd->get();
  {
    RuntimeLock state = runtime_.lock();
    if (bind.refused_listen_addr) {
      append_log_line(*state, fmt::format("node config rpc.listen_addr {} is not a loopback address; ignored, the node "
                                          "serves on {}",
                                          *bind.refused_listen_addr, bind.address));
    }
    append_log_line(*state, fmt::format("starting bundled node | bin={} config={} data_root={} rpc_bind={}",
                                        binary.string(), node_config.string(), data_root.string(), bind.address));
    if (state->tor_state && state->tor_state->bootstrapped) {
      spec.env_changes.back().second = fmt::format("127.0.0.1:{}", state->tor_socks_port);
    }
    if (stopped_since_entry(*state)) return std::unexpected(std::string(kStartCancelledText));
  }

  auto spawned = spawn_child(spec);
  if (!spawned) return std::unexpected(fmt::format("QELN node baslatilamadi ({}): {}", binary.string(), spawned.error()));
  const pid_t pid = spawned->pid();
  {
    RuntimeLock state = runtime_.lock();
    if (!stopped_since_entry(*state)) {
      state->node_child = std::move(*spawned);
      state->node_child_seed_config = node_config != config;
      state->started_by_app = true;
      state->data_root = data_root;
      spawned = std::unexpected(std::string());
    }
  }
  if (spawned) {
    // A stop came while the process was being created: it wins.
    (void)kill_and_wait(*spawned);
    return std::unexpected(std::string(kStartCancelledText));
  }
  return wait_for_own_child(pid, out_log, out_offset, err_log, err_offset);
}

Result<BootstrapResult> NodeStart::wait_for_own_child(pid_t pid, const std::filesystem::path& out_log,
                                                      std::uint64_t out_offset, const std::filesystem::path& err_log,
                                                      std::uint64_t err_offset) {
  const Instant begun = Clock::now();
  for (;;) {
    if (node_answers(addr_)) {
      RuntimeLock state = runtime_.lock();
      mark_ready(*state);
      append_log_line(*state, "QELN node ready and dashboard reachable");
      return result(true, "QELN node started.", true);
    }
    std::optional<ChildProcess> timed_out;
    std::optional<std::string> exited;
    {
      RuntimeLock state = runtime_.lock();
      // A stop took the child out (and kills it): the stop wins.
      if (stopped_since_entry(*state)) return std::unexpected(std::string(kStartCancelledText));
      if (!state->node_child || state->node_child->pid() != pid) return std::unexpected(std::string(kNodeBusyText));
      if (auto status = state->node_child->try_wait(); status && *status) {
        std::string tail = tail_since(err_log, err_offset);
        const std::string out_tail = tail_since(out_log, out_offset);
        if (!out_tail.empty()) tail += (tail.empty() ? "" : " | ") + out_tail;
        const std::string text = fmt::format("QELN node exited during start-up ({}); last output: {}",
                                             exit_status_text(**status), tail.empty() ? "<none>" : tail);
        forget_exited_node_child(*state, **status);
        state->last_error = text;
        // A crash all the same: the diagnostics' Last Crash says so too.
        state->last_crash_error = fmt::format("node process exited unexpectedly: {}", exit_status_text(**status));
        append_log_line(*state, text);
        if (!is_update_exit(**status)) return std::unexpected(text);
        exited = text;
      } else if (Clock::now() - begun < kReadinessWait) {
        state.wait_until(Clock::now() + kPollInterval, [&] { return stopped_since_entry(*state); });
        continue;
      } else {
        timed_out = std::move(state->node_child);
        state->node_child.reset();
        state->started_by_app = false;
        state->last_error = std::string(kNodeBusyText);
        append_log_line(*state, fmt::format("{} stdout_log={} stderr_log={}", kNodeBusyText, out_log.string(),
                                            err_log.string()));
      }
    }
    if (exited) {
      // The node's own gate refused this program as outdated. Starting it again
      // would only repeat that, so the wish for a node ends here; the freshly
      // fetched update state lets the page show its update screen.
      if (auto refused = update_gate()) return std::move(*refused);
      RuntimeLock state = runtime_.lock();
      withdraw_node_wish(*state);
      runtime_.notify_all();
      return std::unexpected(*exited);
    }
    (void)kill_and_wait(*timed_out);
    return std::unexpected(std::string(kNodeBusyText));
  }
}

}  // namespace

std::filesystem::path node_stdout_path(const std::filesystem::path& data_root) { return data_root / "node-stdout.log"; }
std::filesystem::path node_stderr_path(const std::filesystem::path& data_root) { return data_root / "node-stderr.log"; }

Result<BootstrapResult> start_or_attach_node(const AppHandle& app) { return NodeStart(app, std::nullopt).run(); }

Result<BootstrapResult> restart_node_unless_stopped(const AppHandle& app, std::uint64_t seen) {
  return NodeStart(app, seen).run();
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
    append_log_line(state, "shutdown requested but no managed child process exists");
    state.started_by_app = false;
    return std::nullopt;
  }
  append_log_line(state, "shutting down child QELN node");
  std::optional<ChildProcess> child = std::move(state.node_child);
  state.node_child.reset();
  return child;
}

Status kill_and_wait(ChildProcess& child) {
  if (auto killed = child.kill(); !killed) return std::unexpected("node process kill basarisiz: " + killed.error());
  if (auto waited = child.wait(); !waited) return std::unexpected("node process wait basarisiz: " + waited.error());
  return {};
}

Status stop_managed_node(DesktopRuntime& runtime) {
  std::optional<ChildProcess> child;
  {
    RuntimeLock state = runtime.lock();
    child = begin_stop_managed_node(*state);
    runtime.notify_all();
  }
  if (!child) return {};
  Status stopped = kill_and_wait(*child);
  if (stopped) {
    RuntimeLock state = runtime.lock();
    if (!state->node_child) state->started_by_app = false;
  }
  return stopped;
}

void stop_children_for_exit(DesktopRuntime& runtime) {
  std::optional<ChildProcess> node;
  std::optional<ChildProcess> tor;
  {
    RuntimeLock state = runtime.lock_ignoring_poison();
    node = begin_stop_managed_node(*state);
    tor = std::move(state->tor_child);
    state->tor_child.reset();
    state->tor_bootstrapping = false;
    // A Tor start under way gives up; a stopped Tor is no longer ready.
    ++state->tor_generation;
    if (state->tor_state) state->tor_state->bootstrapped = false;
    runtime.notify_all();
  }
  if (node) (void)kill_and_wait(*node);
  if (tor) {
    (void)tor->kill();
    (void)tor->wait();
  }
}

void forget_exited_node_child(DesktopRuntimeState& state, const ExitStatus& status) {
  state.node_child.reset();
  state.started_by_app = false;
  state.node_ready_at.reset();
  // The node left for a newer release: look again at once, not after the cache.
  if (is_update_exit(status)) state.last_update_check.reset();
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
