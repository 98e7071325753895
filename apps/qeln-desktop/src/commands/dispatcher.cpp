/*
 * Maps a command name and its JSON arguments to a C++ function and settles the caller's reply with
 * JSON text. One constexpr table drives it: each row holds the name, the expected arguments and
 * either an event-loop body or a pool body. dispatch_command looks the row up, hands pool rows to
 * the command pool, and for the rest reads the arguments, runs the body in place and replies
 * before it returns. The small adapter functions give bodies of different result types one
 * signature, so the table can hold plain function pointers. Nothing mutable is kept here; the
 * state lives behind the AppHandle.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "app/app_handle.h"
#include "commands/command_pool.h"
#include "ledger/json.h"
#include "logs/desktop_log.h"
#include "node/node_child.h"
#include "onboarding/first_run.h"
#include "reports/status_reports.h"
#include "ddns/duckdns.h"
#include "seed/seed_setup.h"
#include "runtime/panic_hook.h"
#include "state/json_members.h"
#include "tor/tor_service.h"

namespace qeln::desktop {
namespace {

// The value none marks an unfilled slot of a row's argument array, and reading stops at the first
// one.
enum class ArgKind { none, boolean, string };

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::none;
};

using ArgValue = std::variant<bool, std::string>;

// The arguments after their types were checked against the row. A body picks them by position, so
// reordering a row's keys means changing the indexes in its body. A wrong index makes at() throw
// and a wrong kind makes std::get throw; dispatch_command catches both and rejects the call.
struct CommandArgs {
  std::vector<ArgValue> values;  // in the table's key order
  bool flag(std::size_t i) const { return std::get<bool>(values.at(i)); }
  const std::string& text(std::size_t i) const { return std::get<std::string>(values.at(i)); }
};

// A body's answer: the result's JSON text, or the error text.
using Outcome = Result<std::string>;
using SyncBody = Outcome (*)(const AppHandle&, const CommandArgs&);
// A pool-run command's body, run on the pool with the handle it was given.
using PoolFn = Outcome (*)(const AppHandle&);

enum class Runs { event_loop, pool };

// How a pool-run command runs: its label in a panic's text, and the shared
// job that calls arriving meanwhile join (none: every call runs its own).
struct PoolRun {
  // Null in the rows that run on the event loop, which leave the whole PoolRun at its defaults.
  PoolFn body = nullptr;
  std::string_view label;
  std::optional<SharedJob> shared;
};

struct CommandSpec {
  std::string_view name;
  bool takes_app;
  // When set, dispatch_command rejects an event-loop call whose handle has no runtime, since such
  // bodies dereference it without a check of their own.
  bool takes_runtime;
  // Holds at most three arguments. Slots a row leaves out get kind none, so the real ones must
  // come first without a gap.
  std::array<ArgSpec, 3> args;
  Runs runs;
  SyncBody body;  // event-loop commands; null for the pool-run ones
  PoolRun pool{};
};

// Commands with nothing to return resolve with the JSON literal null; a failed Status passes its
// text on as the rejection.
Outcome null_answer(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return std::string("null");
}

Outcome desktop_logs_command(const AppHandle& app, const CommandArgs&) {
  return json::to_json(desktop_logs(*app.runtime));
}

Outcome get_seed_node_mode_command(const AppHandle& app, const CommandArgs&) {
  return json::to_json(desktop_get_seed_node_mode(*app.runtime));
}

Outcome set_seed_node_mode_command(const AppHandle& app, const CommandArgs& args) {
  return null_answer(desktop_set_seed_node_mode(app, args.flag(0)));
}

// Having no report is not an error: the call resolves with null.
Outcome get_seed_setup_report_command(const AppHandle& app, const CommandArgs&) {
  const std::optional<SeedSetupReport> report = desktop_get_seed_setup_report(*app.runtime);
  return report ? json::to_json(*report) : std::string("null");
}

Outcome is_seed_setup_running_command(const AppHandle& app, const CommandArgs&) {
  return json::to_json(desktop_is_seed_setup_running(*app.runtime));
}

Outcome rerun_seed_setup_command(const AppHandle& app, const CommandArgs&) {
  rerun_seed_setup(app);
  return std::string("null");
}

Outcome get_duckdns_config_command(const AppHandle& app, const CommandArgs&) {
  return json::to_json(desktop_get_duckdns_config(*app.runtime));
}

// Index 0 is the subdomain and 1 the token, as the table row lists them.
Outcome set_duckdns_config_command(const AppHandle& app, const CommandArgs& args) {
  return null_answer(desktop_set_duckdns_config(app, args.text(0), args.text(1)));
}

Outcome desktop_reset_tor_identity_command(const AppHandle& app, const CommandArgs&) {
  reset_tor_identity(app);
  return std::string("null");
}

Outcome get_onboarding_state_command(const AppHandle& app, const CommandArgs&) {
  return json::to_json(get_onboarding_state(*app.runtime));
}

// The flags follow the row's order: seedNodeMode, autostartEnabled, participateInTestnet. All
// three are booleans, so a swapped index would still compile and run.
Outcome complete_first_run_command(const AppHandle& app, const CommandArgs& args) {
  return null_answer(complete_first_run(app, args.flag(0), args.flag(1), args.flag(2)));
}

Outcome skip_first_run_command(const AppHandle& app, const CommandArgs&) { return null_answer(skip_first_run(app)); }

Outcome reset_first_run_command(const AppHandle& app, const CommandArgs&) { return null_answer(reset_first_run(app)); }

Outcome get_autostart_enabled_command(const AppHandle& app, const CommandArgs&) {
  return std::string(get_autostart_enabled(*app.runtime) ? "true" : "false");
}

Outcome set_autostart_enabled_command(const AppHandle& app, const CommandArgs& args) {
  return null_answer(set_autostart_enabled(app, args.flag(0)));
}

// Runs on a pool thread, where the wait for a node does not hold up the event loop. A failed start
// becomes the rejection text.
Outcome bootstrap_task(const AppHandle& app) {
  auto result = start_or_attach_node(app);
  if (!result) return std::unexpected(result.error());
  return json::to_json(*result);
}

Outcome status_task(const AppHandle& app) { return json::to_json(collect_runtime_status(app)); }

Outcome diagnostics_task(const AppHandle& app) { return json::to_json(collect_diagnostics(app)); }

Outcome seed_status_task(const AppHandle& app) { return json::to_json(collect_seed_node_status(app)); }

Outcome shutdown_task(const AppHandle& app) { return null_answer(stop_managed_node(*app.runtime)); }

Outcome connectivity_task(const AppHandle& app) {
  return json::to_json(desktop_get_connectivity_report(*app.runtime));
}

constexpr ArgSpec kEnabled{"enabled", ArgKind::boolean};

// clang-format off
constexpr std::array<CommandSpec, 21> kCommands{{
    {"desktop_logs", false, true, {}, Runs::event_loop, desktop_logs_command},
    // The stop waits up to the node's grace, so it runs off the event loop.
    {"desktop_shutdown", false, true, {}, Runs::pool, nullptr, {shutdown_task, "shutdown", std::nullopt}},
    {"desktop_get_seed_node_mode", false, true, {}, Runs::event_loop, get_seed_node_mode_command},
    {"desktop_set_seed_node_mode", true, true, {kEnabled}, Runs::event_loop, set_seed_node_mode_command},
    {"desktop_get_seed_setup_report", false, true, {}, Runs::event_loop, get_seed_setup_report_command},
    {"desktop_is_seed_setup_running", false, true, {}, Runs::event_loop, is_seed_setup_running_command},
    {"desktop_rerun_seed_setup", true, false, {}, Runs::event_loop, rerun_seed_setup_command},
    {"desktop_get_duckdns_config", false, true, {}, Runs::event_loop, get_duckdns_config_command},
    {"desktop_set_duckdns_config", true, true,
     {ArgSpec{"subdomain", ArgKind::string}, ArgSpec{"token", ArgKind::string}}, Runs::event_loop,
     set_duckdns_config_command},
    // Asks Tor whether it answers, which a hung Tor makes wait.
    {"desktop_get_connectivity_report", false, true, {}, Runs::pool, nullptr,
     {connectivity_task, "connectivity report", SharedJob::connectivity}},
    {"desktop_reset_tor_identity", true, true, {}, Runs::event_loop, desktop_reset_tor_identity_command},
    {"desktop_get_onboarding_state", false, true, {}, Runs::event_loop, get_onboarding_state_command},
    {"desktop_complete_first_run", true, true,
     {ArgSpec{"seedNodeMode", ArgKind::boolean}, ArgSpec{"autostartEnabled", ArgKind::boolean},
      ArgSpec{"participateInTestnet", ArgKind::boolean}}, Runs::event_loop, complete_first_run_command},
    {"desktop_skip_first_run", true, true, {}, Runs::event_loop, skip_first_run_command},
    {"desktop_get_autostart_enabled", false, true, {}, Runs::event_loop, get_autostart_enabled_command},
    {"desktop_set_autostart_enabled", true, true, {kEnabled}, Runs::event_loop, set_autostart_enabled_command},
    {"desktop_reset_first_run", true, true, {}, Runs::event_loop, reset_first_run_command},
    {"desktop_bootstrap", true, false, {}, Runs::pool, nullptr, {bootstrap_task, "bootstrap", std::nullopt}},
    {"desktop_status", true, false, {}, Runs::pool, nullptr, {status_task, "status", std::nullopt}},
    {"desktop_diagnostics", true, false, {}, Runs::pool, nullptr,
     {diagnostics_task, "diagnostics", SharedJob::diagnostics}},
    {"desktop_seed_status", true, false, {}, Runs::pool, nullptr,
     {seed_status_task, "seed status", SharedJob::seed_status}},
}};
// clang-format on

static_assert(std::ranges::all_of(kCommands,
                                  [](const CommandSpec& c) {
                                    // Checked at compile time because both dispatch paths call
                                    // their function pointer without a null test: a row with no
                                    // body, two bodies or the wrong one does not build.
                                    return c.runs == Runs::pool ? c.pool.body != nullptr && !c.body
                                                                : c.body != nullptr && !c.pool.body;
                                  }),
              "every command has the one body of the way it runs");

// Derived from the table at compile time, so the two cannot drift apart. It has static storage,
// which keeps the span handed out by desktop_command_names valid for the whole run.
constexpr auto kCommandNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Compares the whole name, case included. The result points into the static table, so it never
// dangles; null means an unknown name.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The JSON arguments in table order, or the first one's error text.
Result<CommandArgs> read_json_args(const CommandSpec& spec, std::string_view args_json) {
  CommandArgs out;
  // Filled only when the row has an argument to read, so a command without arguments accepts
  // whatever text came with the call.
  std::optional<TopLevelJson> top;
  for (const ArgSpec& arg : spec.args) {
    if (arg.kind == ArgKind::none) break;
    if (!top) top = read_top_level(args_json);
    if (top->shape == TopLevelJson::Shape::invalid) {
      return std::unexpected(invalid_args(
          arg.key, spec.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                      arg.key)));
    }
    const std::string_view* raw = top->find(arg.key);
    // The first failing key ends the read. For example, desktop_set_duckdns_config called with
    // only a subdomain stores that at index 0, then fails on token with "command
    // desktop_set_duckdns_config missing required key token" inside the invalid-args text.
    if (raw == nullptr) {
      return std::unexpected(
          invalid_args(arg.key, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    // Reads just this key's raw value, so a type error concerns that value and not the whole
    // object.
    json::Reader reader(*raw);
    if (arg.kind == ArgKind::boolean) {
      bool value = false;
      if (!reader.read_bool(value)) return std::unexpected(invalid_args(arg.key, spec.name, reader.error_message()));
      out.values.emplace_back(value);
    } else {
      // The token is a secret: a type error never repeats a string's text.
      reader.set_hide_found_strings(true);
      std::string value;
      if (!reader.read_string(value)) return std::unexpected(invalid_args(arg.key, spec.name, reader.error_message()));
      out.values.emplace_back(std::move(value));
    }
  }
  return out;
}

void dispatch_to_pool(const CommandSpec& spec, const AppHandle& app, CommandReply reply) {
  const PoolRun& run = spec.pool;
  // Captures the handle by value: the body runs after this call has returned, and the copy's
  // shared pointers keep the runtime and paths alive until then.
  PoolBody body = [app, fn = run.body]() { return fn(app); };
  // If the job is already in flight, this body is dropped and the reply gets the running one's
  // result, which may have been gathered partly before this call arrived.
  if (run.shared) return run_shared_on_pool(*run.shared, run.label, std::move(body), std::move(reply));
  run_on_pool(run.label, std::move(body), std::move(reply));
}

}  // namespace

std::span<const std::string_view> desktop_command_names() { return kCommandNames; }

bool is_pool_command(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  return spec != nullptr && spec->runs == Runs::pool;
}

bool run_pool_command(const AppHandle& app, std::string_view name, CommandReply reply) {
  const CommandSpec* spec = find_command(name);
  // Event-loop commands are refused here too, and the reply is left uncalled, so a caller that
  // gets false still has to answer the page.
  if (spec == nullptr || spec->runs != Runs::pool) return false;
  dispatch_to_pool(*spec, app, std::move(reply));
  return true;
}

bool dispatch_command(const AppHandle& app, std::string_view name, std::string_view args_json, CommandReply reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  // Pool rows leave before the arguments are read, so args_json is ignored for them; their body
  // type takes only the handle.
  if (spec->runs == Runs::pool) return run_pool_command(app, name, std::move(reply));
  if (spec->takes_runtime && !app.runtime) {
    reject(reply, fmt::format("state not managed for field `runtime` on command `{}`", spec->name));
    return true;
  }
  auto args = read_json_args(*spec, args_json);
  // Rejected before the body runs, so a bad argument changes no state. The result is still true,
  // because the command exists and its reply was used.
  if (!args) {
    reject(reply, args.error());
    return true;
  }
  Outcome outcome;
  try {
    outcome = spec->body(app, *args);
  } catch (...) {
    // A panic on the event loop (a poisoned runtime): reported, and the call
    // gets the panic's text instead of no answer.
    const std::exception_ptr error = std::current_exception();
    report_exception(error);
    // Replaces the answer instead of replying here, which leaves a single place below that settles
    // the call.
    outcome = std::unexpected(exception_message(error));
  }
  // Outside the try block on purpose of order: an exception thrown by the reply itself is not
  // caught above and cannot cause a second reply.
  if (outcome) {
    reply(true, *outcome);
  } else {
    reject(reply, outcome.error());
  }
  return true;
}

}  // namespace qeln::desktop
