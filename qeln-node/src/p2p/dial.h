#pragma once
// Opening a TCP connection to a "host:port" text, directly. Shared by the
// outbound requests and the SOCKS5 client (which dials its proxy this way).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/deadline.h"
#include "p2p/net_error.h"

namespace qeln::p2p {

struct HostPort {
  std::string host;  // as written, brackets of an IPv6 literal included
  std::uint16_t port = 0;
};

// The port of an address text: an optional "+", then decimal digits (leading
// zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Splits at the last ':'. Errors (invalid input): "invalid socket address"
// without a colon, "invalid port value" for a bad port.
NetResult<HostPort> split_host_port(std::string_view text);

// The endpoint when the host is an IP literal (an IPv6 one in brackets or
// not), so no name lookup is needed.
std::optional<boost::asio::ip::tcp::endpoint> literal_endpoint(const HostPort& address);

// The system resolver's addresses for a host name (blocking: run it on the
// blocking pool). Error: "failed to lookup address information: {reason}".
NetResult<std::vector<boost::asio::ip::tcp::endpoint>> resolve_endpoints_blocking(const HostPort& address);

// Connects to `address` before `deadline`: an IP literal directly, a name
// through the system resolver on the blocking pool; addresses are tried in
// the resolver's order and the first connection kept. Errors: the address
// text's own (split_host_port), the resolver's ("failed to lookup address
// information: ..."), invalid input "could not resolve to any address", the
// last attempt's system error, or timed out "p2p connect timeout".
// Run on a strand (p2p/deadline.h); needs the current AsyncRuntime.
boost::asio::awaitable<NetResult<boost::asio::ip::tcp::socket>> dial(std::string address, SteadyTime deadline);

}  // namespace qeln::p2p
