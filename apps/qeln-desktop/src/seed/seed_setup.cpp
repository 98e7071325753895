/*
 * Runs the seed node's setup on worker threads and carries its results into the shared runtime
 * state. A run gathers its inputs under the runtime lock, does the slow router, address and
 * firewall work without it in run_seed_setup, then takes the lock again to publish the report and
 * the mapping record. One run goes at a time, guarded by seed_setup_running; a shared flag lets a
 * switch of the mode call a run off early. Switching the mode also moves the router mapping to the
 * earlier ones and restarts the node in a worker of its own. Because the mode can change while no
 * lock is held, it is read again before later steps act on it.
 */
#include "seed/seed_setup.h"


#include <algorithm>

#include <fmt/core.h>

#include "ddns/duckdns.h"
#include "ledger/text.h"
#include "logs/desktop_log.h"
#include "logs/worker_thread.h"
#include "net/outside_text.h"
#include "net/local_addresses.h"
#include "net/public_address.h"
#include "node/node_child.h"
#include "node/resources.h"
#include "node/seed_node_config.h"
#include "seed/firewall_record.h"
#include "seed/mapping_record.h"
#include "seed/router.h"
#include "seed/tor_link.h"
#include "settings/desktop_settings.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;

// How long a run waits at its end for a node start (or a restart onto the
// seed configuration) to settle before it looks at the P2P listener.
constexpr auto kListenerSettleWait = 60s;
// The listener is looked at afresh at this interval: 60 s of settling leaves room for about 120
// looks.
constexpr auto kPollInterval = 500ms;

// True once the node's own P2P listener is bound where peers from outside
// reach it; waits while a node start or restart is under way, false when
// none is and it is not.
bool p2p_listener_settled_public(const AppHandle& app, std::uint16_t port) {
  // The deadline is tested after a look, so the listener is checked at least once, and a node that
  // never settles gives false after about a minute.
  const Instant until = Clock::now() + kListenerSettleWait;
  for (;;) {
    std::optional<NodeListenerQuery> query;
    {
      // The lock covers just the building of the query. The look at the listener below runs
      // without it, so a start or restart can go on meanwhile.
      RuntimeLock state = app.runtime->lock();
      query = node_listener_query(*state, port);
    }
    if (query && node_listener_public_now(*query)) return true;
    RuntimeLock state = app.runtime->lock();
    // Any one of three states counts as settling: a start under way, a restart still pending, or a
    // wanted node that is not ready yet. With none of them, another look would find nothing new,
    // so the wait ends at once.
    const bool settling =
        state->start_in_progress || state->node_restart_pending || (state->node_wanted && !state->node_ready_at);
    if (!settling || Clock::now() >= until) return false;
    // The predicate is never true, so this is a plain pause until the next look, not a wait for an
    // event.
    state.wait_until(Clock::now() + kPollInterval, [] { return false; });
  }
}

// Gateway, client and outside port identify a mapping. The lease is left out on purpose: the same
// mapping with 300 s left and with a fresh 21600 s must match, or the record would hold it twice.
bool same_mapping(const RouterMapping& a, const RouterMapping& b) {
  return a.control_url == b.control_url && a.internal_client == b.internal_client && a.external_port == b.external_port;
}

// Takes the state rather than the lock, so callers hold the lock already. The root in the state
// wins over the one found through the paths; with neither, the result is empty and callers must
// cope with that.
std::optional<std::filesystem::path> known_data_root(const AppHandle& app, const DesktopRuntimeState& state) {
  if (state.data_root) return state.data_root;
  if (auto found = data_root_location(*app.paths)) return found->path;
  return std::nullopt;
}

