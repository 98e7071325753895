/*
 * Builds the status snapshots the page shows by combining three sources: the shared runtime state,
 * replies fetched from the node over HTTP, and live checks of the router, the listening sockets
 * and Tor. The collectors copy what they need under the runtime lock, release it for slow work,
 * then lock again to read or store results, so state can change between the two lock periods.
 * Reachability takes two steps: node_listeners_now gathers evidence without holding the lock
 * across its checks, and connectivity_report weighs that evidence against the state without any
 * I/O. collect_diagnostics also acts: it stores resolved paths and stops the managed node when an
 * update is required.
 */
#include "reports/status_reports.h"

#include <fmt/core.h>

#include "node/build_info.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "node/resources.h"
#include "node/seed_node_config.h"
#include "node/update_gate.h"
#include "ledger/text.h"
#include "net/local_addresses.h"
#include "net/tcp_listeners.h"
#include "runtime/config.h"
#include "state/json_members.h"
#include "state/runtime_state.h"
#include "net/outside_text.h"
#include "net/upnp_client.h"
#include "tor/tor_control.h"
#include "tor/tor_manager.h"

namespace qeln::desktop {
namespace {

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// A missing member and one that does not parse as T both give none, so a node that changes a
// field's type blanks that field and the rest of the report survives.
template <class T>
std::optional<T> member_as(const TopLevelJson& top, std::string_view key) {
  const std::string_view* raw = top.find(key);
  if (raw == nullptr) return std::nullopt;
  auto value = json::parse<T>(*raw);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Any JSON value as compact text; a number keeps its digits exactly.
std::optional<std::string> member_as_json_text(const TopLevelJson& top, std::string_view key) {
  const std::string_view* raw = top.find(key);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text = trim_whitespace(*raw);
  // Number text is returned before any parsing, so a work total with more digits than a 64-bit
  // integer or a double can hold is not rounded. Only the first character is checked here.
  if (!text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) return std::string(text);
  auto value = json::parse<json::Value>(text);
  if (!value) return std::nullopt;
  return json::to_json(*value);
}

}  // namespace

std::vector<std::string> startup_warnings(bool rpc_ready, bool started_by_app,
                                          const std::optional<std::string>& last_error) {
  std::vector<std::string> out;
  if (last_error) {
    // The busy case is recognised by these phrases inside the error text, so rewording the
    // messages where they are produced would turn it into the generic warning.
    if (last_error->find("port is busy") != std::string::npos || last_error->find("already running") != std::string::npos) {
      out.emplace_back(kNodeBusyText);
    } else {
      out.push_back("Last startup error: " + *last_error);
    }
  }
  // This condition and the next exclude each other. A ready node that the app started adds
  // neither, so without a last error the list stays empty.
  if (rpc_ready && !started_by_app) out.emplace_back("Node already running externally; desktop app is reusing it.");
  if (!rpc_ready) out.emplace_back("Node RPC is not reachable on configured localhost port.");
  return out;
}

std::optional<std::uint64_t> restart_in_seconds(const DesktopRuntimeState& state, bool rpc_ready, Instant now) {
  if (rpc_ready || !state.node_wanted || state.stop_requested || !state.restart_due_at) return std::nullopt;
  // A restart already due returns here, so the difference below is positive and its cast to
  // unsigned cannot wrap.
  if (*state.restart_due_at <= now) return 0;
  // Rounded up because 0 means the start is due: 1.2 s left gives 2 and 0.3 s gives 1, where
  // rounding down would give 0 too early.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*state.restart_due_at - now);
  return static_cast<std::uint64_t>(left.count());
}

RuntimeStatus collect_runtime_status(const AppHandle& app) {
  RuntimeStatus out;
  std::string addr;
  {
    RuntimeLock state = app.runtime->lock();
    addr = rpc_address_or_default(*state);
  }
  // Here rpc_url is the status endpoint, while collect_diagnostics puts the bare base address into
  // its field of the same name.
  out.rpc_url = fmt::format("http://{}/api/status", addr);
  out.dashboard_url = fmt::format("http://{}/", addr);
  out.rpc_ready = node_answers(addr);
  // Locked again only after the probe, so these two fields may be slightly newer than rpc_ready.
  RuntimeLock state = app.runtime->lock();
  out.started_by_app = state->started_by_app;
  out.last_error = state->last_error;
  return out;
}

DiagnosticsReport collect_diagnostics(const AppHandle& app) {
  DesktopRuntime& runtime = *app.runtime;
  DiagnosticsReport out;
  std::string addr;
  {
    RuntimeLock state = runtime.lock();
    addr = rpc_address_or_default(*state);
    // Only unset paths are resolved, and a hit is stored in the shared state for later calls. A
    // failed lookup leaves the path empty, so the next report tries again.
    if (!state->node_binary) {
      if (auto found = resolve_node_binary(app, *state)) state->node_binary = *found;
    }
    if (!state->config_path) {
      if (auto found = resolve_testnet_config(app, *state)) state->config_path = *found;
    }
    if (!state->data_root) {
      if (auto found = resolve_data_root(app, *state)) state->data_root = *found;
    }
  }
  out.rpc_url = fmt::format("http://{}", addr);
  out.dashboard_url = out.rpc_url + "/";
  const ProbeOutcome probe = probe_node_rpc(addr);
  const bool rpc_ready = probe == ProbeOutcome::node;
  // Must come before required_update_url is read below, so that the decision to stop the node
  // rests on the refreshed status.
  refresh_update_status(app);
  std::optional<std::string> update_url;
  {
    RuntimeLock state = runtime.lock();
    // Taken before a possible stop, so the warnings describe the node as it was probed, not the
    // effects of stopping it.
    out.warnings = startup_warnings(rpc_ready, state->started_by_app, state->last_error);
    update_url = required_update_url(*state);
  }
  if (update_url) {
    out.update_required = true;
    out.update_download_url = update_url;
    {
      RuntimeLock state = runtime.lock();
      // Marked before the stop, while node_child still shows that there was a node to stop.
      // Without a child the flag keeps its value. The inner block ends first so that the lock is
      // free during the stop.
      if (state->node_child) state->node_stopped_for_update = true;
    }
    (void)stop_managed_node(runtime);
  }
  out.app_version = std::string(kDesktopVersion);
  out.node_version = std::string(kBundledNodeVersion);
  out.commit = std::string(source_revision());
  // One lock covers the rest of the report, so the remaining state fields agree with each other
  // and already reflect a stop made above.
  RuntimeLock state = runtime.lock();
  out.node_binary_path = path_text(state->node_binary);
  out.data_dir = path_text(state->data_root);
  out.config_path = path_text(state->config_path);
  if (state->data_root) {
    out.desktop_log_path = (*state->data_root / "desktop.log").string();
    out.node_log_path = (*state->data_root / "node.log").string();
    out.crash_log_path = (*state->data_root / "crash.log").string();
  }
  out.last_error = state->last_error;
  out.started_by_app = state->started_by_app;
  out.restart_count = state->restart_count;
  out.last_crash_error = state->last_crash_error;
  out.rpc_ready = rpc_ready;
  out.restart_in_seconds = restart_in_seconds(*state, rpc_ready, Clock::now());
  // The attempt number is given only beside a countdown, since it has no meaning when no restart
  // is planned.
  if (out.restart_in_seconds) out.restart_attempt = state->restart_due_attempt;
  if (!rpc_ready && state->start_failure) {
    out.start_failure = state->start_failure;
    out.start_failure_repeats = state->start_failure_repeats;
  }
  out.rpc_silent = probe == ProbeOutcome::silent;
  out.waiting_for_port = !rpc_ready && state->rpc_port_held_by_other && state->node_wanted && !state->stop_requested;
  // The state's flag alone is not enough: it counts only while this report also finds that an
  // update is required.
  out.node_stopped_for_update = out.update_required && state->node_stopped_for_update;
  return out;
}

void fill_seed_status_from_replies(SeedNodeStatus& status, const std::optional<std::string>& status_body,
                                   const std::optional<std::string>& peers_body) {
  TopLevelJson status_reply;
  TopLevelJson peers_reply;
  if (status_body) status_reply = read_top_level(*status_body);
  if (peers_body) peers_reply = read_top_level(*peers_body);
  const bool have_status = status_reply.shape != TopLevelJson::Shape::invalid;
  // Running means that the status reply could be read, not that it held the expected members: a
  // reply without a height still counts, with height left empty.
  status.running = have_status;
  status.height = member_as<std::uint64_t>(status_reply, "height");
  status.tip_hash = member_as<std::string>(status_reply, "tip_hash");
  status.cumulative_work = member_as_json_text(status_reply, "cumulative_work");
  status.peer_count = member_as<std::uint64_t>(peers_reply, "peer_count");
  // The fallback applies only when the peers reply gave no usable count. A count of 0 from that
  // reply is a real value and is kept.
  if (!status.peer_count) status.peer_count = member_as<std::uint64_t>(status_reply, "peer_count");
  // Cleared first because the assignment below happens only for a non-empty list whose last
  // element is a string. Otherwise a reused status would keep an old peer.
  status.last_peer.reset();
  if (auto peers = member_as<json::Value>(peers_reply, "peers")) {
    if (const auto* list = peers->get_if<json::Value::Array>(); list != nullptr && !list->empty()) {
      if (const auto* last = list->back().get_if<std::string>()) status.last_peer = *last;
    }
  }
  if (!have_status) {
    status.sync_status = "Offline";
  } else if (status.peer_count && *status.peer_count != 0) {
    status.sync_status = "Online";
  } else {
    status.sync_status = "Online (No Peers)";
  }
}

SeedNodeStatus collect_seed_node_status(const AppHandle& app) {
  SeedNodeStatus out;
  std::string addr;
  // Called before the lock below is taken, since it locks the runtime itself and may wait on the
  // router and on Tor.
  const NodeListenersNow listeners = node_listeners_now(*app.runtime);
  {
    RuntimeLock state = app.runtime->lock();
    addr = rpc_address_or_default(*state);
    out.restart_count = state->restart_count;
    out.last_error = state->last_error;
    out.public_reachability = public_reachability_text(*state, listeners);
    if (state->node_ready_at) {
      out.uptime_seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *state->node_ready_at).count());
    }
  }
  const auto status_body = http_get_node(addr, "/api/status");
  const auto peers_body = http_get_node(addr, "/peers");
  fill_seed_status_from_replies(out, status_body, peers_body);
  return out;
}

