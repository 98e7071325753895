#pragma once
// The node's server of the peer protocol: binds the P2P address, accepts
// connections for as long as the node runs, refuses banned peers at once and
// serves every other connection in a task of its own (p2p/inbound.h). The
// listener itself never reads from or writes to a connection.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "p2p/net_error.h"
#include "p2p/reputation.h"
#include "ledger/verified_chain.h"
#include "p2p/shared_mempool.h"

namespace qeln::p2p {

// Everything a run owns; the paths are relative to the data directory.
struct P2PListenerContext {
  std::string listen_addr;  // "host:port"; a host name is looked up
  std::string chain_path;
  std::string mempool_path;
  std::string orphans_path;
  std::string known_peers_path;
  std::string peer_reputation_path;
  std::uint64_t start_height = 0;  // the reply height while the chain file does not load
  SharedMempool shared_mempool;
  // The owner of the chain file, shared with the node's other users of it
  // (node start hands the node's; one left as made is the listener's own).
  VerifiedChains chains;
  // Connections served at once (0 counts as 1); who may be closed for whom
  // when all are taken is p2p/place_rules.h, and the lines are
  // report_admission's (p2p/connections.h): "idle inbound connection closed
  // for a new one: max_peers={} reached | peer={}" on standard error when it
  // had sent nothing, "slow ..." when it had sent part of its frame,
  // "unread ..." when its reply had gone unread, "slow-reading ..." when its
  // reply was read past the slow readers' bound; "inbound connection
  // refused: max_peers={} reached | peer={}" when there is no one the
  // newcomer may close. An address past its share is refused too. A
  // connection from the shared address takes its place only once its first
  // byte has come, and waits apart until then (InboundConnections::admit).
  std::uint64_t max_peers = 0;
  // The store opened already (node start shares it with the bootstrap
  // task); none: opened from peer_reputation_path once bound.
  std::optional<SharedPeerReputation> reputation;
};

// Binds the first address of listen_addr that binds ("invalid socket
// address" / "invalid port value" for a malformed text, the resolver's
// error, "could not resolve to any address", or the last bind error), prints
// "p2p listener started: {listen_addr}", loads the reputation file unless
// the context holds a store already (a missing or unreadable one starts
// empty; an unparsable one is set aside), then accepts forever. Per
// connection, keyed by the remote IP: expired bans lifted, a banned peer
// closed with "banned peer rejected: {peer}" on standard error (never one
// from the shared address, is_shared_peer_address), the connection table's
// admission, then handle_inbound_peer. Up to four accept loops share the
// listening socket, each on a single-thread peer context of the runtime
// (AsyncRuntime::peer_executor, none of the HTTP API's), where the
// connections it accepts are served too.
// Once the node stops (runtime/stop.h) the listening socket is shut and the
// loops wait for the process to end.
// Returns only with an error: a failed bind, or an accept failure that is
// not a passing shortage (those pause 100 ms and go on).
boost::asio::awaitable<NetStatus> run_p2p_listener(P2PListenerContext context);

}  // namespace qeln::p2p