// Deletes a mapping of ours after seed mode went off (it waits in the
// record's earlier mappings meanwhile). One the router refuses to delete
// stays there, with the lease the router gives it, for the later runs.
void delete_mapping_logged(const AppHandle& app, const RouterMapping& mapping) {
  // The request to the router blocks, so it is made before the lock is taken. The record is read
  // afterwards, so that changes made to it during the request are kept.
  const DeleteOutcome deleted = delete_router_mapping(mapping);
  RuntimeLock state = app.runtime->lock();
  const auto data_root = known_data_root(app, *state);
  MappingRecord record = router_record(*state, data_root);
  // The entry goes in both cases and is put back below when the delete failed. That way a failed
  // delete replaces the entry with its new lease end instead of adding a second one.
  std::erase_if(record.earlier, [&](const RouterMapping& m) { return same_mapping(m, mapping); });
  if (deleted.status) {
    append_log_line(*state, fmt::format("seed node mode off: router mapping of TCP port {} removed", mapping.external_port));
  } else {
    RouterMapping kept = mapping;
    // A lease of 7200 s given by the router moves the recorded end to two hours from now. Without
    // a value, or with 0, the end recorded before stays.
    if (deleted.lease_left && *deleted.lease_left != 0) {
      kept = router_mapping_for(mapping.control_url, mapping.service_type, mapping.internal_client,
                                mapping.external_port, std::chrono::seconds(*deleted.lease_left));
    }
    append_log_line(*state, fmt::format("seed node mode off: {}; the router still forwards TCP port {} to {} and may "
                                        "hold that mapping until {}; the next seed setup runs try again",
                                        deleted.status.error(), mapping.external_port,
                                        outside_text(mapping.internal_client), utc_minute_text(kept.lease_ends_unix)));
    record.earlier.push_back(std::move(kept));
  }
  store_router_record(*state, data_root, std::move(record));
}

// After a change of seed mode: deletes the router mapping (mode off) and
// restarts the node the desktop started onto the matching configuration.
void seed_mode_changed_thread(const AppHandle& app, std::optional<RouterMapping> mapping, bool restart) {
  // The mapping was taken out of the held place when the mode went off, and this thread may start
  // later, so the mode is read again before anything is deleted.
  if (mapping) {
    bool still_off = false;
    {
      RuntimeLock state = app.runtime->lock();
      // Switched on again meanwhile: the next run renews the mapping.
      still_off = !state->seed_node_mode;
    }
    if (still_off) delete_mapping_logged(app, *mapping);
  }
  if (!restart) return;
  // Clears the pending flag on each way out from here, early returns and exceptions included.
  // While the flag is set, p2p_listener_settled_public regards the node as settling, so a flag
  // left behind would make it wait its full time.
  struct PendingGuard {
    const AppHandle& app;
    ~PendingGuard() {
      if (app.runtime->poisoned()) return;
      RuntimeLock state = app.runtime->lock_ignoring_poison();
      state->node_restart_pending = false;
      app.runtime->notify_all();
    }
  } guard{app};
  std::optional<ChildProcess> child;
  std::uint64_t generation = 0;
  {
    RuntimeLock state = app.runtime->lock();
    // A node that is still starting has to come up before it can be stopped. If it has not done so
    // in 60 s, the check below gives up the restart.
    state.wait_until(Clock::now() + kListenerSettleWait, [&] { return !state->start_in_progress; });
    // Nothing to do when the child is gone or no longer wanted, or when it already runs on the
    // configuration that fits the mode. The last happens when the mode was switched off and on
    // again before this thread got here.
    if (!state->node_child || !state->node_wanted || state->start_in_progress ||
        state->node_child_seed_config == state->seed_node_mode) {
      return;
    }
    append_log_line(*state, fmt::format("seed node mode: restarting the node so that it listens for peers {}",
                                        state->seed_node_mode ? "beyond loopback" : "on loopback only"));
    // The stop and the reading of its generation share one lock, so the number belongs to this
    // stop. The waiting and the new start follow below without the lock, while the guard still
    // keeps the restart marked as pending.
    child = begin_stop_managed_node(*state);
    generation = state->stop_generation;
    app.runtime->notify_all();
  }
  finish_node_restart(app, std::move(child), generation, "seed node mode", "seed node mode: node restart failed");
}