// Copies what identifies the node's process so that the socket check can run after the lock is
// released. A query carries the child's pid or the RPC address, never both, and the child wins.
std::optional<NodeListenerQuery> node_listener_query(const DesktopRuntimeState& state, std::uint16_t port) {
  NodeListenerQuery query;
  query.port = port;
  if (state.node_child) {
    query.child_pid = state.node_child->pid();
    return query;
  }
  // Attached: answered once and not started by the desktop.
  if (!state.node_ready_at || state.started_by_app) return std::nullopt;
  query.rpc_addr = state.rpc_addr;
  return query;
}

bool node_listener_now(const NodeListenerQuery& query, ListenerReach reach) {
  std::optional<pid_t> pid = query.child_pid;
  // Whatever listens on the port counts only when it is the process that
  // serves the node's RPC address.
  if (!pid && query.rpc_addr) pid = process_listening_at(*query.rpc_addr);
  // When no process can be identified the answer is false, even if something else listens on the
  // port.
  return pid && process_listens(*pid, query.port, reach);
}

bool node_listener_public_now(const NodeListenerQuery& query) {
  return node_listener_now(query, ListenerReach::beyond_loopback);
}

namespace {

bool mapping_held(const DesktopRuntimeState& state) {
  // The lease is compared with the clock on each call, so a mapping still recorded in the state
  // stops counting once its lease has run out.
  return state.seed_node_mode && state.router_mapping && state.router_mapping->lease_ends > Clock::now();
}

bool tor_ready(const DesktopRuntimeState& state) { return state.tor_state && state.tor_state->bootstrapped; }

}  // namespace

