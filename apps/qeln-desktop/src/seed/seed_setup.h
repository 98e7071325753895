#pragma once
// Seed-node mode: one setup run finds the local and the public IPv4
// address, maps the node's P2P port on the router over UPnP, judges whether
// the machine sits behind carrier-grade NAT and makes sure the host firewall
// lets the P2P port in. After a run, while seed mode is on, the dynamic-DNS
// name is updated and, behind carrier-grade NAT, the Tor hidden service is
// started. The commands that read and switch the mode and read the reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "ledger/json.h"
#include "net/network_settings.h"
#include "net/run_limit.h"
#include "reports/status_reports.h"
#include "seed/firewall.h"
#include "seed/local_network.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

struct SeedRunInputs {
  NetworkSettings network;
  FirewallSettings firewall;
  std::uint16_t p2p_port = 28333;
  std::uint16_t rpc_port = 28332;
  std::vector<std::string> confirmed_firewall_rules;
  // The router mappings of this desktop's from earlier runs (the record in
  // the data root): the one held, which may name an address this machine no
  // longer has, and earlier ones the router may still hold.
  std::vector<RouterMapping> ours;
  // The run's deadline and call-off; every step ends by it.
  RunLimit limit;
};

struct SeedRunOutcome {
  SeedSetupReport report;
  // The router step reached a gateway: `mapping` and `earlier` say what
  // the router holds of ours now.
  bool router_reached = false;
  std::optional<RouterMapping> mapping;  // made by this run
  std::vector<RouterMapping> earlier;    // earlier ones of ours it still holds
  std::vector<std::string> router_notes;  // earlier mappings and cut-short adds: what was done, for the log
  std::optional<std::string> no_public_address;  // why the router has none, when so
  std::string confirmed_firewall_rule;    // empty: none confirmed
};

// The carrier-grade-NAT rule, first match deciding: a local address in
// 100.64.0.0/10 (not on a tunnel interface); a router-reported address in
// it; a router without a public address of its own (`router_no_public`:
// none or a reserved one reported, or the mapping refused as impossible)
// while the echo sees a public address; a router address and no public
// address: no; a router address that differs from the public address; else
// no.
bool cgnat_suspected(const std::optional<LocalAddress>& local, const std::optional<std::string>& router_ipv4,
                     const std::optional<std::string>& public_ip, bool router_no_public = false);

// One run, blocking, without the lock or shared state; no step is skipped
// because an earlier one failed. Past inputs.limit (or called off) each step
// still left fails with the reason.
SeedRunOutcome run_seed_setup(const SeedRunInputs& inputs);

// "seed setup: done | ..." for a report.
std::string seed_setup_done_line(const SeedSetupReport& report);

// Starts a detached run unless one is in progress (seed_setup_running is
// tested and set in one hold of the lock). Called without the lock; returns
// at once. Panics "failed to spawn thread".
void spawn_seed_setup_thread(const AppHandle& app);

// For the supervisor's tick, without the lock: true, once per change, when
// the held router mapping needs a run now: the router no longer holds it
// (as the last report found), or this machine's address changed from the
// one it names. Logs why.
bool seed_mapping_needs_run(const AppHandle& app);

// The same for a re-check the user asked for: firewall rules recorded by
// earlier runs are checked again (which may ask for administrator rights)
// instead of being trusted.
void rerun_seed_setup(const AppHandle& app);

// The commands.
bool desktop_get_seed_node_mode(DesktopRuntime& runtime);
// Saves the mode; on: starts a run; off: stops Tor and deletes the router
// mapping. The node the desktop started is restarted onto the matching
// configuration. Error: the settings save's text (nothing else happens).
Status desktop_set_seed_node_mode(const AppHandle& app, bool enabled);
std::optional<SeedSetupReport> desktop_get_seed_setup_report(DesktopRuntime& runtime);
bool desktop_is_seed_setup_running(DesktopRuntime& runtime);
ConnectivityReport desktop_get_connectivity_report(DesktopRuntime& runtime);

}  // namespace qeln::desktop
