#pragma once
// Node start: the default serve path (no command, or --serve) that brings the
// chain file, the peer-to-peer listener, bootstrap sync and the HTTP API up.

#include <cstdint>
#include <string>

#include "ledger/error.h"
#include "ledger/verified_chain.h"
#include "runtime/async.h"
#include "runtime/config.h"

namespace qeln {

// The paths and addresses node start works with; the configured ones except
// where --serve overrides the RPC address and the chain path.
struct NodeStartPaths {
  std::string rpc_listen_addr;
  std::string chain_path;
  std::string known_peers_path;
  std::string mempool_path;
  std::string profile_path;
  std::string orphans_path;
  std::string peer_reputation_path;
};

// Writes the genesis chain when chain_path does not exist (a failed save is a
// panic "Genesis chain kaydedilemedi"), then loads it and answers the tip
// height. A chain file that does not load is reported on standard error and
// in node.log; the answer is then 0.
asio::awaitable<std::uint64_t> prepare_chain_file(const VerifiedChains& chains, const std::string& chain_path);

// The tip height of chain_path, creating nothing: 0 for a missing file, and 0
// after the same report as prepare_chain_file for one that does not load.
asio::awaitable<std::uint64_t> chain_start_height(const VerifiedChains& chains, const std::string& chain_path);

// Runs until the HTTP API stops; answers its error.
asio::awaitable<IoStatus> start_node(const NodeConfig& config, const NodeStartPaths& paths);

// Copies the mempool section into the process-wide mempool policy.
void apply_mempool_policy(const MempoolSection& mempool);

}  // namespace qeln