namespace {

// The router's word on the held mapping: kept a few seconds, else asked now.
RouterLook look_at_router(DesktopRuntime& runtime, const RouterMapping& mapping) {
  {
    RuntimeLock state = runtime.lock();
    // The kept answer is reused only for an equal mapping, so a new mapping never inherits the
    // verdict on the old one. At 2.9 s old it still serves; at 3 s the router is asked again.
    if (state->router_look && state->router_look->mapping == mapping &&
        Clock::now() - state->router_look->at < kRouterLookKept) {
      return *state->router_look;
    }
  }
  RouterLook look{mapping, RouterHolds::unknown, {}, {}};
  const GatewayService gateway{mapping.control_url, mapping.service_type};
  auto entry = port_mapping_entry(gateway, mapping.external_port,
                                  RunLimit(std::chrono::seconds(2), nullptr), kRouterLookWait);
  // Three failures are kept apart: an error leaves the verdict unknown, a successful answer
  // without an entry means nobody holds the port, and an entry without a client is unknown again.
  if (!entry) {
    look.detail = entry.error().text;
  } else if (!*entry) {
    look.holds = RouterHolds::nobody;
  } else if (!(*entry)->internal_client) {
    look.detail = "the router's answer names no internal client";
  } else if (*(*entry)->internal_client == mapping.internal_client) {
    look.holds = RouterHolds::ours;
  } else {
    look.holds = RouterHolds::other;
    look.detail = outside_text(*(*entry)->internal_client);
  }
  // Stamped after the answer arrives, so a slow reply does not use up the time it is kept.
  look.at = Clock::now();
  RuntimeLock state = runtime.lock();
  // The mapping may have been replaced or removed while the lock was released. The answer then
  // goes to this caller only, and neither the kept look nor the remap request is touched.
  if (state->router_mapping != mapping) return look;
  state->router_look = look;
  if (look.holds == RouterHolds::ours) state->router_mapping_confirmed = true;
  // Lost after the router had it: one run maps the port again.
  const bool lost = look.holds == RouterHolds::nobody || look.holds == RouterHolds::other;
  // The text identifies one loss of one mapping. Seeing the same loss on the next look builds the
  // same text and asks for nothing, while a mapping with a new lease end can trigger a remap
  // again.
  const std::string change = fmt::format("lost {} {}", mapping.internal_client, mapping.lease_ends_unix);
  // An unknown answer is no loss, so a silent router does not start a remap. Neither does a
  // mapping that the router was never seen to hold.
  if (lost && state->router_mapping_confirmed && state->seed_remap_done_for != change) {
    state->seed_remap_done_for = change;
    state->seed_remap_reason =
        look.holds == RouterHolds::nobody
            ? fmt::format("the router no longer holds the mapping of TCP port {} (it may have restarted); mapping "
                          "the port again",
                          mapping.external_port)
            : fmt::format("the router forwards TCP port {} to {} now; asking it again", mapping.external_port,
                          look.detail);
  }
  return look;
}

std::string_view router_problem(RouterHolds holds) {
  switch (holds) {
    case RouterHolds::nobody: return "router_lost";
    case RouterHolds::other: return "router_other";
    case RouterHolds::unknown: return "router_silent";
    case RouterHolds::ours: break;
  }
  return {};
}

}  // namespace

