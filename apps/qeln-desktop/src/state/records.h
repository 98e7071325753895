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

// A router port mapping a seed-setup run made, kept so that switching seed
// mode off can delete it without searching for the gateway again.
struct RouterMapping {
  std::string control_url;
  std::string service_type;
  std::string internal_client;
  std::uint16_t external_port = 0;
  // When the router drops it unless a later run renews it.
  std::chrono::steady_clock::time_point lease_ends{};
  bool operator==(const RouterMapping&) const = default;
};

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
      json::field("p2p_port", &SeedSetupReport::p2p_port));
}

}  // namespace qeln::desktop

namespace qeln::json {

template <>
struct Codec<desktop::SetupStepStatus> {
  static bool read(Reader& r, desktop::SetupStepStatus& out);
  static void write(Writer& w, desktop::SetupStepStatus v) { w.string(desktop::setup_step_json_text(v)); }
};

}  // namespace qeln::json
