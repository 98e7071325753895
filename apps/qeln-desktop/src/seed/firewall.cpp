#include "seed/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "ledger/descriptor.h"
#include "ledger/files.h"
#include "ledger/text.h"
#include "net/network_settings.h"
#include "net/outside_text.h"
#include "state/child_process.h"

namespace qeln::desktop {
namespace {

constexpr std::size_t kOutputCap = 64 * 1024;
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

struct ProgramRun {
  std::optional<ExitStatus> status;  // none: it could not be started
  std::string output;                // standard output and error, capped
  std::string failure;               // why it could not be started or waited for
};

// Runs argv[0] with the rest as its arguments: no shell, standard input
// /dev/null, output captured. Killed once its deadline (or the run's end)
// passes or the run is called off.
ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::seconds deadline, const RunLimit& limit) {
  ProgramRun run;
  if (limit.over()) {
    run.failure = limit.why();
    return run;
  }
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.failure = std::strerror(errno);
    return run;
  }
  Descriptor output(fds[0]);
  Descriptor child_end(fds[1]);
  SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdout_fd = child_end.get();
  spec.stderr_fd = child_end.get();
  auto child = spawn_child(spec);
  // The child holds the only write end now, so the reads below see the end of
  // its output once it (and whatever it started) has ended.
  child_end.reset();
  if (!child) {
    run.failure = child.error();
    return run;
  }
  const auto until = limit.step_end(deadline);
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || limit.called_off()) {
      timed_out = true;
      break;
    }
    pollfd p{output.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() < kOutputCap) {
      run.output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kOutputCap - run.output.size()));
    }
  }
  // Closed before the wait: a descendant still writing gets EPIPE, not a full pipe.
  output.reset();
  if (timed_out) (void)child->kill();
  auto waited = child->wait();
  if (!waited) {
    run.failure = waited.error();
  } else if (timed_out) {
    run.failure = limit.over() || limit.ran_out_at(until) ? limit.why()
                                                          : fmt::format("no answer within {} seconds", deadline.count());
  } else {
    run.status = *waited;
  }
  return run;
}

bool exited_with(const ProgramRun& run, int code) {
  return run.status && run.status->kind == ExitStatus::Kind::code && run.status->value == code;
}

std::string program_outcome(const ProgramRun& run) {
  if (!run.status) return run.failure;
  const std::string output = outside_lines(run.output);
  return output.empty() ? exit_status_text(*run.status) : fmt::format("{}: {}", exit_status_text(*run.status), output);
}

enum class RuleState { present, absent, unknown };

class FirewallTool {
 public:
  enum class Kind { ufw, firewalld };

  FirewallTool(Kind kind, std::filesystem::path program, std::optional<std::filesystem::path> pkexec,
               const FirewallSettings& settings)
      : kind_(kind), program_(std::move(program)), pkexec_(std::move(pkexec)), settings_(settings) {}

  std::string_view name() const { return kind_ == Kind::ufw ? "ufw" : "firewalld"; }