NodeListenersNow node_listeners_now(DesktopRuntime& runtime) {
  std::optional<NodeListenerQuery> direct;
  std::optional<RouterMapping> mapping;
  std::optional<NodeListenerQuery> tor;
  std::uint16_t tor_control_port = 0;
  std::optional<std::filesystem::path> data_root;
  {
    RuntimeLock state = runtime.lock();
    if (mapping_held(*state)) {
      // The listener is looked for under the mapping's external port number, so the router and the
      // node must use the same number.
      direct = node_listener_query(*state, state->router_mapping->external_port);
      mapping = state->router_mapping;
    }
    if (tor_ready(*state)) {
      tor_control_port = state->tor_control_port;
      data_root = state->data_root;
      if (state->tor_hidden_service_port != 0) tor = node_listener_query(*state, state->tor_hidden_service_port);
    }
  }
  NodeListenersNow out;
  if (mapping) {
    // The router forwards to the address the mapping names: once the machine
    // no longer holds it (another network, a new lease), or its link is
    // down, nobody is reached.
    const AddressHeld held = machine_holds_ipv4(mapping->internal_client);
    // The checks run in order and the first failure names the problem. The local address check
    // comes first, so the router is not asked about a mapping that leads nowhere.
    if (held == AddressHeld::no) {
      out.direct_problem = "address_gone";
    } else if (held == AddressHeld::on_down_link) {
      out.direct_problem = "link_down";
    } else if (const RouterLook look = look_at_router(runtime, *mapping); look.holds != RouterHolds::ours) {
      out.direct_problem = std::string(router_problem(look.holds));
    } else if (!direct || !node_listener_now(*direct, ListenerReach::beyond_loopback)) {
      // Also the result when no node runs or is attached, because there is then no query to check.
      out.direct_problem = "not_listening";
    } else {
      out.direct = true;
    }
  }
  out.tor = tor && node_listener_now(*tor, ListenerReach::loopback);
  if (tor_control_port != 0) {
    // A Tor that has stopped answering (hung, stopped), or that has lost the
    // network, carries no peer.
    auto cookie = data_root ? control_cookie_hex(tor_paths(*data_root))
                            : Result<std::string>(std::unexpected(std::string("no data folder")));
    // Without a cookie Tor is not contacted and the cookie's error becomes the reason: with no
    // data root the text is "Tor does not answer: no data folder".
    auto sees = cookie ? tor_sees_network(tor_control_port, *cookie, kTorAnswerWait)
                       : Result<bool>(std::unexpected(cookie.error()));
    if (!sees) {
      out.tor_silent = "Tor does not answer: " + sees.error();
    } else if (!*sees) {
      out.tor_silent = std::string("Tor sees no network: it reports its network as down");
    }
  }
  return out;
}

