#include "ledger/fork_choice.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_undo.h"
#include "ledger/hex.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

ForkChoiceOutcome rejected(std::string message) {
  ForkChoiceOutcome out;
  out.kind = ForkChoiceOutcome::Kind::rejected;
  out.message = std::move(message);
  return out;
}

// One candidate chain: the chain's blocks up to the fork position, then
// the branch blocks of `path`. Replayed from the fork point when the chain
// has its undo; otherwise from genesis, its blocks and replay kept.
struct Candidate {
  std::size_t fork_position = 0;
  std::vector<std::size_t> path;  // indexes into the branch
  std::size_t length = 0;         // blocks of the candidate chain
  ForkReplay replayed;
  std::optional<ReplayResult> from_genesis;
  std::vector<Block> blocks;  // from genesis only: the whole candidate chain
};

// The position of `hash` in the chain as the parent of a block at
// `child_height`, or none. A chain holds each block at the position of its
// height, so only that one position can hold the parent: no block of the
// chain but that one is hashed (a pushed orphan would otherwise cost a hash
// of every block). A block lying about its height finds no parent here, and
// would fail its replay anyway.
std::optional<std::size_t> parent_position(const Chain& chain, const std::string& hash, std::uint64_t child_height) {
  if (child_height == 0 || child_height - 1 >= chain.blocks.size()) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(child_height - 1);
  if (block_hash_hex(chain.blocks[at].header) != hash) return std::nullopt;
  return at;
}

// The branch blocks from the one after the fork point up to `tip` (indexes
// into the branch), and the fork position in the chain; nothing when the walk
// meets a cycle or a block that neither the branch nor the chain holds.
struct BranchPath {
  std::vector<std::size_t> blocks;
  std::size_t fork_position = 0;
};

std::optional<BranchPath> walk_to_chain(const std::string& tip, const std::vector<Block>& branch,
                                        const std::unordered_map<std::string, std::size_t>& branch_index,
                                        const Chain& chain) {
  BranchPath path;
  std::unordered_set<std::string> visited;
  std::string cursor = tip;
  for (;;) {
    if (!visited.insert(cursor).second) return std::nullopt;
    const auto in_branch = branch_index.find(cursor);
    if (in_branch == branch_index.end()) return std::nullopt;
    path.blocks.push_back(in_branch->second);
    const BlockHeader& header = branch[in_branch->second].header;
    const std::string& parent = header.prev_hash;
    if (const auto in_chain = parent_position(chain, parent, header.height)) {
      path.fork_position = *in_chain;
      std::reverse(path.blocks.begin(), path.blocks.end());
      return path;
    }
    if (!branch_index.contains(parent)) return std::nullopt;
    cursor = parent;
  }
}

// walk_to_chain for a linked branch (see is_linked): from its last block,
// its one tip, back to the first whose parent the chain holds. The hashes of a chain
// of blocks are distinct (a repeat would take a cycle of SHA-256 values), so
// this is the walk the index would make, without the index.
std::optional<BranchPath> walk_linked_branch(const std::vector<Block>& branch, const Chain& chain) {
  for (std::size_t k = branch.size(); k-- > 0;) {
    const BlockHeader& header = branch[k].header;
    if (const auto in_chain = parent_position(chain, header.prev_hash, header.height)) {
      BranchPath path;
      path.fork_position = *in_chain;
      path.blocks.reserve(branch.size() - k);
      for (std::size_t i = k; i < branch.size(); ++i) path.blocks.push_back(i);
      return path;
    }
  }
  return std::nullopt;  // the first block's parent is neither in the branch nor the chain
}

// Whether every block of the branch names the one before it as its parent
// (`hashes` are the blocks' own).
bool is_linked(const std::vector<Block>& branch, const std::vector<std::string>& hashes) {
  for (std::size_t i = 1; i < branch.size(); ++i) {
    if (branch[i].header.prev_hash != hashes[i - 1]) return false;
  }
  return true;
}

