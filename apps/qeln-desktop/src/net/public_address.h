#pragma once
// The machine's public IPv4 address as echo services see it.

#include <optional>
#include <string>
#include <string_view>

#include "net/network_settings.h"
#include "net/run_limit.h"

namespace qeln::desktop {

// True for a dotted-decimal IPv4 address of at most 15 characters.
bool is_dotted_ipv4(std::string_view text);

// True for an address in 100.64.0.0/10 (carrier-grade NAT space).
bool is_cgnat_address(std::string_view dotted_ipv4);

// True for an IPv4 address the internet routes to this holder: none of the
// private, shared (carrier-grade NAT), loopback, link-local, documentation,
// benchmarking, multicast or other reserved ranges.
bool is_public_ipv4(std::string_view dotted_ipv4);

// Asks each echo service in turn (GET, 5 s each or less when `limit` ends
// first, small replies only); the first answer that is an IPv4 address
// after trimming, as it came. None when no service gives one.
std::optional<std::string> detect_public_ip(const NetworkSettings& settings, const RunLimit& limit = {});

}  // namespace qeln::desktop
