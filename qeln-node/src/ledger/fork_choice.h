#pragma once
// Fork choice: which history the node follows. A block on the tip is
// appended; anything else forms candidate chains (chain prefix + branch
// path), and the heaviest is adopted only with strictly more cumulative
// work than the current chain. Each candidate gets the outcome of its
// replay from genesis, but is replayed from its fork point on the chain's
// set stepped back with the chain's undo (chain_undo.h): refusing or
// adopting it costs the blocks it replaces and adds. A chain without its
// undo has its candidates replayed from genesis, and one adopted so gets
// the undo of that replay.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ledger/block_checks.h"
#include "ledger/chain.h"
#include "ledger/header_table.h"
#include "ledger/mempool.h"
#include "ledger/records.h"
#include "ledger/u128.h"

namespace qeln {

// Fork choice's refusal when no candidate chain replays (a block whose
// parent is not in the chain at the height below it among them).
inline constexpr std::string_view kNoValidForkCandidate = "Geçerli fork adayı oluşturulamadı";

struct ForkChoiceOutcome {
  enum class Kind {
    adopted,      // the chain now ends with the new block(s)
    not_adopted,  // a valid candidate exists but is not heavier; nothing changed
    rejected,     // no valid candidate (or a failed append); nothing changed
  };
  Kind kind = Kind::rejected;
  u128 previous_work = 0;    // the chain's work before the call
  u128 candidate_work = 0;   // the best candidate's (the new chain's when adopted)
  std::uint64_t fork_height = 0;  // height of the last block both chains share
  std::uint64_t blocks_removed = 0;
  std::uint64_t blocks_added = 0;
  std::string message;  // rejected only

  bool adopted() const { return kind == Kind::adopted; }
};

// One block from a peer: appended when it builds on the tip at the next
// height (a failed append is rejected with its message, no fork choice),
// else resolved as a one-block branch without a mempool. Panics on a chain
// without blocks.
ForkChoiceOutcome accept_block(Chain& chain, Block block, ReplayCounts* counts = nullptr);

// Fork choice over `branch` (order matters only for ties). The replays it
// makes are counted in `counts` when given (here and below). On adoption the
// chain is replaced and, when `mempool` is given, the pool is rebuilt: the
// old pool's and the removed blocks' transactions that the new chain does not
// contain are re-admitted in ascending id order under the mempool policy
// (refusals are silent). Otherwise chain and pool are untouched.
ForkChoiceOutcome resolve_fork(Chain& chain, std::vector<Block> branch, Mempool* mempool,
                               ReplayCounts* counts = nullptr);
// resolve_fork with the chain to switch taken only when the fork wins: the
// choice is made on `chain`, and on adoption `take()` (called once) gives
// the chain to switch, which must equal `chain` (the same object, or a copy
// of it). A fork refused or not heavier costs no copy of the chain.
// branch_checks: empty or one per branch block, as below.
ForkChoiceOutcome resolve_fork_taking(const Chain& chain, std::vector<Block> branch, Mempool* mempool,
                                      std::span<const BlockChecks> branch_checks,
                                      const std::function<Chain&()>& take, ReplayCounts* counts = nullptr);
// What resolve_fork would answer for `branch`, without changing anything:
// on `adopted` the chain would have been replaced (its outcome's fields as
// resolve_fork's). For a look at a shared chain, such as the kept one.
ForkChoiceOutcome weigh_fork(const Chain& chain, std::vector<Block> branch);
// resolve_fork with the caller's mempool (header sync, block download).
ForkChoiceOutcome resolve_fork_with_mempool(Chain& chain, std::vector<Block> branch, Mempool& mempool,
                                            ReplayCounts* counts = nullptr);
// The same with the branch's block-alone checks made already (a download
// makes them as the blocks arrive): branch_checks[i] is
// check_block_alone(branch[i]), one per block. Same outcome.
ForkChoiceOutcome resolve_fork_with_mempool(Chain& chain, std::vector<Block> branch, Mempool& mempool,
                                            std::span<const BlockChecks> branch_checks,
                                            ReplayCounts* counts = nullptr);

// The block's one-block fork choice priced from its header alone, on a
// verified chain (`table` its header table), so that a block that cannot
// win costs no replay: true when the block builds on the tip at the next
// height, or when its parent is the chain's block at the height below it
// and the chain's work up to that parent plus the block's own is more than
// the chain's. Fork choice can adopt the block only then; whether it does
// is the replay's to say. The block's work is what its header claims: only
// for a hash that meets its difficulty is that work real.
bool could_adopt_alone(const Chain& chain, const HeaderTable& table, const BlockHeader& header);

// Adds the id text of every non-coinbase transaction of `blocks` to `out`.
void collect_non_coinbase_txids(std::span<const Block> blocks, std::unordered_set<std::string>& out);
// Orders by the id text, byte by byte.
bool cmp_by_txid_hex(const Transaction& a, const Transaction& b);

}  // namespace qeln