// Rebuilds the pool for the adopted chain (see resolve_fork): `removed`
// the old chain's blocks after the fork point, `confirmed` the new chain's
// blocks whose transactions leave the offer, `chain` the new chain.
void rebuild_mempool(Mempool& mempool, std::span<const Block> removed, std::span<const Block> confirmed_in,
                     const Chain& chain) {
  std::map<std::string, Transaction> offered;  // ascending id text
  auto offer = [&](const Transaction& tx) { offered.try_emplace(compute_txid_hex(tx), tx); };
  for (const auto& [key, tx] : mempool.transactions) offer(tx);
  for (const Block& block : removed) {
    for (const Transaction& tx : block.transactions) {
      if (!is_coinbase_inputs(tx.inputs)) offer(tx);
    }
  }
  // The new chain's ids are needed only when something is offered (a sync
  // onto an empty pool has nothing to weigh them against).
  if (!offered.empty()) {
    std::unordered_set<std::string> confirmed;
    collect_non_coinbase_txids(confirmed_in, confirmed);
    std::erase_if(offered, [&](const auto& entry) { return confirmed.contains(entry.first); });
  }
  Mempool rebuilt = new_mempool();
  for (auto& [id, tx] : offered) {
    // A refusal (double spend against the new chain, fee floor, ...) drops it.
    (void)add_to_mempool(rebuilt, std::move(tx), chain.utxos, chain.blocks.size());
  }
  mempool = std::move(rebuilt);
}

// The blocks of the new chain whose transactions the rebuild takes out of
// the offer: all of them, or only those after the fork point when every
// coinbase of the chain carries its own height. Then no two transactions of
// the chain share an id (every id's history ends in a coinbase), so what
// the blocks up to the fork point confirmed spent outputs that are in no set
// any more, and admission refuses it as it is: the pool comes out the same.
std::span<const Block> confirming_blocks(const Chain& chain, std::size_t fork_position) {
  if (!chain.undo.unmarked_coinbases.empty()) return chain.blocks;
  return std::span<const Block>(chain.blocks).subspan(fork_position + 1);
}

}  // namespace

ForkChoiceOutcome accept_block(Chain& chain, Block block, ReplayCounts* counts) {
  const Block& tip = chain_tip(chain);
  if (block.header.prev_hash == block_hash_hex(tip.header) && block.header.height == chain.blocks.size()) {
    ForkChoiceOutcome out;
    out.previous_work = chain.cumulative_work;
    out.fork_height = chain.blocks.size() - 1;
    if (auto appended = append_block(chain, std::move(block)); !appended) return rejected(appended.error());
    out.kind = ForkChoiceOutcome::Kind::adopted;
    out.candidate_work = chain.cumulative_work;
    out.blocks_added = 1;
    return out;
  }
  std::vector<Block> branch;
  branch.push_back(std::move(block));
  return resolve_fork(chain, std::move(branch), nullptr, counts);
}

