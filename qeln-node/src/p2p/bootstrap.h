#pragma once
// Keeping a serving node in step with its configured bootstrap peers: they
// are recorded in the known-peers file once, then synced (p2p/sync.h) one
// after another, pass after pass, with a pause between passes. Each failed
// attempt, and each that downloaded or adopted something, is written to
// node.log under the component "bootstrap-sync".

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qeln::p2p {

inline constexpr std::chrono::seconds kBootstrapPassPause{30};

struct BootstrapSyncContext {
  std::vector<std::string> bootstrap_peers;  // "host:port", configuration order
  std::string chain_path;
  std::string mempool_path;
  std::string orphans_path;
  std::string known_peers_path;
};

// Returns at once for an empty list; otherwise never returns. A failure to
// record the peers prints "Bootstrap peer known_peers.json'a kaydedilemedi:
// {}" on standard error and the passes run all the same. Log lines:
// "sync failed | peer={} err={}" and "sync ok | peer={} local_before={}
// local_after={} adopted={} downloaded_blocks={}".
boost::asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext context);

// The same with the pause between passes given (tests shorten it).
boost::asio::awaitable<void> run_bootstrap_sync(BootstrapSyncContext context, std::chrono::milliseconds pause);

}  // namespace qeln::p2p
