#pragma once
// The HTTP/1.1 server of the API and dashboard: binds one TCP address,
// prints what it serves, and accepts connections until accepting fails.
// Every connection is its own task; its requests run one after another
// through handle_rpc_request (pipeline.h).
//
// Serving rules beyond the pipeline: a bind to a non-loopback address always
// serves in public read-only mode; "[::]" binds are IPv6-only; every read has
// a deadline, a short one for the first byte of a new connection's first
// request and one scaled to its length for a body; at most
// kMaxRpcConnections connections are served at once, and a new client finds
// room by closing the connection that has been slowest to send what it owes
// (rpc/connection_table.h), or failing that the one whose reply has waited
// unread longest past kUnreadReplyDeadline; key stretching and replies
// built on the blocking pool take turns at bounded gates
// (rpc/server_gates.h), the replies while those held for slow readers stay
// under kReplyBytesBudget: a request is refused its turn when its address
// has more than kMaxRequestsInFlightPerAddress requests in flight (429 "too
// many requests in flight"); within that share it waits its turn (the gates'
// queues have a place for every connection) and is refused only when it has
// waited kTurnWaitTimeout, or when a full table gives its place to an
// address holding fewer connections (503 "server busy"); a request whose
// header was read before its connection was chosen to make room is
// answered all the same, 503 "server busy" at worst (a body still to come
// is not waited for), and then closed; the connection of a refused
// request closes after the reply; routes answered without a turn (the
// status route) are never refused so; a client that shuts its sending side
// after its request is answered all the same; empty lines before a request
// line are skipped (RFC 9112); once the node stops (runtime/stop.h) the
// acceptor closes and a connection takes no new request, and the replies of
// the requests taken before close their connections; a reply sent before
// the request body was read closes the connection; a Content-Length the parser refuses is answered
// 413 or 400, and a request whose framing or Host is faulty (RFC 9112: a
// Transfer-Encoding that does not end in chunked, or in an HTTP/1.0 request;
// no Host in HTTP/1.1, or two) 400, then the connection closes.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/mempool_file.h"
#include "rpc/context.h"
#include "rpc/routes.h"
#include "runtime/async.h"

namespace qeln {

inline constexpr std::size_t kMaxRpcConnections = 512;
// A dashboard has at most six requests out at once (a browser's connections
// per host), the desktop one or two: two dashboards and the desktop on one
// address stay under this.
inline constexpr std::size_t kMaxRequestsInFlightPerAddress = 16;
// A reply of which the client has taken nothing for this long may be closed
// for room (a slot, or reply bytes). A client reading, even over a slow
// link, takes some far sooner.
inline constexpr std::chrono::seconds kUnreadReplyDeadline{2};
// Reply bytes held for clients that have not taken them yet, above which no
// reply is built on the blocking pool until some are taken or closed.
inline constexpr std::size_t kReplyBytesBudget = 64 * 1024 * 1024;
// Requests waiting for a turn at one gate: a connection waits for one turn
// at a time, so the queue never turns away a request of a connection the
// server has admitted.
inline constexpr std::size_t kTurnQueueLimit = kMaxRpcConnections;
// The longest a request waits for its turn before it is answered 503.
inline constexpr std::chrono::seconds kTurnWaitTimeout{30};
// How often a waiting request looks again (it is woken when dealt a turn).
inline constexpr std::chrono::milliseconds kTurnRecheckInterval{250};
// The first byte of a new connection's first request: a connection that
// sends nothing soon gives its slot back.
inline constexpr std::chrono::seconds kFirstByteTimeout{5};
// Between the requests of a kept-alive connection. Clients reuse a
// connection without knowing how long it may idle, so this stays long; under
// pressure the connection table closes the oldest idle ones first.
inline constexpr std::chrono::seconds kKeptAliveIdleTimeout{30};
// The rest of the header, from its first byte.
inline constexpr std::chrono::seconds kHeaderReadTimeout{30};
// A body gets kBodyReadGrace plus its length at kMinBodyBytesPerSecond (the
// read limit stands in for the length of a chunked body).
inline constexpr std::chrono::seconds kBodyReadGrace{5};
inline constexpr std::size_t kMinBodyBytesPerSecond = 4096;
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::uint32_t kHeaderLimitBytes = 16 * 1024;

// Binds, prints the banner and the route list, then serves until the node
// stops: its acceptor is then shut and it waits for the process to end.
// Returns only with an error: the bind error (nothing printed), or an
// accept failure that is not a passing shortage of sockets or memory. The requests load
// and change the chain file through `chains` (node start's, also the P2P
// side's), and share `mempool_file` (node start's, also the P2P side's), or
// one made here for mempool_path when none is given.
asio::awaitable<IoStatus> start_rpc_server(std::string listen_addr, std::string chain_path,
                                           std::string known_peers_path, std::string mempool_path,
                                           std::string profile_path, bool public_read_only, VerifiedChains chains,
                                           std::shared_ptr<MempoolFile> mempool_file = nullptr);

// Serves one accepted connection until it closes; a connection that ends in
// an error prints "RPC connection error: {}" on standard error.
asio::awaitable<void> serve_rpc_connection(asio::ip::tcp::socket socket, RpcRequestContext context);
// The same against another route table (tests).
asio::awaitable<void> serve_rpc_connection(asio::ip::tcp::socket socket, RpcRequestContext context,
                                           std::span<const Route> routes);

// "0.0.0.0:..." and "[::]:..." are public binds (the banner's notice).
bool is_public_bind_text(std::string_view listen_addr);
// The configured profile path, or "profile.json" when blank after trimming.
std::string resolve_profile_path(std::string_view profile_path);
// The client address as the limits key it: IPv4-mapped IPv6 shown as IPv4.
std::string client_ip_text(const asio::ip::address& address);

}  // namespace qeln
