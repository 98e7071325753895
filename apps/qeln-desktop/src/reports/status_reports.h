#pragma once
// What the desktop knows about the node, as snapshots for the page: the
// runtime status, the diagnostics (which also runs the update gate and stops
// an outdated node), the seed-node status read from the node's replies, and
// the connectivity summary of the last seed-setup run, what holds now, and
// Tor.
// The collectors never fail and never hold the runtime lock across a probe,
// a fetch or a stop.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "ledger/json.h"
#include "net/tcp_listeners.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

struct RuntimeStatus {
  bool rpc_ready = false;
  std::string rpc_url;
  std::string dashboard_url;
  bool started_by_app = false;
  std::optional<std::string> last_error;
  bool operator==(const RuntimeStatus&) const = default;
};

struct DiagnosticsReport {
  std::string app_version;
  std::string node_version;
  std::string commit;
  std::optional<std::string> node_binary_path;
  std::string rpc_url;
  std::string dashboard_url;
  std::optional<std::string> data_dir;
  std::optional<std::string> config_path;
  std::optional<std::string> desktop_log_path;
  std::optional<std::string> node_log_path;
  std::optional<std::string> crash_log_path;
  std::optional<std::string> last_error;
  bool started_by_app = false;
  std::vector<std::string> warnings;
  bool update_required = false;
  std::optional<std::string> update_download_url;
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_crash_error;
  // A node answers on the RPC address now.
  bool rpc_ready = false;
  // While no node answers and the supervisor is to start it again: the whole
  // seconds until it does (0 while that start runs); none otherwise.
  std::optional<std::uint64_t> restart_in_seconds;
  // The number of that start, beside restart_in_seconds.
  std::optional<std::uint32_t> restart_attempt;
  // While no node answers: why the last start failed, when no start has
  // brought a node since, and how many starts in a row failed so.
  std::optional<std::string> start_failure;
  std::optional<std::uint32_t> start_failure_repeats;
  // Something took the connection on the RPC address but gave no reply
  // within the probe's 2 s (the desktop's own node busy, when started_by_app).
  bool rpc_silent = false;
  // The node is wanted, but something that is no answering node holds the
  // RPC port: the desktop starts the node once the port is free.
  bool waiting_for_port = false;
  // Beside update_required: a node ran and was stopped (or left) for the
  // newer release; false when none ran.
  bool node_stopped_for_update = false;
  bool operator==(const DiagnosticsReport&) const = default;
};

struct SeedNodeStatus {
  bool running = false;
  std::optional<std::uint64_t> height;
  std::optional<std::string> tip_hash;
  std::optional<std::string> cumulative_work;
  std::optional<std::uint64_t> peer_count;
  std::optional<std::string> last_peer;
  std::string sync_status = "Offline";
  std::optional<std::uint64_t> uptime_seconds;
  std::string public_reachability = "Unknown (not checked)";
  std::optional<std::string> last_error;
  std::uint32_t restart_count = 0;
  bool operator==(const SeedNodeStatus&) const = default;
};

constexpr auto describe(json::Tag<RuntimeStatus>) {
  return json::record<RuntimeStatus>(
      "RuntimeStatus", json::field("rpc_ready", &RuntimeStatus::rpc_ready),
      json::field("rpc_url", &RuntimeStatus::rpc_url), json::field("dashboard_url", &RuntimeStatus::dashboard_url),
      json::field("started_by_app", &RuntimeStatus::started_by_app),
      json::field("last_error", &RuntimeStatus::last_error));
}

constexpr auto describe(json::Tag<DiagnosticsReport>) {
  using D = DiagnosticsReport;
  return json::record<D>(
      "DiagnosticsReport", json::field("app_version", &D::app_version), json::field("node_version", &D::node_version),
      json::field("commit", &D::commit), json::field("node_binary_path", &D::node_binary_path),
      json::field("rpc_url", &D::rpc_url), json::field("dashboard_url", &D::dashboard_url),
      json::field("data_dir", &D::data_dir), json::field("config_path", &D::config_path),
      json::field("desktop_log_path", &D::desktop_log_path), json::field("node_log_path", &D::node_log_path),
      json::field("crash_log_path", &D::crash_log_path), json::field("last_error", &D::last_error),
      json::field("started_by_app", &D::started_by_app), json::field("warnings", &D::warnings),
      json::field("update_required", &D::update_required),
      json::field("update_download_url", &D::update_download_url), json::field("restart_count", &D::restart_count),
      json::field("last_crash_error", &D::last_crash_error), json::field("rpc_ready", &D::rpc_ready),
      json::field("restart_in_seconds", &D::restart_in_seconds),
      json::field("restart_attempt", &D::restart_attempt), json::field("start_failure", &D::start_failure),
      json::field("start_failure_repeats", &D::start_failure_repeats), json::field("rpc_silent", &D::rpc_silent),
      json::field("waiting_for_port", &D::waiting_for_port),
      json::field("node_stopped_for_update", &D::node_stopped_for_update));
}

constexpr auto describe(json::Tag<SeedNodeStatus>) {
  using S = SeedNodeStatus;
  return json::record<S>(
      "SeedNodeStatus", json::field("running", &S::running), json::field("height", &S::height),
      json::field("tip_hash", &S::tip_hash), json::field("cumulative_work", &S::cumulative_work),
      json::field("peer_count", &S::peer_count), json::field("last_peer", &S::last_peer),
      json::field("sync_status", &S::sync_status), json::field("uptime_seconds", &S::uptime_seconds),
      json::field("public_reachability", &S::public_reachability), json::field("last_error", &S::last_error),
      json::field("restart_count", &S::restart_count));
}

