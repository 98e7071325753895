#pragma once
// A SOCKS5 client (RFC 1928), enough for reaching onion services through
// Tor: no authentication, CONNECT to a host name passed to the proxy
// unresolved (address type 3).

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/deadline.h"
#include "p2p/net_error.h"

namespace qeln::p2p {

// Dials the proxy ("host:port" text, used as given) and asks it to connect
// to target_host:target_port; the whole exchange must end before `deadline`.
// Returns the stream to the target. Errors: timed out when the deadline
// passes; otherwise the failing step's text (proxy address or connection,
// "proxy sent an unexpected protocol version", "proxy refused the
// authentication methods offered", "proxy refused the connection: {reason}",
// "target host name too long", "early eof", ...).
// Run on a strand (p2p/deadline.h).
boost::asio::awaitable<NetResult<boost::asio::ip::tcp::socket>> socks5_connect(std::string proxy_addr,
                                                                              std::string target_host,
                                                                              std::uint16_t target_port,
                                                                              SteadyTime deadline);

// The reply code's meaning (RFC 1928 section 6).
std::string socks5_reply_text(std::uint8_t code);

}  // namespace qeln::p2p