// Keeps the firewall rule the run confirmed; a re-check the user asked for
// that confirmed none forgets what was recorded for the port.
void record_firewall_outcome(const AppHandle& app, const std::optional<std::filesystem::path>& data_root,
                             std::vector<std::string> keys, const SeedRunOutcome& outcome, std::uint16_t port,
                             bool recheck) {
  if (!data_root) return;
  // The leading space keeps ports apart that end in the same digits: " 8333" matches a key ending
  // in " 8333" but not one ending in " 18333".
  const std::string suffix = fmt::format(" {}", port);
  const std::size_t before = keys.size();
  if (recheck && outcome.confirmed_firewall_rule.empty()) {
    std::erase_if(keys, [&](const std::string& key) { return key.ends_with(suffix); });
  }
  // A rule that is on the list already is not added again, so repeated runs do not make the list
  // grow.
  const bool added = !outcome.confirmed_firewall_rule.empty() &&
                     std::find(keys.begin(), keys.end(), outcome.confirmed_firewall_rule) == keys.end();
  if (added) keys.push_back(outcome.confirmed_firewall_rule);
  // Saves the write when nothing changed. Keys are erased only if no rule was confirmed, so an
  // erase and an addition never cancel out in the size.
  if (!added && keys.size() == before) return;
  Status saved = ensure_private_folder(*data_root);
  if (saved) saved = save_confirmed_firewall_rules(*data_root, keys);
  if (!saved) {
    RuntimeLock state = app.runtime->lock();
    append_log_line(*state, "seed setup: " + saved.error());
  }
}

// After a run that reached the router: the record becomes what the router
// holds of ours now. Earlier mappings that came in while the run went
// (seed mode switched off meanwhile) stay; with seed mode off the mapping
// the run made waits among them for its delete.
void record_router_outcome(DesktopRuntimeState& state, const std::optional<std::filesystem::path>& data_root,
                           const std::vector<RouterMapping>& asked, const SeedRunOutcome& outcome, bool mode_on) {
  // The record is read anew here, not taken from the start of the run, since a switch of the mode
  // may have altered it in between.
  MappingRecord record = router_record(state, data_root);
  auto known = [](const std::vector<RouterMapping>& list, const RouterMapping& m) {
    return std::any_of(list.begin(), list.end(), [&](const RouterMapping& o) { return same_mapping(o, m); });
  };
  // What the run reports replaces what it was asked about; entries it was not asked about are
  // carried over. With A and B asked, B reported and A, B and C in the record, the result is B and
  // C: A is gone from the router, C came in during the run.
  std::vector<RouterMapping> earlier = outcome.earlier;
  for (const RouterMapping& m : record.earlier) {
    if (!known(asked, m) && !known(earlier, m) && !(outcome.mapping && same_mapping(m, *outcome.mapping))) {
      earlier.push_back(m);
    }
  }
  // Stays empty when the run reached the router but made no mapping. A mapping held before then
  // lives on only if the run listed it among the earlier ones.
  std::optional<RouterMapping> held;
  if (outcome.mapping && mode_on) held = outcome.mapping;
  if (outcome.mapping && !mode_on) earlier.push_back(*outcome.mapping);
  // The last look at the router and its confirmation belong to the mapping held so far. They must
  // not be shown for a different one, so both are dropped when it changes.
  if (held != state.router_mapping) {
    state.router_look.reset();
    state.router_mapping_confirmed = false;
  }
  store_router_record(state, data_root, MappingRecord{held, std::move(earlier)});
}

