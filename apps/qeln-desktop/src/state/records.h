#pragma once
// The seed-setup outcome and the Tor hidden service's state, held in the
// runtime from its first day. Plain values; readers get copies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/json.h"

namespace qeln::desktop {

// The outcome of one seed-setup step.
enum class SetupStepStatus { done, failed, unsupported };

std::string_view setup_step_json_text(SetupStepStatus status);  // "done", "failed", "unsupported"
std::string_view setup_step_log_text(SetupStepStatus status);   // "Done", "Failed", "Unsupported"

struct SeedSetupReport {
  std::optional<std::string> local_ip;
  std::optional<std::string> public_ip;
  bool cgnat_suspected = false;
  SetupStepStatus upnp_p2p = SetupStepStatus::unsupported;
  std::string upnp_p2p_detail;
  SetupStepStatus firewall_p2p = SetupStepStatus::unsupported;
  std::string firewall_p2p_detail;
  SetupStepStatus firewall_rpc = SetupStepStatus::unsupported;
  std::string firewall_rpc_detail;
  // The node's P2P port, which the mapping and the rule are for (the page
  // names it in the manual steps).
  std::uint16_t p2p_port = 0;
  // Why the router step ended as it did, for the page's own words (the
  // causes of seed/router.h: "mapped", "no_gateway", "no_answer",
  // "other_client", "earlier_address", "no_public_address", "refused";
  // empty without a router step).
  std::string upnp_cause;
  // The address the router forwards the port to instead, and for an earlier
  // mapping of this machine's, until when it may hold (Unix seconds).
  std::optional<std::string> upnp_holder;
  std::optional<std::int64_t> upnp_holder_until;
  bool operator==(const SeedSetupReport&) const = default;
};

// The outcome of the last Tor start; never sent to the page as such.
struct TorState {
  std::optional<std::string> onion_address;
  std::optional<std::string> last_error;
  bool bootstrapped = false;
  bool operator==(const TorState&) const = default;
};

// Where the Tor side stands; its table and transitions are in
// tor/tor_service.h.
enum class TorPhase { stopped, starting, ready, stopping, failed };

// A router port mapping of this desktop's, kept (also on disk, in the data
// root) so that switching seed mode off can delete it without searching for
// the gateway again, and so that a later run, also after a restart, knows
// the mapping to an earlier address of this machine for its own.
struct RouterMapping {
  std::string control_url;
  std::string service_type;
  std::string internal_client;
  std::uint16_t external_port = 0;
  // When the router drops it unless a later run renews it.
  std::chrono::steady_clock::time_point lease_ends{};
  // The same on the wall clock (Unix seconds), for the record on disk and
  // the page.
  std::int64_t lease_ends_unix = 0;
  bool operator==(const RouterMapping&) const = default;
};

// What the router said, when asked for the held mapping's port, about who
// it forwards the port to.
enum class RouterHolds {
  ours,     // the held mapping's internal client
  nobody,   // no mapping of the port
  other,    // another internal client (`detail`)
  unknown,  // no usable answer (`detail` says why)
};

struct RouterLook {
  RouterMapping mapping;  // what was asked about
  RouterHolds holds = RouterHolds::unknown;
  std::string detail;
  std::chrono::steady_clock::time_point at{};
  bool operator==(const RouterLook&) const = default;
};

// A mapping that ends `lease` from now, on both clocks.
RouterMapping router_mapping_for(std::string control_url, std::string service_type, std::string internal_client,
                                 std::uint16_t external_port, std::chrono::seconds lease);

constexpr auto describe(json::Tag<SeedSetupReport>) {
  return json::record<SeedSetupReport>(
      "SeedSetupReport", json::field("local_ip", &SeedSetupReport::local_ip),
      json::field("public_ip", &SeedSetupReport::public_ip),
      json::field("cgnat_suspected", &SeedSetupReport::cgnat_suspected),
      json::field("upnp_p2p", &SeedSetupReport::upnp_p2p),
      json::field("upnp_p2p_detail", &SeedSetupReport::upnp_p2p_detail),
      json::field("firewall_p2p", &SeedSetupReport::firewall_p2p),
      json::field("firewall_p2p_detail", &SeedSetupReport::firewall_p2p_detail),
      json::field("firewall_rpc", &SeedSetupReport::firewall_rpc),
      json::field("firewall_rpc_detail", &SeedSetupReport::firewall_rpc_detail),
      json::field("p2p_port", &SeedSetupReport::p2p_port), json::field("upnp_cause", &SeedSetupReport::upnp_cause),
      json::field("upnp_holder", &SeedSetupReport::upnp_holder),
      json::field("upnp_holder_until", &SeedSetupReport::upnp_holder_until));
}

}  // namespace qeln::desktop

namespace qeln::json {

template <>
struct Codec<desktop::SetupStepStatus> {
  static bool read(Reader& r, desktop::SetupStepStatus& out);
  static void write(Writer& w, desktop::SetupStepStatus v) { w.string(desktop::setup_step_json_text(v)); }
};

}  // namespace qeln::json
