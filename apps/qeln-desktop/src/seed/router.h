#pragma once
// The router port mapping over UPnP (upnp_client): gateway search,
// AddPortMapping of the node's P2P port (TCP, same port outside and in,
// lease 21600 s, "QELN Seed Node P2P"), the router's external address, and
// deleting mappings of this desktop's again. Blocking; no shared state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/error.h"
#include "net/run_limit.h"
#include "net/upnp_client.h"
#include "state/records.h"

namespace qeln::desktop {

inline constexpr std::string_view kMappingDescription = "QELN Seed Node P2P";
inline constexpr std::uint32_t kMappingLeaseSeconds = 21600;

// Why the port is not mapped, for the page (SeedSetupReport::upnp_cause).
inline constexpr std::string_view kCauseMapped = "mapped";
inline constexpr std::string_view kCauseNoGateway = "no_gateway";        // none found, or not usable
inline constexpr std::string_view kCauseNoAnswer = "no_answer";          // a request got no usable answer
inline constexpr std::string_view kCauseOtherClient = "other_client";    // another device holds the port
inline constexpr std::string_view kCauseEarlierAddress = "earlier_address";  // held for our earlier address
inline constexpr std::string_view kCauseNoPublicAddress = "no_public_address";
inline constexpr std::string_view kCauseRefused = "refused";             // another UPnP error

struct RouterStep {
  SetupStepStatus status = SetupStepStatus::failed;
  std::string detail;
  std::string cause;
  // Who the router forwards the port to instead (other_client,
  // earlier_address), and, for an earlier mapping of ours, until when
  // (Unix seconds) it may hold.
  std::optional<std::string> holder;
  std::optional<std::int64_t> holder_until;
  // The router's external IPv4 address as it reported it (reserved ones
  // too), whether or not the mapping was made.
  std::optional<std::string> external_ipv4;
  // Set when the router has no public address of its own: why ("it reports
  // none", "it reports the reserved address {}", "it refused the mapping as
  // impossible").
  std::optional<std::string> no_public_address;
  // Set once the router answered AddPortMapping with its response, also
  // when a later request failed.
  std::optional<RouterMapping> mapping;
  // Earlier mappings of ours the router still holds after this run: its
  // delete refused, or an add whose outcome could not be told (lease as the
  // router gave it, else a full one). The records given in that the router
  // no longer holds are not in it.
  std::vector<RouterMapping> earlier;
  // What was done about earlier mappings and cut-short adds, for the log.
  std::vector<std::string> notes;
  // The router's text when it refused to delete an earlier mapping.
  std::optional<std::string> refused_delete;
};

// Searches for the gateway (SSDP, at most `search` long), deletes the
// earlier mappings of ours it still holds (those of `ours` for another
// address of this machine, which the router names with our description),
// maps `port` to local_ip:port and asks for the external address, all
// within `limit`. A refused add is told apart: another device holds the
// port, or an earlier mapping of ours the router would not delete (in
// secure mode only a mapping's own client may), or the router has no
// public address. An add that got no answer may have been applied: unless
// the router names another client it is deleted, within the run's end
// (a cut-off run: within twice the request time-out).
// Details: "UPnP gateway not found: {}", "UPnP add_port failed: {}[: why]",
// "UPnP get_external_ip failed: {}", "router reported an IPv6 external
// address", "mapped via router, router-reported external IP {}"; router
// texts escaped and capped.
RouterStep map_p2p_port(const std::string& local_ip, std::uint16_t port, std::chrono::milliseconds search,
                        const RunLimit& limit, const std::vector<RouterMapping>& ours = {});

// DeletePortMapping of a mapping made before (within the request time-out),
// after the router confirms it still maps the port to that client: a
// mapping that lapsed and went to another device stays. Errors: "UPnP
// delete_port failed: {}"; `refused` is set when the router refused it
// (secure mode).
struct DeleteOutcome {
  Status status;
  bool refused = false;
  // The lease the router still gives it, in seconds, when refused.
  std::optional<std::uint32_t> lease_left;
};
DeleteOutcome delete_router_mapping(const RouterMapping& mapping);

// "2026-12-18 10:14 UTC" for Unix seconds.
std::string utc_minute_text(std::int64_t unix_seconds);

}  // namespace qeln::desktop