// Body of one run, started by spawn_run, which has set seed_setup_running. The flag is cleared in
// the middle, once the report is published; dynamic DNS and Tor come after that.
void seed_setup_thread(const AppHandle& app, bool recheck, std::shared_ptr<const std::atomic<bool>> called_off) {
  SeedRunInputs inputs;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data_root;
  {
    RuntimeLock state = app.runtime->lock();
    append_log_line(*state, "seed setup: starting (UPnP, firewall, public IP detection)");
    config = state->config_path;
    if (!config) {
      if (auto found = resolve_testnet_config(app, *state)) config = *found;
    }
    data_root = state->data_root;
    if (!data_root) {
      if (auto found = data_root_location(*app.paths)) data_root = found->path;
    }
    inputs.rpc_port = port_of_address(rpc_address_or_default(*state)).value_or(28332);
    // The held mapping is passed along with the earlier ones, so that a run on a machine whose
    // address has changed can delete the mapping that points to the old address.
    const MappingRecord record = router_record(*state, data_root);
    if (record.held) inputs.ours.push_back(*record.held);
    inputs.ours.insert(inputs.ours.end(), record.earlier.begin(), record.earlier.end());
  }
  // Rules seen in place before are trusted, unless the user asked to check.
  const std::vector<std::string> recorded =
      data_root ? load_confirmed_firewall_rules(*data_root) : std::vector<std::string>{};
  if (!recheck) inputs.confirmed_firewall_rules = recorded;
  const LoadedNetworkSettings network = load_network_settings(*app.paths);
  inputs.network = network.settings;
  inputs.firewall.program_dirs = system_program_dirs(network.settings);
  inputs.firewall.ufw_conf = network.settings.ufw_conf;
  inputs.p2p_port = config ? p2p_port_from_config(*config) : kDefaultP2pPort;
  // The limit shares the flag with the runtime state: storing true there ends this run's steps,
  // even though the worker holds no lock.
  inputs.limit = RunLimit(network.settings.run_timeout, std::move(called_off));
  if (network.problem) {
    RuntimeLock state = app.runtime->lock();
    append_log_line(*state, "network settings not used: " + outside_text(*network.problem));
  }

  // Done without the lock, since it blocks on the network. Whatever was read from the state above
  // may be out of date when it returns.
  SeedRunOutcome outcome = run_seed_setup(inputs);
  record_firewall_outcome(app, data_root, recorded, outcome, inputs.p2p_port, recheck);
  // Read once and kept, so that the listener wait and the choice to start a new run rest on the
  // same answer. A run called off skips the wait, which could last a minute.
  const bool stopped = inputs.limit.called_off();
  const bool listener_public = !stopped && p2p_listener_settled_public(app, inputs.p2p_port);

  bool mode_on = false;
  std::string subdomain;
  std::string token;
  {
    RuntimeLock state = app.runtime->lock();
    for (const std::string& note : outcome.router_notes) append_log_line(*state, "seed setup: " + note);
    if (outcome.report.cgnat_suspected && outcome.no_public_address && outcome.report.public_ip) {
      append_log_line(*state, fmt::format("seed setup: the router has no public address of its own ({}) while the "
                                          "internet sees this machine at {}: carrier-grade NAT suspected",
                                          *outcome.no_public_address, *outcome.report.public_ip));
    }
    append_log_line(*state, seed_setup_done_line(outcome.report));
    if (!listener_public) {
      append_log_line(*state, fmt::format("seed setup: nothing listens for peers beyond loopback on TCP port {}; the "
                                          "node is not directly reachable",
                                          inputs.p2p_port));
    }
    state->seed_report = outcome.report;
    // Must be cleared before spawn_seed_setup_thread is called further down, which would otherwise
    // see a run in progress and do nothing.
    state->seed_setup_running = false;
    state->seed_run_called_off.reset();
    state->last_seed_setup_at = Clock::now();
    // Read under the same lock as the record is written, so that the place the mapping gets in the
    // record and the branch taken below agree.
    mode_on = state->seed_node_mode;
    // A run that found no usable gateway learned nothing about the mappings, so the record stays
    // as it was.
    if (outcome.router_reached) record_router_outcome(*state, data_root, inputs.ours, outcome, mode_on);
    // Copied out so that the DuckDNS request can run without the lock.
    subdomain = state->duckdns_subdomain;
    token = state->duckdns_token;
    app.runtime->notify_all();
  }
  if (!mode_on) {
    // Switched off during the run (or run while off): no port stays open
    // for it, and nothing more is started.
    if (outcome.mapping) delete_mapping_logged(app, *outcome.mapping);
    RuntimeLock state = app.runtime->lock();
    append_log_line(*state, "seed setup: seed node mode is off; dynamic DNS and Tor not started");
    return;
  }
  if (stopped) {
    // Switched off and on again while this run went: the new mode's run
    // starts now.
    spawn_seed_setup_thread(app);
    return;
  }
  // Both values are needed; one made of blanks alone counts as not set.
  if (!trim_whitespace(subdomain).empty() && !trim_whitespace(token).empty()) {
    const std::string result =
        update_duckdns(network.settings.duckdns_endpoint, subdomain, token, outcome.report.public_ip);
    RuntimeLock state = app.runtime->lock();
    append_log_line(*state, "DuckDNS update: " + result);
    state->duckdns_last_result = result;
  }
  if (outcome.report.cgnat_suspected) {
    {
      // The DuckDNS request above ran without the lock, so the mode may have gone off since it was
      // last read.
      RuntimeLock state = app.runtime->lock();
      if (!state->seed_node_mode) {
        append_log_line(*state, "seed setup: seed node mode is off; Tor not started");
        return;
      }
      append_log_line(*state, "seed setup: carrier-grade NAT suspected; starting the Tor hidden service");
    }
    start_tor_hidden_service(app);
  }
}

}  // namespace

