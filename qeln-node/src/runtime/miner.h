#pragma once
// The nonce search on threads of the node's own, so that HTTP and P2P go on
// being served while a block is mined. The result is the one-thread
// search's: the lowest try that meets the target, so the mined block is
// byte for byte the block mine_nonce would give.

#include <cstdint>

#include "ledger/records.h"
#include "runtime/worker_pool.h"

namespace qeln {

// mine_nonce on every thread of `pool` (the caller only waits); the header
// ends as mine_nonce would leave it.
std::uint64_t mine_nonce_on(WorkerPool& pool, BlockHeader& header);

// The process's miner threads: `threads`, or for 0 the usable cores minus
// one (at least one), leaving a core to serve. A process-wide setting made
// at start-up, before the first block is mined.
void set_miner_threads(unsigned threads);
unsigned miner_threads();

// mine_nonce_on the process's miner pool (started on first use).
std::uint64_t mine_nonce_parallel(BlockHeader& header);

}  // namespace qeln
