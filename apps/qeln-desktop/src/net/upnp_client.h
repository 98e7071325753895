#pragma once
// The UPnP Internet Gateway Device client of the seed setup's router step
// and of the reachability claim: the SSDP search, the device description and
// the WANIPConnection (or WANPPPConnection) SOAP actions. Every step has a deadline within the run's
// (RunLimit) and everything read from the router is capped (kRouterReplyCap);
// miniupnpc parses the description and the replies. Blocking; no shared
// state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/error.h"
#include "net/run_limit.h"

namespace qeln::desktop {

inline constexpr std::size_t kRouterReplyCap = 1 << 20;
// Each request to the router: the description and every SOAP action.
inline constexpr std::chrono::seconds kRouterRequestTimeout{5};

struct SsdpAnswer {
  std::string location;  // the device description's http:// URL
  std::string search_target;
  std::string from;  // the dotted IPv4 address the answer came from
};

// Sends the M-SEARCH for each gateway target at once and gathers the
// answers for up to `window` (less when the run ends first); returns as soon
// as a gateway answered. Errors: "no UPnP device answered" and socket
// failures.
Result<std::vector<SsdpAnswer>> ssdp_search(std::chrono::milliseconds window, const RunLimit& limit);

struct GatewayService {
  std::string control_url;
  std::string service_type;
};

// The first answer whose description names a WAN connection service. What
// a device on the LAN names is followed only on the address that answered
// the search, never on loopback: its description URL and its control URL
// must both be on that host (any port), so no answer can aim the requests
// at a service of this machine or another host. Errors say why none did: "a
// UPnP device answered, but it is not an Internet Gateway Device", the URL
// that was not followed ("the UPnP answer from {} names its description on
// another host ({})", "the gateway at {} names its control URL on another
// host ({})", "a UPnP answer came from a loopback address ({})"), or the
// description that could not be read ("the device description from {}
// ...": too large, too slow, no answer).
Result<GatewayService> find_gateway(const std::vector<SsdpAnswer>& answers, const RunLimit& limit);

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// The UPnP error numbers the router step acts on.
inline constexpr int kUpnpActionFailed = 501;  // miniupnpd: "Port forwarding is impossible"
inline constexpr int kUpnpNotAuthorized = 606;
inline constexpr int kUpnpNoSuchEntry = 714;
inline constexpr int kUpnpConflictInMappingEntry = 718;

struct SoapError {
  std::string text;
  // The router's UPnP error number; 0 for any other failure.
  int upnp_error = 0;
  // No answer came (a time-out, the run's end, a broken transfer): the
  // router may have carried the action out all the same.
  bool unanswered = false;
};

// One SOAP action, within `own` (or the run's end); the reply's values by
// name. The action counts as done only when the router answers with the
// action's response element. Errors: the router's UPnP error
// ("ConflictInMappingEntry (error 718)"), "HTTP status {}", "the router's
// answer is no {action}Response", "the reply is larger than {} bytes", "no
// complete reply within {} s", the run's end, or the transfer's failure.
std::expected<std::map<std::string, std::string>, SoapError> soap_action(
    const GatewayService& gateway, std::string_view action, const SoapArgs& args, const RunLimit& limit,
    std::chrono::milliseconds own = kRouterRequestTimeout);

// What the router says of its mapping of TCP `port`
// (GetSpecificPortMappingEntry).
struct PortEntry {
  // None: the answer names no internal client, so who holds the port
  // cannot be told.
  std::optional<std::string> internal_client;
  std::string description;
  // The lease left, in seconds (0: without end); none when not given.
  std::optional<std::uint32_t> lease_seconds;
};
// None when the router maps the port to nobody (NoSuchEntryInArray).
std::expected<std::optional<PortEntry>, SoapError> port_mapping_entry(
    const GatewayService& gateway, std::uint16_t port, const RunLimit& limit,
    std::chrono::milliseconds own = kRouterRequestTimeout);

// miniupnpc's text for an error code (a UPnP error number from the router,
// or one of its own) with the number, escaped.
std::string upnp_error_text(int code);

}  // namespace qeln::desktop
