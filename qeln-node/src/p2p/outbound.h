#pragma once
// The client side of the peer protocol: one request, one reply, over a
// connection opened for that request alone and closed when it ends. Peers
// whose host ends in ".onion" are reached through the SOCKS5 proxy named by
// QELN_TOR_SOCKS_ADDR; all others directly over TCP. No state, no logging,
// and no retry unless the caller asks for one (RequestRetry): callers decide
// what a failure means.
//
// The coroutines may be awaited from any task; each request runs on a strand
// of its own. Pass arguments as named locals (see runtime/async.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/net_error.h"

namespace qeln::p2p {

inline constexpr std::string_view kTorSocksEnv = "QELN_TOR_SOCKS_ADDR";
// The SOCKS5 exchange, connection to the proxy included, must end within this.
inline constexpr std::uint64_t kSocksConnectTimeoutMs = 30'000;

// Sends `message` to `peer` ("host:port", used exactly as given) and returns
// the reply frame's payload, not decoded. Steps and their errors:
// the message's magic (invalid data, check_message_magic's text); opening
// the connection (an onion peer without proxy: not connected "{peer} is an
// onion address but no Tor SOCKS proxy is configured (QELN_TOR_SOCKS_ADDR not
// set)"; through the proxy: timed out "SOCKS5 connect via Tor timed out" or
// other "SOCKS5 connect via Tor failed: {}"; directly: dial's errors, within
// write_timeout_ms); writing the frame and reading the reply frame
// (write_frame, read_frame).
boost::asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message);

// The same with the onion path's proxy deadline given (tests shorten it).
boost::asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message,
                                                            std::uint64_t socks_timeout_ms);

// The same with `admit` asked before the reply's payload is read
// (read_frame); an empty one admits everything.
boost::asio::awaitable<NetResult<std::string>> send_request(std::string peer, P2PMessage message,
                                                            std::uint64_t socks_timeout_ms, FrameAdmission admit);

// A request the peer refused, reset or closed before any byte of its reply
// came (a direct connection refused or reset, the request's write reset,
// the connection's end before the reply's first byte) is made again, at
// most `attempts` more times, after `pause` and then twice as long each
// time: a serving peer whose share for our address is full for a moment
// (its last reply's place not yet given back) takes the next one. The last
// attempt's failure is the request's. Nothing else is made again: not a
// time-out, not a reply that began.
struct RequestRetry {
  unsigned attempts = 0;
  std::chrono::milliseconds pause{0};
};

// A request given an end of its own (a sync's turn) waits for nothing past
// it, whatever step it is in (the connect, a pause before an attempt made
// again, the reply, however steadily that arrives; the write of the request
// keeps its write_timeout_ms), and then fails timed out with this text.
inline constexpr std::string_view kRequestOutOfTimeText = "request out of time";

// send_request with `admit`, made again as `retry` says, ended at `until`.
boost::asio::awaitable<NetResult<std::string>> send_request(
    std::string peer, P2PMessage message, std::uint64_t socks_timeout_ms, FrameAdmission admit, RequestRetry retry,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// True when the text before the last ':' ends in ".onion" (lower case, the
// bare ".onion" included) and the text after it is a port (parse_port).
bool is_onion_address(std::string_view peer);

// QELN_TOR_SOCKS_ADDR as set (untrimmed), read on every call; nothing when
// unset, not valid UTF-8, empty or only white space.
std::optional<std::string> tor_socks_addr_from_env();

// Wrappers: each builds one message with the configured magic and returns
// send_request's result unchanged.
// Hello{version 1, height, listen_addr}.
boost::asio::awaitable<NetResult<std::string>> request_hello(std::string peer, std::uint64_t height,
                                                             std::optional<std::string> listen_addr);
// Ping{nonce}.
boost::asio::awaitable<NetResult<std::string>> request_ping(std::string peer, std::uint64_t nonce);
// GetHeaders{from_height 0, locator_hashes, max_headers}.
boost::asio::awaitable<NetResult<std::string>> request_headers(std::string peer,
                                                               std::vector<std::string> locator_hashes,
                                                               std::uint64_t max_headers);
// GetBlock{height, expected_hash}.
boost::asio::awaitable<NetResult<std::string>> request_block(std::string peer, std::uint64_t height,
                                                             std::optional<std::string> expected_hash);
// The same with `admit` asked before the reply's payload is read.
boost::asio::awaitable<NetResult<std::string>> request_block(std::string peer, std::uint64_t height,
                                                             std::optional<std::string> expected_hash,
                                                             FrameAdmission admit);
// A reply with its connection still open: closing it is the caller's.
struct KeptReply {
  std::string payload;
  std::optional<boost::asio::ip::tcp::socket> socket;  // always there in a reply handed back
};

// request_block with `admit`, for a caller making one request after another:
// `while_waiting` runs once the request is written (not when the exchange
// ends before that), so the caller's work on its last reply fills the time
// the peer takes to answer this one, and the connection is handed back open,
// for the caller to close in the next such wait. `while_waiting` runs on the
// request's strand: the caller's own when it runs on a strand or a
// single-thread context.
boost::asio::awaitable<NetResult<KeptReply>> request_block_kept(std::string peer, std::uint64_t height,
                                                                std::optional<std::string> expected_hash,
                                                                FrameAdmission admit,
                                                                std::function<void()> while_waiting);
// The same, made again as `retry` says (`while_waiting` still runs once),
// ended at `until` (kRequestOutOfTimeText).
boost::asio::awaitable<NetResult<KeptReply>> request_block_kept(
    std::string peer, std::uint64_t height, std::optional<std::string> expected_hash, FrameAdmission admit,
    std::function<void()> while_waiting, RequestRetry retry,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
// GetBlock{height, no expected hash}.
boost::asio::awaitable<NetResult<std::string>> request_block_at_height(std::string peer, std::uint64_t height);

}  // namespace qeln::p2p
