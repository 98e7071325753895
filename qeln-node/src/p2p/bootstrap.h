#pragma once
// Keeping a serving node in step with its configured bootstrap peers: they
// are recorded in the known-peers file once, then synced (p2p/sync.h) one
// after another, pass after pass, with a pause between passes. Each failed
// attempt, and each that downloaded or adopted something, is written to
// node.log under the component "bootstrap-sync".
//
// Each attempt scores its peer in the listener's reputation store, like
// the listener scores a request: one whose blocks do not deliver the work
// its headers claimed, or that failed by the peer's doing (too slow, a
// stall, a wrong or invalid block or frame: SyncVerdict), costs a point, an
// attempt that went well earns one; repeated failures ban the peer, and a
// banned peer is not synced with until its ban ends, so the other peers
// keep their turns. Each attempt has a turn of bounded length
// (SyncOptions::turn): one not finished by then keeps what it adopted and
// yields to the next peer, so a peer that answers just fast enough to pass
// every deadline and the pace delays the others by one turn, not for the
// hours its whole branch would take; a long honest branch is taken over
// several turns. What an attempt held (up to max_sync_memory_bytes of
// blocks) goes back to the system before the next.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ledger/verified_chain.h"
#include "p2p/reputation.h"

namespace qeln::p2p {

inline constexpr std::chrono::seconds kBootstrapPassPause{30};
// One attempt's turn: long enough for a pass of 20,000 headers and their
// blocks from a peer behind a slow Tor circuit, short beside what a tarpit
// would take.
inline constexpr std::chrono::minutes kBootstrapTurn{5};

struct BootstrapSyncContext {
  std::vector<std::string> bootstrap_peers;  // "host:port", configuration order
  std::string chain_path;
  std::string mempool_path;
  std::string orphans_path;
  std::string known_peers_path;
  // The listener's store and its file (no file: penalties stay in memory).
  SharedPeerReputation reputation;
  std::string peer_reputation_path;
  // The owner of the chain file the syncs read and change: the listener's
  // (node start hands it).
  VerifiedChains chains;
};

// Returns at once for an empty list; otherwise never returns. A failure to
// record the peers prints "Bootstrap peer known_peers.json'a kaydedilemedi:
// {}" on standard error and the passes run all the same. Log lines:
// "sync failed | peer={} err={}", "sync ok | peer={} local_before={}
// local_after={} adopted={} downloaded_blocks={}" and "sync skipped |
// peer={} reason=banned". A penalty prints penalize_peer's line, keyed by
// outbound_peer_key, with the lie's reason or "sync failed: {}" (the
// attempt's error).
boost::asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext context);

// The same with the pause between passes and each attempt's turn given
// (tests shorten them).
boost::asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext context, std::chrono::milliseconds pause,
                                                std::chrono::milliseconds turn = kBootstrapTurn);

}  // namespace qeln::p2p
