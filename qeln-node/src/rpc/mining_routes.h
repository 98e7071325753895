#pragma once
// Mining one block from the dashboard for the logged-in profile: the block
// takes the mempool's transactions in mining order (largest output total
// first) while they connect, the nonce search runs outside every lock, and
// the block is written only while its parent is still the chain file's tip
// (a block built on a tip that moved is built and mined again).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/mempool.h"
#include "ledger/mempool_file.h"
#include "ledger/records.h"
#include "ledger/verified_chain.h"

namespace qeln {

// How often a block whose tip moved during the nonce search is built again.
inline constexpr int kMineOneAttempts = 5;

struct DashboardBlock {
  Block block;                        // not mined yet
  std::vector<std::string> included;  // ids of the pooled transactions in it
  std::vector<std::string> rejected;  // conflicting, invalid or immature ones
  std::size_t left_out = 0;           // valid ones beyond the P2P block size
};

// The next block on `chain` paying `miner_address` the subsidy and its fee
// share: candidates in mining order, each taken when it spends nothing an
// earlier one spent and validates against the UTXO set as the block so far
// leaves it, and while the block's P2P reply stays within `max_reply_bytes`.
DashboardBlock build_dashboard_block(const Chain& chain, const Mempool& pool, std::string_view miner_address,
                                     std::uint64_t max_reply_bytes);

// The whole route: status "mined" with height, hash, reward, transaction
// and mempool counts; or {"error":..,"details":..}.
std::string handle_mine_one(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                            std::string_view miner_address);
std::string handle_mine_one(const VerifiedChains& chains, const std::string& chain_path,
                            const std::string& mempool_path, std::string_view miner_address);

}  // namespace qeln