// The diagnostics' warnings, in order: the last error (the busy text for a
// busy port, else "Last startup error: {}"), then the reachability notice.
std::vector<std::string> startup_warnings(bool rpc_ready, bool started_by_app,
                                          const std::optional<std::string>& last_error);

// The seconds until the supervisor's planned restart (rounded up, 0 once
// due), while a node is wanted and none answers; none otherwise.
std::optional<std::uint64_t> restart_in_seconds(const DesktopRuntimeState& state, bool rpc_ready, Instant now);

RuntimeStatus collect_runtime_status(const AppHandle& app);
DiagnosticsReport collect_diagnostics(const AppHandle& app);
SeedNodeStatus collect_seed_node_status(const AppHandle& app);

// The page's connectivity summary, derived on each call.
struct ConnectivityReport {
  bool direct_ipv4_ok = false;
  bool upnp_ok = false;
  bool firewall_ok = false;
  bool cgnat_suspected = false;
  bool tor_active = false;
  // Tor ready and answering on its control connection just now: a hung
  // Tor is still active, but carries nobody.
  bool tor_answering = false;
  bool tor_bootstrapping = false;
  std::optional<std::string> onion_address;
  std::optional<std::string> public_ip;
  bool reachable = false;
  std::optional<std::string> last_error;
  // While the router step was done but the node is not reachable directly:
  // why, as found just now ("address_gone": the router forwards to an
  // address this machine no longer has; "link_down": its link is down;
  // "router_lost": the router no longer holds the mapping; "router_other":
  // it forwards the port to another address now; "router_silent": it did
  // not answer; "not_listening": the node does not listen beyond loopback;
  // "cgnat"; "off": seed mode is off). None otherwise.
  std::optional<std::string> direct_problem;
  bool operator==(const ConnectivityReport&) const = default;
};

constexpr auto describe(json::Tag<ConnectivityReport>) {
  using C = ConnectivityReport;
  return json::record<C>("ConnectivityReport", json::field("direct_ipv4_ok", &C::direct_ipv4_ok),
                         json::field("upnp_ok", &C::upnp_ok), json::field("firewall_ok", &C::firewall_ok),
                         json::field("cgnat_suspected", &C::cgnat_suspected), json::field("tor_active", &C::tor_active),
                         json::field("tor_answering", &C::tor_answering),
                         json::field("tor_bootstrapping", &C::tor_bootstrapping),
                         json::field("onion_address", &C::onion_address), json::field("public_ip", &C::public_ip),
                         json::field("reachable", &C::reachable), json::field("last_error", &C::last_error),
                         json::field("direct_problem", &C::direct_problem));
}

// Whose P2P listener counts: the node child the desktop started, else a
// node it attached to, as the process that serves its RPC address.
struct NodeListenerQuery {
  std::optional<pid_t> child_pid;
  std::optional<std::string> rpc_addr;  // attached: whose process it is
  std::uint16_t port = 0;
};

// Taken under the lock: none when no node runs (nor is attached).
std::optional<NodeListenerQuery> node_listener_query(const DesktopRuntimeState& state, std::uint16_t port);

// Without the lock: whether that node's own process listens on the port now
// with the reach asked for (beyond loopback: where IPv4 peers from outside
// reach it; loopback: where Tor's hidden service forwards to).
bool node_listener_now(const NodeListenerQuery& query, ListenerReach reach);
bool node_listener_public_now(const NodeListenerQuery& query);

// What reachability rests on besides the runtime's state, as looked at
// just now: the held router mapping as the router holds it (its internal
// client an address this machine holds now, on a link that is up), the
// node's listener behind it and behind the running hidden service, and
// whether that Tor answers and sees the network.
struct NodeListenersNow {
  bool direct = false;
  bool tor = false;
  // Why the running Tor does not count: it did not answer on its control
  // port within kTorAnswerWait, or it sees no network. None while it
  // answers and does (or does not run).
  std::optional<std::string> tor_silent;
  // Why the held mapping carries no peer now (ConnectivityReport's
  // direct_problem); none while it does, or without one.
  std::optional<std::string> direct_problem;
};

// How long the router's answer about the held mapping is kept, and how long
// it has to give one.
inline constexpr std::chrono::seconds kRouterLookKept{3};
inline constexpr std::chrono::milliseconds kRouterLookWait{1500};

// Reachability holds only while it holds now. Directly: seed mode on, the
// last run's router step done without carrier-grade NAT, its mapping still
// held (not deleted, lease not run out), and `listeners.direct`. Through
// Tor: Tor ready (tor_active), `listeners.tor` and no `tor_silent`, which
// is then the report's last_error.
ConnectivityReport connectivity_report(const DesktopRuntimeState& state, const NodeListenersNow& listeners);

// The seed status's public_reachability by the same evidence: "Reachable
// directly", "Reachable through Tor", "Not reachable" once a run has ended,
// else "Unknown (not checked)".
std::string public_reachability_text(const DesktopRuntimeState& state, const NodeListenersNow& listeners);

// Asks the router whether it still holds the held mapping (kept
// kRouterLookKept, up to kRouterLookWait), looks at the listeners it and
// the running hidden service forward to, and asks the running Tor whether
// it answers and sees the network (up to kTorAnswerWait; each call asks
// afresh), the lock released meanwhile; false for what there is nothing to
// look at. A mapping the router confirmed once and no longer holds asks,
// once, for a run that maps the port again (seed_remap_reason).
NodeListenersNow node_listeners_now(DesktopRuntime& runtime);

// The node-side fields of a seed status from the two reply bodies (none: the
// request failed); the snapshot fields are left as they are.
void fill_seed_status_from_replies(SeedNodeStatus& status, const std::optional<std::string>& status_body,
                                   const std::optional<std::string>& peers_body);

}  // namespace qeln::desktop