  // Whether the firewall filters at all; none when it cannot be told.
  std::optional<bool> active() {
    if (kind_ == Kind::firewalld) {
      const ProgramRun run = run_program({program_.string(), "--state"}, settings_.program_deadline, settings_.limit);
      if (!run.status) return std::nullopt;
      return exited_with(run, 0);
    }
    // ufw keeps its on/off switch in a file anyone may read; its status
    // command needs root.
    auto read = read_file_utf8(settings_.ufw_conf, 64 * 1024);
    const std::string conf = read ? *read : std::string();
    for (std::string_view rest = conf; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string_view line = trim_whitespace(rest.substr(0, end));
      if (line == "ENABLED=yes") return true;
      if (line == "ENABLED=no") return false;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return std::nullopt;
  }

  // Asks for the rule; `allow_prompt` false means no pkexec prompt may be
  // raised for it (the answer is unknown then).
  RuleState rule_state(std::uint16_t port, bool allow_prompt, std::string& why) {
    if (kind_ == Kind::firewalld) {
      const ProgramRun run =
          run_program({program_.string(), fmt::format("--query-port={}/tcp", port)}, settings_.program_deadline, settings_.limit);
      if (exited_with(run, 0)) return RuleState::present;
      if (exited_with(run, 1)) return RuleState::absent;
      why = "firewall-cmd --query-port: " + program_outcome(run);
      return RuleState::unknown;
    }
    // ufw's status needs root: asked as this user first (root needs no
    // prompt), through pkexec only once that was refused and a prompt may
    // be raised.
    if (!status_needs_rights_) {
      const ProgramRun direct = run_program({program_.string(), "status"}, settings_.program_deadline, settings_.limit);
      if (exited_with(direct, 0)) return ufw_lists_port(direct.output, port) ? RuleState::present : RuleState::absent;
      status_needs_rights_ = true;
      why = "ufw status: " + describe_failure(direct);
    }
    if (!allow_prompt) return RuleState::unknown;
    const ProgramRun run = run_privileged({program_.string(), "status"});
    if (!exited_with(run, 0)) {
      why = "ufw status: " + describe_failure(run);
      return RuleState::unknown;
    }
    return ufw_lists_port(run.output, port) ? RuleState::present : RuleState::absent;
  }

  // The commands that add the rule, in order.
  std::vector<std::vector<std::string>> add_commands(std::uint16_t port, const std::string& rule_name) const {
    const std::string p = program_.string();
    if (kind_ == Kind::ufw) return {{p, "allow", fmt::format("{}/tcp", port), "comment", rule_name}};
    // The running firewall at once, and its saved configuration for the
    // next boot.
    return {{p, fmt::format("--add-port={}/tcp", port)}, {p, "--permanent", fmt::format("--add-port={}/tcp", port)}};
  }

  ProgramRun run_privileged(const std::vector<std::string>& command) { return run_checked(command, true); }

  std::string describe_failure(const ProgramRun& run) const {
    if (!run.status) return run.failure;
    if (run.status->kind == ExitStatus::Kind::code &&
        (run.status->value == kPkexecDismissed || run.status->value == kPkexecNotAuthorized) && pkexec_) {
      return fmt::format("administrator rights were not granted (pkexec exit code {})", run.status->value);
    }
    return program_outcome(run);
  }

  bool has_pkexec() const { return pkexec_.has_value(); }

 private:
  ProgramRun run_checked(const std::vector<std::string>& command, bool through_pkexec) {
    if (!through_pkexec) return run_program(command, settings_.program_deadline, settings_.limit);
    if (!pkexec_) return ProgramRun{std::nullopt, {}, "pkexec not found"};
    std::vector<std::string> argv{pkexec_->string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return run_program(argv, settings_.program_deadline, settings_.limit);
  }

  // "28333/tcp   ALLOW   Anywhere   # ..." (also the (v6) line and "ALLOW IN").
  static bool ufw_lists_port(std::string_view status, std::uint16_t port) {
    const std::string with_proto = fmt::format("{}/tcp", port);
    const std::string bare = std::to_string(port);
    for (std::string_view rest = status; !rest.empty();) {
      const auto end = rest.find('\n');
      const auto words = split_unicode_whitespace(rest.substr(0, end));
      if (!words.empty() && (words[0] == with_proto || words[0] == bare) &&
          std::find(words.begin(), words.end(), "ALLOW") != words.end()) {
        return true;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return false;
  }

  Kind kind_;
  bool status_needs_rights_ = false;
  std::filesystem::path program_;
  std::optional<std::filesystem::path> pkexec_;
  const FirewallSettings& settings_;
};

FirewallStep done(std::string detail, std::string key = {}) {
  return FirewallStep{SetupStepStatus::done, std::move(detail), std::move(key)};
}
FirewallStep failed(std::string detail) { return FirewallStep{SetupStepStatus::failed, std::move(detail), {}}; }

// Firewall services a user-level program can ask systemd about; the units
// of ufw and firewalld only where their tools are not installed (the tool's
// own switch decides otherwise).
constexpr std::string_view kFirewallUnits[] = {"firewalld", "ufw", "nftables", "netfilter-persistent", "iptables",
                                               "ip6tables", "shorewall"};

struct OtherFirewall {
  enum class Kind { none, active, unknown };
  Kind kind = Kind::unknown;
  std::string what;  // the active service or loaded tables; why it cannot be told
};

// What else may filter when neither ufw nor firewalld is on.
OtherFirewall look_for_other_firewall(const FirewallSettings& settings, bool have_ufw, bool have_firewalld) {
  for (const auto& file : settings.netfilter_tables) {
    auto text = read_file_utf8(file, 64 * 1024);
    if (!text) continue;
    std::string names;
    for (std::string_view name : split_unicode_whitespace(*text)) {
      names += (names.empty() ? "" : ", ") + outside_text(name);
    }
    if (!names.empty()) return {OtherFirewall::Kind::active, fmt::format("netfilter tables are loaded ({})", names)};
  }
  std::vector<std::string> units;
  for (std::string_view unit : kFirewallUnits) {
    if ((unit == "ufw" && have_ufw) || (unit == "firewalld" && have_firewalld)) continue;
    units.emplace_back(unit);
  }
  const auto systemctl = find_program(settings.program_dirs, "systemctl");
  if (!systemctl) return {OtherFirewall::Kind::unknown, "systemctl not found"};
  std::vector<std::string> argv{systemctl->string(), "is-active"};
  argv.insert(argv.end(), units.begin(), units.end());
  const ProgramRun run = run_program(argv, std::chrono::seconds(10), settings.limit);
  // One line per unit ("active", "inactive", "unknown", ...); anything else
  // (no systemd, no bus) tells nothing.
  std::vector<std::string_view> states;
  for (std::string_view rest = run.output; !rest.empty();) {
    const auto end = rest.find('\n');
    if (auto line = trim_whitespace(rest.substr(0, end)); !line.empty()) states.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!run.status || states.size() != units.size()) {
    return {OtherFirewall::Kind::unknown, "systemctl is-active: " + program_outcome(run)};
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (states[i] == "active" || states[i] == "activating" || states[i] == "reloading") {
      return {OtherFirewall::Kind::active, fmt::format("{} is active", units[i])};
    }
  }
  return {OtherFirewall::Kind::none, {}};
}

FirewallStep unsupported(std::string detail) {
  return FirewallStep{SetupStepStatus::unsupported, std::move(detail), {}};
}

}  // namespace

std::string p2p_rule_name(std::uint16_t port) { return fmt::format("QELN Seed Node P2P {}", port); }

FirewallStep rpc_firewall_step(std::uint16_t rpc_port) {
  return FirewallStep{SetupStepStatus::unsupported,
                      fmt::format("not opened: the RPC port {} serves on loopback only", rpc_port), {}};
}

FirewallStep ensure_firewall_rule(const FirewallSettings& settings, const std::string& rule_name, std::uint16_t port,
                                  const std::vector<std::string>& confirmed) {
  if (settings.limit.over()) return failed("not checked: " + settings.limit.why());
  const auto pkexec = find_program(settings.program_dirs, "pkexec");
  std::vector<FirewallTool> tools;
  if (auto ufw = find_program(settings.program_dirs, "ufw")) {
    tools.emplace_back(FirewallTool::Kind::ufw, *ufw, pkexec, settings);
  }
  if (auto firewalld = find_program(settings.program_dirs, "firewall-cmd")) {
    tools.emplace_back(FirewallTool::Kind::firewalld, *firewalld, pkexec, settings);
  }

  // The tool whose firewall is on; with none on, whatever else may filter.
  FirewallTool* tool = nullptr;
  bool unknown = false;
  for (FirewallTool& candidate : tools) {
    const auto on = candidate.active();
    if (on && *on) {
      tool = &candidate;
      break;
    }
    unknown |= !on;
  }
  if (tool == nullptr && !unknown) {
    const bool have_ufw = std::any_of(tools.begin(), tools.end(), [](const FirewallTool& t) { return t.name() == "ufw"; });
    const bool have_firewalld =
        std::any_of(tools.begin(), tools.end(), [](const FirewallTool& t) { return t.name() == "firewalld"; });
    const OtherFirewall other = look_for_other_firewall(settings, have_ufw, have_firewalld);
    switch (other.kind) {
      case OtherFirewall::Kind::none: return done("no host firewall active");
      case OtherFirewall::Kind::active:
        return unsupported(fmt::format("{}, but QELN Desktop opens ports only through ufw or firewalld: allow incoming "
                                       "TCP port {} in that firewall by hand",
                                       other.what, port));
      case OtherFirewall::Kind::unknown:
        return unsupported(fmt::format("{}, and whether another firewall filters cannot be told ({}): if one does, "
                                       "allow incoming TCP port {} in it by hand",
                                       tools.empty() ? "no ufw or firewalld found" : "neither ufw nor firewalld is on",
                                       other.what, port));
    }
  }
  if (tool == nullptr) tool = &tools.front();

  const std::string key = fmt::format("{} {}", tool->name(), port);
  const bool confirmed_before = std::find(confirmed.begin(), confirmed.end(), key) != confirmed.end();
  std::string why;
  switch (tool->rule_state(port, false, why)) {
    case RuleState::present: return done("already configured", key);
    case RuleState::absent: break;
    case RuleState::unknown:
      // Only a prompt could tell; a rule seen in place before is trusted.
      if (confirmed_before) return done("already configured", key);
      break;
  }
  if (!tool->has_pkexec()) {
    return failed(fmt::format("pkexec not found: cannot ask for administrator rights to open TCP port {} in {}", port,
                              tool->name()));
  }
  bool existed = false;
  for (const auto& command : tool->add_commands(port, rule_name)) {
    const ProgramRun run = tool->run_privileged(command);
    if (!exited_with(run, 0)) {
      return failed(fmt::format("{} could not add the rule for TCP port {}: {}", tool->name(), port,
                                tool->describe_failure(run)));
    }
    existed |= run.output.find("Skipping adding existing rule") != std::string::npos;
  }
  why.clear();
  switch (tool->rule_state(port, true, why)) {
    case RuleState::present: return done(existed ? "already configured" : "rule created", key);
    case RuleState::absent:
      return failed(fmt::format("{} reported success, but the rule for TCP port {} is not in place", tool->name(), port));
    case RuleState::unknown: break;
  }
  return failed(fmt::format("could not confirm the rule for TCP port {}: {}", port, why));
}

}  // namespace qeln::desktop