// The checks go from direct evidence to comparison: an address in the carrier-grade range settles
// it, then a router without a public address, and last a difference between the router's address
// and the one the internet sees.
bool cgnat_suspected(const std::optional<LocalAddress>& local, const std::optional<std::string>& router_ipv4,
                     const std::optional<std::string>& public_ip, bool router_no_public) {
  // A VPN's own addresses often come from this range; they say nothing of
  // the internet connection.
  if (local && !local->tunnel && is_cgnat_address(local->ip)) return true;
  if (router_ipv4 && is_cgnat_address(*router_ipv4)) return true;
  // The internet sees a public address the router does not have: another
  // NAT in front of it (the provider's, or a second router).
  if (router_no_public && public_ip && is_public_ipv4(*public_ip)) return true;
  // With no public address detected there is nothing to compare the router's address with, and a
  // failed detection must not count as a suspicion.
  if (router_ipv4 && !public_ip) return false;
  // Equal addresses mean the router itself faces the internet. If the router reports one public
  // address and the internet sees another, some further NAT lies between them.
  if (router_ipv4) return *router_ipv4 != *public_ip;
  return false;
}

// Works from its inputs alone and takes no runtime lock, so the caller can run it while the state
// changes. A step that fails is noted in the report and the next ones still run.
SeedRunOutcome run_seed_setup(const SeedRunInputs& inputs) {
  SeedRunOutcome out;
  SeedSetupReport& report = out.report;
  const std::optional<LocalAddress> local = find_local_ipv4(inputs.network.route_probe);
  report.public_ip = detect_public_ip(inputs.network, inputs.limit);

  std::optional<std::string> router_ipv4;
  // A mapping needs a client address to forward to. Without one the router is not asked at all,
  // and the firewall steps go on regardless.
  if (local) {
    RouterStep router = map_p2p_port(
        local->ip, inputs.p2p_port,
        std::chrono::duration_cast<std::chrono::milliseconds>(inputs.network.upnp_search_timeout), inputs.limit,
        inputs.ours);
    report.upnp_p2p = router.status;
    report.upnp_p2p_detail = std::move(router.detail);
    // Copied, not moved: the cause is read again below to tell whether the router was reached.
    report.upnp_cause = router.cause;
    report.upnp_holder = router.holder;
    report.upnp_holder_until = router.holder_until;
    router_ipv4 = std::move(router.external_ipv4);
    // Any other cause counts as reached, a request without an answer included. The caller then
    // rewrites its mapping record from this outcome, so the earlier mappings have to be complete
    // in those cases too.
    out.router_reached = router.cause != kCauseNoGateway;
    out.mapping = std::move(router.mapping);
    out.earlier = std::move(router.earlier);
    out.router_notes = std::move(router.notes);
    out.no_public_address = std::move(router.no_public_address);
  } else {
    report.upnp_p2p = SetupStepStatus::unsupported;
    report.upnp_p2p_detail = "could not determine local IP";
  }
  report.cgnat_suspected =
      cgnat_suspected(local, router_ipv4, report.public_ip, out.no_public_address.has_value());

  // A copy, since the inputs are const and the firewall step needs this run's limit, so that
  // calling off the run reaches it as well.
  FirewallSettings firewall = inputs.firewall;
  firewall.limit = inputs.limit;
  const FirewallStep p2p = ensure_firewall_rule(firewall, p2p_rule_name(inputs.p2p_port), inputs.p2p_port,
                                                inputs.confirmed_firewall_rules);
  report.firewall_p2p = p2p.status;
  report.firewall_p2p_detail = p2p.detail;
  out.confirmed_firewall_rule = p2p.confirmed_key;
  const FirewallStep rpc = rpc_firewall_step(inputs.rpc_port);
  report.firewall_rpc = rpc.status;
  report.firewall_rpc_detail = rpc.detail;
  if (local) report.local_ip = local->ip;
  report.p2p_port = inputs.p2p_port;
  return out;
}

