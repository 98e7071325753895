#pragma once
// Chain state: connecting one block to its predecessor (every consensus
// check, in a fixed order, applied to a UTXO set), the replay that rebuilds
// the state from genesis, appending to the tip, and the status box.
//
// Invariant of a Chain whose blocks replay: `utxos`, `circulating_supply`
// and `cumulative_work` are exactly what validate_chain_from_genesis yields.
// An append connects the block on the entries it spends first and on the
// set itself only once it connects. The chain routines keep its undo
// (chain_undo.h) as they go, so a change of history steps the set back to
// the fork point and connects the new blocks from there; a chain without
// its undo is replayed from genesis.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/block_checks.h"
#include "ledger/error.h"
#include "ledger/parallel.h"
#include "ledger/records.h"
#include "ledger/u128.h"
#include "ledger/utxo.h"

namespace qeln {

// What a block is connected onto.
struct BlockConnectionContext {
  std::uint64_t prev_height = 0;
  std::string_view prev_hash;             // hash text of the previous block
  std::uint64_t prev_timestamp = 0;
  std::span<const Block> previous_blocks; // every block before the new one (not copied)
  std::uint64_t circulating_supply = 0;   // before the new block
  bool legacy = false;  // unsigned inputs allowed: replay of heights 1..60 only
  // The difficulty the block must carry, when previous_blocks does not
  // hold the history (next_difficulty over it otherwise).
  std::optional<std::uint32_t> difficulty;
};

// Checks `block` on top of `ctx` and applies it to `utxos`; returns the new
// circulating supply. On failure `utxos` may be partly updated: pass a
// scratch copy or a set that is discarded on failure.
Result<std::uint64_t> validate_and_connect_block(const BlockConnectionContext& ctx, UtxoSet& utxos,
                                                 const Block& block);
// The same with the block's check_block_alone made ahead: the same outcome.
Result<std::uint64_t> validate_and_connect_block(const BlockConnectionContext& ctx, UtxoSet& utxos,
                                                 const Block& block, const BlockChecks& checks);
// The checks of a block's header in block connection (height, prev_hash,
// timestamp, difficulty, proof of work), its transactions left out: for a
// block whose structure holds, validate_and_connect_block fails with this
// first failure, if any. `hash`: the header's hash, when known.
Status check_header_connects(const BlockConnectionContext& ctx, const BlockHeader& header,
                             const Hash32* hash = nullptr);

// What replays cost where one is handed to them (each owner of chain
// files keeps one, verified_chain.h): the replays from genesis begun (any
// length) and the blocks connected by replays and by fork choice's
// candidates replayed from their fork point. For tests and benchmarks.
struct ReplayCounts {
  std::atomic<std::uint64_t> replays{0};
  std::atomic<std::uint64_t> blocks{0};
};

struct ReplayResult {
  UtxoSet utxos;
  u128 cumulative_work = 0;
  std::uint64_t circulating_supply = 0;
  ChainUndo undo;  // of the blocks replayed, for the chain made of them
};

// Rebuilds the state from the first block (which must pass the genesis
// rules); the first failure's message, unchanged. Linear in the chain.
Result<ReplayResult> validate_chain_from_genesis(std::span<const Block> blocks);
// The same replay with the block-alone checks (signatures, header hashes,
// transaction ids) of a window of blocks made by `run` while the walk
// connects the window before it. Same result and same first failure as the
// plain replay; `run` decides which threads do the work.
Result<ReplayResult> validate_chain_from_genesis(std::span<const Block> blocks, const ParallelFor& run);

// The replay of chain loads and fork choice: the parallel form above with
// the process's runner once one is set, else the plain replay. The runner is
// a process-wide setting made at start-up (an empty one goes back to the
// plain replay).
// Counted in `counts` when given.
Result<ReplayResult> replay_chain(std::span<const Block> blocks, ReplayCounts* counts = nullptr);
// The same with the block-alone checks of some blocks made already (a
// download makes them as the blocks arrive): known[i], when set, is
// check_block_alone(blocks[i]); the others are made as above. known is
// empty or one entry per block. Same result and same first failure.
Result<ReplayResult> replay_chain(std::span<const Block> blocks, std::span<const BlockChecks* const> known,
                                  ReplayCounts* counts = nullptr);
void set_replay_runner(ParallelFor run);

// What a candidate chain made of the chain's blocks up to `fork_position`
// and `path` after them replays to, from the fork point (undo_matches
// (chain) required): the outcome of replay_chain over those blocks, but at
// the cost of the chain's blocks after the fork point and the path alone.
// known: empty or one per path block (check_block_alone of it, or null).
struct ForkReplay {
  u128 cumulative_work = 0;
  std::uint64_t circulating_supply = 0;
};
Result<ForkReplay> replay_from_fork(const Chain& chain, std::size_t fork_position,
                                    std::span<const Block* const> path, std::span<const BlockChecks* const> known,
                                    ReplayCounts* counts = nullptr);
// Makes the chain that candidate, whose replay_from_fork gave `replayed`:
// its blocks after the fork point are taken out (and returned, in chain
// order), the set stepped back with their undo, and `path` connected
// without its checks again, its undo kept.
std::vector<Block> switch_to_fork(Chain& chain, std::size_t fork_position, std::vector<Block> path,
                                  const ForkReplay& replayed);
// The runner set, or run_in_order when none is: for other work over a
// chain that splits into independent jobs.
ParallelFor current_replay_runner();

// A one-block chain. Never fails: a genesis that breaks the rules gives
// supply 0 and an empty UTXO set (later replays reject it).
Chain chain_from_genesis(Block genesis);

// The last block; panics on a chain without blocks.
const Block& chain_tip(const Chain& chain);

// Validates `block` against the tip (unsigned inputs never allowed) and
// appends it; on failure the chain is unchanged.
Status append_block(Chain& chain, Block block);

struct LegacyInputRef {
  std::uint64_t block_height = 0;
  std::uint64_t tx_index = 0;
  std::uint64_t input_index = 0;
  friend bool operator==(const LegacyInputRef&, const LegacyInputRef&) = default;
};

// Non-coinbase inputs without a public key, in chain order.
std::vector<LegacyInputRef> find_legacy_unsigned_inputs(const Chain& chain);

// The status box (lines end with a line feed); print_chain_status writes it
// to standard output. Both panic on a chain without blocks.
std::string format_chain_status(const Chain& chain);
void print_chain_status(const Chain& chain);

}  // namespace qeln