namespace {

// The outcome of fork choice and, for `adopted`, the candidate to adopt
// with the branch its path indexes.
struct Choice {
  ForkChoiceOutcome outcome;
  std::optional<Candidate> best;
  std::vector<Block> branch;
};

// Fork choice over the branch, the chain left as it is; branch_checks empty
// or one per branch block.
Choice choose_candidate(const Chain& chain, std::vector<Block> branch, std::span<const BlockChecks> branch_checks,
                        ReplayCounts* counts) {
  if (branch.empty()) return {rejected("Fork blok listesi boş"), std::nullopt, {}};
  // With its undo, the chain is stepped back to each fork point; without,
  // each candidate is replayed from genesis.
  const bool from_fork = undo_matches(chain);

  // Work of the chain prefix ending at each position, to price a candidate
  // before replaying it: needed only once a second tip is weighed (a block
  // pushed alone costs no hash of the chain), and kept in the undo.
  std::vector<u128> prefix_work;
  const auto prefix_work_at = [&](std::size_t position) {
    if (from_fork) return work_after(chain, position);
    if (prefix_work.empty()) {
      prefix_work.reserve(chain.blocks.size());
      u128 running = 0;
      for (const Block& block : chain.blocks) {
        running = saturating_add(running, block_work(block.header));
        prefix_work.push_back(running);
      }
    }
    return prefix_work[position];
  };

  std::vector<std::string> hashes;
  hashes.reserve(branch.size());
  for (std::size_t i = 0; i < branch.size(); ++i) {
    hashes.push_back(branch_checks.empty() ? block_hash_hex(branch[i].header) : to_hex(branch_checks[i].header_hash));
  }
  // A download is a linked branch: its one tip is its last block, and its
  // blocks need no index (tens of thousands of them would cost more than
  // their replay).
  const bool linked = is_linked(branch, hashes);
  std::unordered_map<std::string, std::size_t> branch_index;  // a later duplicate wins
  std::vector<std::string> tips;
  if (linked) {
    tips.push_back(hashes.back());
  } else {
    std::unordered_set<std::string> parents;
    for (std::size_t i = 0; i < branch.size(); ++i) {
      branch_index.insert_or_assign(hashes[i], i);
      parents.insert(branch[i].header.prev_hash);
    }
    std::unordered_set<std::string> seen_tips;
    for (const std::string& hash : hashes) {
      if (!parents.contains(hash) && seen_tips.insert(hash).second) tips.push_back(hash);
    }
  }
  hashes.clear();
  if (tips.empty()) return {rejected("Fork tip bulunamadı"), std::nullopt, {}};
  // A branch with one tip (a download is one) is one candidate: replayed
  // from genesis, its blocks move into it instead of being copied, so a
  // long branch is held once.
  const bool one_candidate = tips.size() == 1;

  std::optional<Candidate> best;
  for (const std::string& tip : tips) {
    auto path = linked ? walk_linked_branch(branch, chain) : walk_to_chain(tip, branch, branch_index, chain);
    if (!path) continue;
    const std::size_t f = path->fork_position;
    const std::size_t length = f + 1 + path->blocks.size();
    if (best) {
      // A candidate that cannot displace the best needs no replay: its work
      // is known from the headers alone.
      u128 work = prefix_work_at(f);
      for (std::size_t i : path->blocks) work = saturating_add(work, block_work(branch[i].header));
      const u128 best_work = best->replayed.cumulative_work;
      if (work < best_work || (work == best_work && length <= best->length)) continue;
    }
    Candidate candidate;
    candidate.fork_position = f;
    candidate.length = length;
    if (from_fork) {
      std::vector<const Block*> blocks;
      std::vector<const BlockChecks*> known;
      blocks.reserve(path->blocks.size());
      for (std::size_t i : path->blocks) {
        blocks.push_back(&branch[i]);
        if (!branch_checks.empty()) known.push_back(&branch_checks[i]);
      }
      auto replayed = replay_from_fork(chain, f, blocks, known, counts);
      if (!replayed) continue;
      candidate.replayed = *replayed;
      candidate.path = std::move(path->blocks);
    } else {
      candidate.blocks.reserve(length);
      candidate.blocks.insert(candidate.blocks.end(), chain.blocks.begin(),
                              chain.blocks.begin() + static_cast<std::ptrdiff_t>(f + 1));
      std::vector<const BlockChecks*> known;
      if (!branch_checks.empty()) {
        known.assign(f + 1, nullptr);
        for (std::size_t i : path->blocks) known.push_back(&branch_checks[i]);
      }
      for (std::size_t i : path->blocks) {
        if (one_candidate) {
          candidate.blocks.push_back(std::move(branch[i]));
        } else {
          candidate.blocks.push_back(branch[i]);
        }
      }
      auto replay = replay_chain(candidate.blocks, known, counts);
      if (!replay) continue;
      candidate.replayed = ForkReplay{replay->cumulative_work, replay->circulating_supply};
      candidate.from_genesis = std::move(*replay);
    }
    if (!best || candidate.replayed.cumulative_work > best->replayed.cumulative_work ||
        (candidate.replayed.cumulative_work == best->replayed.cumulative_work && candidate.length > best->length)) {
      best = std::move(candidate);
    }
  }
  if (!best) return {rejected(std::string(kNoValidForkCandidate)), std::nullopt, {}};

  const std::size_t f = best->fork_position;
  Choice choice;
  ForkChoiceOutcome& out = choice.outcome;
  out.previous_work = chain.cumulative_work;
  out.candidate_work = best->replayed.cumulative_work;
  out.fork_height = chain.blocks[f].header.height;
  if (chain.cumulative_work >= best->replayed.cumulative_work) {
    out.kind = ForkChoiceOutcome::Kind::not_adopted;
    return choice;
  }
  out.kind = ForkChoiceOutcome::Kind::adopted;
  out.blocks_removed = chain.blocks.size() > f + 1 ? chain.blocks.size() - (f + 1) : 0;
  out.blocks_added = best->length > f + 1 ? best->length - (f + 1) : 0;
  choice.best = std::move(best);
  choice.branch = std::move(branch);
  return choice;
}

// resolve_fork_taking, with branch_checks empty or one per branch block.
ForkChoiceOutcome resolve_fork_checked(const Chain& weighed, std::vector<Block> branch, Mempool* mempool,
                                       std::span<const BlockChecks> branch_checks,
                                       const std::function<Chain&()>& take, ReplayCounts* counts) {
  Choice choice = choose_candidate(weighed, std::move(branch), branch_checks, counts);
  if (!choice.outcome.adopted()) return choice.outcome;
  Chain& chain = take();
  Candidate& best = *choice.best;
  const std::size_t f = best.fork_position;
  if (!best.from_genesis) {
    std::vector<Block> path;
    path.reserve(best.path.size());
    for (std::size_t i : best.path) path.push_back(std::move(choice.branch[i]));
    const std::vector<Block> removed = switch_to_fork(chain, f, std::move(path), best.replayed);
    if (mempool != nullptr) rebuild_mempool(*mempool, removed, confirming_blocks(chain, f), chain);
    return choice.outcome;
  }
  ReplayResult& replay = *best.from_genesis;
  std::vector<Block> removed(std::make_move_iterator(chain.blocks.begin() + static_cast<std::ptrdiff_t>(f + 1)),
                             std::make_move_iterator(chain.blocks.end()));
  chain.blocks = std::move(best.blocks);
  chain.utxos = std::move(replay.utxos);
  chain.cumulative_work = replay.cumulative_work;
  chain.circulating_supply = replay.circulating_supply;
  chain.undo = std::move(replay.undo);
  if (mempool != nullptr) rebuild_mempool(*mempool, removed, confirming_blocks(chain, f), chain);
  return choice.outcome;
}

}  // namespace

