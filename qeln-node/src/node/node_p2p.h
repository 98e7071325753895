#pragma once
// The peer-to-peer half of node start: the listener task and, with bootstrap
// peers configured, the bootstrap-sync task, both detached.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ledger/mempool_file.h"
#include "ledger/verified_chain.h"
#include "node/node_start.h"
#include "runtime/config.h"

namespace qeln {

// Opens the reputation file, then spawns the listener on p2p.listen_addr
// (its failure prints "P2P listener baslatilamadi ({}): {}" on standard
// error; the node runs on without it) and, when node.bootstrap_peers is not
// empty, the bootstrap-sync task, both scoring in that one store. The
// listener and the syncs load and change the chain file through `chains`,
// and the listener changes the pool through `mempool_file`: node start's
// owners of the two files. Needs the running AsyncRuntime.
boost::asio::awaitable<void> spawn_p2p_tasks(const NodeConfig& config, const NodeStartPaths& paths,
                                             std::uint64_t start_height, const VerifiedChains& chains,
                                             std::shared_ptr<MempoolFile> mempool_file);

}  // namespace qeln