ConnectivityReport connectivity_report(const DesktopRuntimeState& state, const NodeListenersNow& listeners) {
  ConnectivityReport c;
  if (const auto& r = state.seed_report) {
    c.upnp_ok = r->upnp_p2p == SetupStepStatus::done;
    // mapping_held is checked again although the listeners were gathered from a held mapping,
    // because the lease may have ended or seed mode been switched off since then.
    c.direct_ipv4_ok = c.upnp_ok && !r->cgnat_suspected && mapping_held(state) && listeners.direct;
    if (c.upnp_ok && !c.direct_ipv4_ok) {
      if (!state.seed_node_mode) {
        c.direct_problem = "off";
      } else if (r->cgnat_suspected) {
        c.direct_problem = "cgnat";
      } else {
        // The listeners name no problem when they found no held mapping to examine. For example,
        // an expired lease leaves direct false and the problem empty, which is reported here as
        // "router_lost".
        c.direct_problem = listeners.direct_problem.value_or("router_lost");
      }
    }
    c.firewall_ok = r->firewall_p2p == SetupStepStatus::done;
    c.cgnat_suspected = r->cgnat_suspected;
    c.public_ip = r->public_ip;
  }
  if (const auto& tor = state.tor_state) {
    c.tor_active = tor->bootstrapped;
    c.onion_address = tor->onion_address;
    c.last_error = tor->last_error;
  }
  c.tor_bootstrapping = state.tor_phase == TorPhase::starting;
  c.tor_answering = c.tor_active && !listeners.tor_silent;
  // Replaces the error stored in tor_state, since the live finding explains why an active Tor does
  // not count now.
  if (c.tor_active && listeners.tor_silent) c.last_error = listeners.tor_silent;
  // The hidden service forwards to the node's own listener, which must be
  // up, through a Tor that answers.
  c.reachable = c.direct_ipv4_ok || (c.tor_answering && listeners.tor);
  return c;
}

std::string public_reachability_text(const DesktopRuntimeState& state, const NodeListenersNow& listeners) {
  const ConnectivityReport c = connectivity_report(state, listeners);
  // Direct reachability is named first even when Tor works too. Tor needs no seed report, so
  // "Reachable through Tor" can appear before any setup run has ended.
  if (c.direct_ipv4_ok) return "Reachable directly";
  if (c.reachable) return "Reachable through Tor";
  if (state.seed_report) return "Not reachable";
  return "Unknown (not checked)";
}

}  // namespace qeln::desktop