ForkChoiceOutcome weigh_fork(const Chain& chain, std::vector<Block> branch) {
  return choose_candidate(chain, std::move(branch), {}, nullptr).outcome;
}

ForkChoiceOutcome resolve_fork(Chain& chain, std::vector<Block> branch, Mempool* mempool, ReplayCounts* counts) {
  return resolve_fork_checked(chain, std::move(branch), mempool, {}, [&chain]() -> Chain& { return chain; }, counts);
}

ForkChoiceOutcome resolve_fork_taking(const Chain& chain, std::vector<Block> branch, Mempool* mempool,
                                      std::span<const BlockChecks> branch_checks,
                                      const std::function<Chain&()>& take, ReplayCounts* counts) {
  return resolve_fork_checked(chain, std::move(branch), mempool, branch_checks, take, counts);
}

ForkChoiceOutcome resolve_fork_with_mempool(Chain& chain, std::vector<Block> branch, Mempool& mempool,
                                            std::span<const BlockChecks> branch_checks, ReplayCounts* counts) {
  return resolve_fork_checked(chain, std::move(branch), &mempool, branch_checks,
                              [&chain]() -> Chain& { return chain; }, counts);
}

ForkChoiceOutcome resolve_fork_with_mempool(Chain& chain, std::vector<Block> branch, Mempool& mempool,
                                            ReplayCounts* counts) {
  return resolve_fork(chain, std::move(branch), &mempool, counts);
}

bool could_adopt_alone(const Chain& chain, const HeaderTable& table, const BlockHeader& header) {
  const std::uint64_t height = header.height;
  // Fork choice looks for a block's parent only at the height below it.
  if (height == 0 || height > chain.blocks.size() || !table.holds(header.prev_hash, height - 1)) return false;
  if (height == chain.blocks.size()) return true;
  return saturating_add(table.work(height - 1), block_work(header)) > chain.cumulative_work;
}

void collect_non_coinbase_txids(std::span<const Block> blocks, std::unordered_set<std::string>& out) {
  for (const Block& block : blocks) {
    for (const Transaction& tx : block.transactions) {
      if (!is_coinbase_inputs(tx.inputs)) out.insert(compute_txid_hex(tx));
    }
  }
}

bool cmp_by_txid_hex(const Transaction& a, const Transaction& b) { return compute_txid_hex(a) < compute_txid_hex(b); }

}  // namespace qeln
