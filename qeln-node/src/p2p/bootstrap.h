#pragma once
// Keeping a serving node in step with its configured bootstrap peers: they
// are recorded in the known-peers file once, then synced (p2p/sync.h) one
// after another, pass after pass, with a pause between passes. Each failed
// attempt, and each that downloaded or adopted something, is written to
// node.log under the component "bootstrap-sync".
//
// A peer whose blocks do not deliver the work its headers claimed is
// penalized in the listener's reputation store, like a peer whose request
// failed; a banned peer is not synced with until its ban ends. What an
// attempt held (up to max_sync_memory_bytes of blocks) goes back to the
// system before the next.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "p2p/reputation.h"

namespace qeln::p2p {

inline constexpr std::chrono::seconds kBootstrapPassPause{30};

struct BootstrapSyncContext {
  std::vector<std::string> bootstrap_peers;  // "host:port", configuration order
  std::string chain_path;
  std::string mempool_path;
  std::string orphans_path;
  std::string known_peers_path;
  // The listener's store and its file (no file: penalties stay in memory).
  SharedPeerReputation reputation;
  std::string peer_reputation_path;
};

// Returns at once for an empty list; otherwise never returns. A failure to
// record the peers prints "Bootstrap peer known_peers.json'a kaydedilemedi:
// {}" on standard error and the passes run all the same. Log lines:
// "sync failed | peer={} err={}", "sync ok | peer={} local_before={}
// local_after={} adopted={} downloaded_blocks={}" and "sync skipped |
// peer={} reason=banned". A penalty prints penalize_peer's line, keyed by
// outbound_peer_key.
boost::asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext context);

// The same with the pause between passes given (tests shorten it).
boost::asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext context, std::chrono::milliseconds pause);

}  // namespace qeln::p2p