// Called with the runtime lock held, so it must stay plain formatting and not take that lock
// itself.
std::string seed_setup_done_line(const SeedSetupReport& r) {
  return fmt::format(
      "seed setup: done | local_ip={} public_ip={} cgnat_suspected={} upnp_p2p={} ({}) firewall_p2p={} ({}) "
      "firewall_rpc={} ({})",
      debug_text(r.local_ip), debug_text(r.public_ip), r.cgnat_suspected, setup_step_log_text(r.upnp_p2p),
      r.upnp_p2p_detail, setup_step_log_text(r.firewall_p2p), r.firewall_p2p_detail, setup_step_log_text(r.firewall_rpc),
      r.firewall_rpc_detail);
}

namespace {

// A call made while a run is going is dropped, not queued, also when it asks for a re-check. Test
// and set happen under one lock, so two callers cannot both start a run.
void spawn_run(const AppHandle& app, bool recheck) {
  // Owned jointly by the state and the run: the state may let go of it while the run's limit still
  // reads it.
  auto called_off = std::make_shared<std::atomic<bool>>(false);
  {
    RuntimeLock state = app.runtime->lock();
    if (state->seed_setup_running) return;
    state->seed_setup_running = true;
    state->seed_run_called_off = called_off;
  }
  spawn_worker_thread([app, recheck, called_off] {
    // Meant for a run that ends by an exception. After a normal end it must not touch the flags:
    // the run has cleared them itself and may have started a successor, whose flags would be wiped
    // here.
    struct RunningGuard {
      const AppHandle& app;
      bool done = false;
      ~RunningGuard() {
        // A run that failed on the way must not block every later one.
        if (done || app.runtime->poisoned()) return;
        RuntimeLock state = app.runtime->lock_ignoring_poison();
        state->seed_setup_running = false;
        state->seed_run_called_off.reset();
      }
    } guard{app};
    seed_setup_thread(app, recheck, called_off);
    guard.done = true;
  });
}

}  // namespace

void spawn_seed_setup_thread(const AppHandle& app) { spawn_run(app, false); }

