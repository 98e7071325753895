#pragma once
// Mining onto the chain file: building the next block (a coinbase alone, or
// the mempool's transactions within the size a peer can download), the nonce
// search, and putting the result on the chain file without losing a block or
// a transaction that another process wrote meanwhile.
//
// The commit rule every writer here follows: the nonce search runs outside
// any lock; then, under the chain file's lock (and the mempool file's lock,
// in that order), the file is read again, and the block is written only when
// its parent is still the file's tip. A stale block is mined again on the new
// tip. Nothing here prints; callers report the outcome.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/mempool.h"
#include "ledger/records.h"

namespace qeln {

// The placeholder payee of the operator's test mining (no valid bech32;
// coinbase outputs may carry any text).
inline constexpr std::string_view TEST_MINER_ADDRESS = "qeln1testminer0000000000000000000000000";

// Room left in a P2P message for everything around the escaped block text:
// the Block envelope with its widest numbers takes under 200 bytes.
inline constexpr std::uint64_t kBlockReplyEnvelopeBytes = 512;

// The next block on `chain` holding `transactions` (the coinbase first):
// version 1, the tip's hash, their merkle root, the next timestamp (the later
// of now and the tip's + 1), the difficulty the rules require, nonce 0.
// Not mined. Panics on a chain without blocks.
Block next_block_template(const Chain& chain, std::vector<Transaction> transactions);

// A block on the tip whose coinbase pays the whole subsidy to `address`,
// mined. The chain is not changed.
Block mine_coinbase_block(const Chain& chain, std::string_view address);

// Size of `text` written as a JSON string, quotes included.
std::uint64_t json_string_size(std::string_view text);

// An upper bound of the P2P Block reply that carries `block`: its compact
// JSON as an escaped string plus kBlockReplyEnvelopeBytes.
std::uint64_t block_reply_size(const Block& block);

struct MempoolBlock {
  Block block;                    // not mined yet
  std::vector<std::string> txids; // ids of the pool transactions it holds
  std::uint64_t fees = 0;
  std::size_t left_out = 0;       // pool transactions that did not fit
};

// The next block with the pool's transactions in mining order (largest output
// total first), each taken only while block_reply_size stays within
// max_reply_bytes (a larger one is skipped, smaller ones after it may still
// fit); the coinbase pays subsidy + 70% of the fees to `miner_address` and
// the treasury its share. Nothing when the pool is empty. Fails when not one
// pool transaction fits.
Result<std::optional<MempoolBlock>> build_mempool_block(const Chain& chain, const Mempool& pool,
                                                        std::string_view miner_address,
                                                        std::uint64_t max_reply_bytes);

// The nonce search of the mining below and of the dashboard's miner:
// mine_nonce, or the process's search once one is set (a search that leaves
// the header exactly as mine_nonce would, on threads of its own). A
// process-wide setting made at start-up; an empty one goes back to
// mine_nonce.
using NonceSearch = std::function<std::uint64_t(BlockHeader&)>;
void set_nonce_search(NonceSearch search);
std::uint64_t search_nonce(BlockHeader& header);

// ---- committing to the chain file

enum class MiningFailureKind {
  chain_load,    // the chain file is missing (where required), unreadable or invalid
  mempool_load,  // the mempool file is unreadable or invalid
  rejected,      // the block does not connect (append_block's message)
  too_large,     // no pool transaction fits the P2P message limit
  stale,         // the tip kept changing: no attempt could be committed
  chain_save,
  mempool_save,  // the chain file was already saved
};
using MiningFailure = Error<MiningFailureKind>;

// The chain a command mines on: the file's, or the genesis chain when the
// file is missing and genesis_when_missing holds.
IoResult<Chain> load_chain_for_mining(const std::filesystem::path& chain_path, bool genesis_when_missing);

// Under the chain file's lock: when the file's tip (the genesis block when
// missing and genesis_when_missing) is still `base_tip_hash`, writes `chain`
// (the base chain with blocks appended) and, when `mempool_path` is set,
// removes `txids` from the mempool file under its lock (other entries stay).
// kind stale when the tip moved; chain_load when the file no longer parses
// (it is not overwritten).
std::expected<void, MiningFailure> commit_chain_extension(const std::filesystem::path& chain_path,
                                                          bool genesis_when_missing, std::string_view base_tip_hash,
                                                          const Chain& chain,
                                                          const std::filesystem::path* mempool_path,
                                                          std::span<const std::string> txids);

struct MiningRequest {
  std::filesystem::path chain_path;
  bool genesis_when_missing = false;
  // Set: mine the pool's transactions and take them out of the file after.
  std::optional<std::filesystem::path> mempool_path;
  std::string miner_address;
  std::uint64_t max_reply_bytes = 0;  // P2P message limit (mempool blocks)
  int max_attempts = 10;
};

struct MiningOutcome {
  bool mempool_empty = false;  // nothing was mined or written
  Chain chain;                 // as written (with the new block at its tip)
  std::size_t left_out = 0;    // pool transactions left for a later block
};

// Load, build, mine, commit; a stale block is built and mined again on the
// new tip, up to max_attempts times. on_first_load sees the chain of the
// first attempt before mining starts. Blocks for as long as mining takes.
std::expected<MiningOutcome, MiningFailure> mine_into_chain_file(
    const MiningRequest& request, const std::function<void(const Chain&)>& on_first_load = {});

// Takes an imported block's transactions out of the mempool file, under its
// lock; writes only when something was removed. Errors are ignored: a pool
// that cannot be read or written stays as it is.
void prune_mempool_file_after_block(const Block& block, const std::filesystem::path& path);

}  // namespace qeln
