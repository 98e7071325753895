#pragma once
// The router port mapping over UPnP (upnp_client): gateway search,
// AddPortMapping of the node's P2P port (TCP, same port outside and in,
// lease 21600 s, "QELN Seed Node P2P"), the router's external address, and
// deleting the mapping again. Blocking; no shared state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ledger/error.h"
#include "net/run_limit.h"
#include "state/records.h"

namespace qeln::desktop {

inline constexpr std::string_view kMappingDescription = "QELN Seed Node P2P";
inline constexpr std::uint32_t kMappingLeaseSeconds = 21600;

struct RouterStep {
  SetupStepStatus status = SetupStepStatus::failed;
  std::string detail;
  // The router's external IPv4 address (status done only).
  std::optional<std::string> external_ipv4;
  // Set once AddPortMapping succeeded, also when a later request failed.
  std::optional<RouterMapping> mapping;
  // The earlier mapping that the router still held for another address of
  // this machine, deleted so that the port could be mapped again.
  std::optional<RouterMapping> replaced;
  // An AddPortMapping that got no answer may have been applied: what was
  // done about it, for the log. None when every add was answered.
  std::optional<std::string> cut_short_note;
};

// Searches for the gateway (SSDP, at most `search` long), maps `port` to
// local_ip:port and asks for the external address, all within `limit`.
// When the router refuses the add with a conflict (718) because it still
// maps the port to `earlier`'s client (this machine's address before it
// changed), that mapping is deleted and the port mapped again. An add that
// got no answer is followed by a DeletePortMapping of its own deadline,
// unless the router names another client for the port.
// Details: "UPnP gateway not found: {}", "UPnP add_port failed: {}", "UPnP
// get_external_ip failed: {}", "router reported an IPv6 external address",
// "mapped via router, router-reported external IP {}"; router texts escaped
// and capped.
RouterStep map_p2p_port(const std::string& local_ip, std::uint16_t port, std::chrono::milliseconds search,
                        const RunLimit& limit, const std::optional<RouterMapping>& earlier = std::nullopt);

// DeletePortMapping of a mapping made before (within the request time-out).
// Errors: "UPnP delete_port failed: {}".
Status delete_router_mapping(const RouterMapping& mapping);

}  // namespace qeln::desktop