// Returning true uses up the cause, so the caller has to start a run then; asking again for the
// same cause gives false.
bool seed_mapping_needs_run(const AppHandle& app) {
  std::optional<RouterMapping> held;
  {
    RuntimeLock state = app.runtime->lock();
    if (!state->seed_node_mode || state->seed_setup_running) return false;
    // Taken out of the state as it is read, so that one reason leads to one run.
    if (auto reason = std::exchange(state->seed_remap_reason, std::nullopt)) {
      append_log_line(*state, "seed setup: " + *reason);
      return true;
    }
    // A mapping whose lease has run out is passed over, as the router no longer forwards to the
    // old address.
    if (state->router_mapping && state->router_mapping->lease_ends > Clock::now()) held = state->router_mapping;
  }
  // A link that is down keeps its address: nothing to map until it is back.
  if (!held || machine_holds_ipv4(held->internal_client) != AddressHeld::no) return false;
  // Names this mapping by address and lease end, so that a lost address triggers one run, not one
  // at each check. A mapping made later has another lease end and can trigger again.
  const std::string change = fmt::format("address {} {}", held->internal_client, held->lease_ends_unix);
  RuntimeLock state = app.runtime->lock();
  // The address check ran without the lock. If the held mapping was replaced meanwhile, its result
  // no longer applies.
  if (state->seed_remap_done_for == change || state->router_mapping != held) return false;
  state->seed_remap_done_for = change;
  append_log_line(*state, fmt::format("seed setup: this machine no longer has the address {} the router forwards TCP "
                                      "port {} to; mapping the port again",
                                      outside_text(held->internal_client), held->external_port));
  return true;
}

// With the re-check the recorded firewall rules are not handed to the run, and those for the port
// are forgotten if it confirms none.
void rerun_seed_setup(const AppHandle& app) { spawn_run(app, true); }

bool desktop_get_seed_node_mode(DesktopRuntime& runtime) { return runtime.lock()->seed_node_mode; }

Status desktop_set_seed_node_mode(const AppHandle& app, bool enabled) {
  std::optional<RouterMapping> mapping;
  bool restart = false;
  {
    RuntimeLock state = app.runtime->lock();
    state->seed_node_mode = enabled;
    if (auto saved = save_runtime_settings(*app.paths, *state, kSeedNodeModeField); !saved) return saved;
    append_log_line(*state, fmt::format("seed node mode set to {}", enabled));
    if (!enabled) {
      // The held mapping waits among the earlier ones until it is deleted.
      const auto data_root = known_data_root(app, *state);
      MappingRecord record = router_record(*state, data_root);
      mapping = std::move(record.held);
      record.held.reset();
      // Recorded before the delete is tried, so that the mapping is still known to later runs if
      // the program ends in between.
      if (mapping) record.earlier.push_back(*mapping);
      store_router_record(*state, data_root, std::move(record));
      // A run in progress ends now, its steps left failed.
      if (state->seed_run_called_off) state->seed_run_called_off->store(true);
    }
    // Marked here under the lock, before the worker exists, so that a setup run looking at the
    // listener already knows a restart is coming. The worker's guard clears the mark.
    if (state->node_wanted && (state->node_child || state->start_in_progress)) {
      restart = true;
      state->node_restart_pending = true;
    } else if (state->node_wanted && !state->started_by_app && state->node_ready_at) {
      append_log_line(*state, "seed node mode: the running node was not started by QELN Desktop; it listens for peers "
                              "as its own config says");
    }
  }
  if (!enabled) stop_tor_hidden_service(app);
  // Deleting the mapping and restarting the node can each take long, so both go to a worker and
  // the caller gets its answer at once.
  if (mapping || restart) {
    spawn_worker_thread([app, mapping, restart] { seed_mode_changed_thread(app, mapping, restart); });
  }
  // If a called-off run is still finishing, this call does nothing; that run sees the mode on
  // again at its end and starts the new one itself.
  if (enabled) spawn_seed_setup_thread(app);
  return {};
}

// Gives the report of the last run that got as far as publishing one, also while a newer run is
// under way.
std::optional<SeedSetupReport> desktop_get_seed_setup_report(DesktopRuntime& runtime) {
  return runtime.lock()->seed_report;
}

bool desktop_is_seed_setup_running(DesktopRuntime& runtime) { return runtime.lock()->seed_setup_running; }

ConnectivityReport desktop_get_connectivity_report(DesktopRuntime& runtime) {
  // Looked up before the lock is taken, since the call is given the runtime itself and not a
  // locked state.
  const NodeListenersNow listeners = node_listeners_now(runtime);
  RuntimeLock state = runtime.lock();
  return connectivity_report(*state, listeners);
}

}  // namespace qeln::desktop
