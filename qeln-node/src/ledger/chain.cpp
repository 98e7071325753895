#include "ledger/chain.h"

#include <algorithm>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/chain_undo.h"
#include "ledger/hex.h"
#include "ledger/consensus.h"
#include "ledger/panic.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

constexpr const char* kEmptyChainPanic = "zincirde en az genesis blok olmalı";

Status connect_transactions(const Block& block, const BlockChecks* checks, std::uint64_t subsidy, bool legacy,
                            std::uint64_t& supply, UtxoSet& utxos, BlockUndo* undo) {
  const std::uint64_t height = block.header.height;
  const TxValidationContext tx_ctx{true, height, COINBASE_MATURITY, legacy};
  std::unordered_set<std::string> spent;
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    const TxChecks* tx_checks = checks != nullptr ? &checks->transactions[i] : nullptr;
    const bool coinbase = is_coinbase_inputs(tx.inputs);
    if (i == 0) {
      // The structure check put the coinbase first.
      const std::uint64_t next = supply + subsidy;
      if (next < supply) return std::unexpected("Supply overflow");
      if (next > MAX_SUPPLY) return std::unexpected("Supply hard cap aşıldı");
      supply = next;
    } else if (coinbase) {
      return std::unexpected("Coinbase yalnızca ilk işlem olabilir");
    } else {
      if (auto fee = validate_tx_against_utxos(tx, utxos, tx_ctx, tx_checks); !fee) {
        return std::unexpected(fee.error());
      }
      for (const TxInput& in : tx.inputs) {
        std::string key = outpoint_key(in.prev_txid, in.prev_vout);
        if (spent.contains(key)) {
          return std::unexpected(fmt::format("Aynı blokta double-spend tespit edildi: {}", key));
        }
        spent.insert(std::move(key));
        if (auto s = take_input(utxos, in, undo); !s) return std::unexpected(s.error());
      }
    }
    const std::string txid = tx_checks != nullptr ? to_hex(tx_checks->txid) : compute_txid_hex(tx);
    add_outputs(utxos, tx, static_cast<std::uint32_t>(i), txid, height, coinbase, undo);
  }
  return {};
}

// Block connection with or without the block-alone checks made ahead.
Result<std::uint64_t> connect_block(const BlockConnectionContext& ctx, UtxoSet& utxos, const Block& block,
                                    const BlockChecks* checks, BlockUndo* undo = nullptr) {
  const Status structure =
      checks != nullptr ? check_block_structure(block, checks->merkle_root) : check_block_structure(block);
  if (!structure) return std::unexpected(structure.error());
  if (auto header = check_header_connects(ctx, block.header, checks != nullptr ? &checks->header_hash : nullptr);
      !header) {
    return std::unexpected(header.error());
  }

  const std::uint64_t subsidy = subsidy_for_supply(ctx.circulating_supply);
  const std::uint64_t fees = block_fees(utxos, block.transactions);
  if (auto s = check_coinbase_payout(block.transactions[0].outputs, subsidy, fees); !s) {
    return std::unexpected(s.error());
  }
  std::uint64_t supply = ctx.circulating_supply;
  if (auto s = connect_transactions(block, checks, subsidy, ctx.legacy, supply, utxos, undo); !s) {
    return std::unexpected(s.error());
  }
  return supply;
}

// The blocks of a candidate chain by position: the chain's up to a fork
// point, then a path (a replay from genesis has no path).
class CandidateBlocks {
 public:
  explicit CandidateBlocks(std::span<const Block> blocks) : prefix_(blocks) {}
  CandidateBlocks(std::span<const Block> prefix, std::span<const Block* const> path) : prefix_(prefix), path_(path) {}
  std::size_t size() const { return prefix_.size() + path_.size(); }
  const Block& operator[](std::size_t i) const { return i < prefix_.size() ? prefix_[i] : *path_[i - prefix_.size()]; }
  // The blocks before position i as one span, when they are one.
  std::optional<std::span<const Block>> before(std::size_t i) const {
    if (i <= prefix_.size()) return prefix_.first(i);
    return std::nullopt;
  }

 private:
  std::span<const Block> prefix_;
  std::span<const Block* const> path_;
};

// Applies a block that connected on the entries it reads to the whole
// set: the changes its connection made there, in the same order, without
// its checks again.
void apply_checked_block(UtxoSet& utxos, const Block& block, BlockUndo* undo) {
  for (std::size_t t = 0; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    const bool coinbase = is_coinbase_inputs(tx.inputs);
    if (!coinbase) {
      for (const TxInput& in : tx.inputs) {
        if (!take_input(utxos, in, undo)) panic("a block that connected spends an entry not in the set");
      }
    }
    add_outputs(utxos, tx, static_cast<std::uint32_t>(t), compute_txid_hex(tx), block.header.height, coinbase, undo);
  }
}

// The state a replay carries from one block to the next, on the set it is
// given; with `undo`, what each block changes is kept there.
class Replay {
 public:
  Replay(CandidateBlocks blocks, UtxoSet& utxos, ChainUndo* undo, ReplayCounts* counts)
      : blocks_(blocks), utxos_(utxos), undo_(undo), counts_(counts) {}

  Status start() {
    auto premine = validate_genesis_block(utxos_, blocks_[0]);
    if (!premine) return std::unexpected(premine.error());
    supply_ = *premine;
    work_ = block_work(blocks_[0].header);
    prev_hash_ = block_hash_hex(blocks_[0].header);
    if (undo_ != nullptr) *undo_ = undo_from_genesis(blocks_[0]);
    return {};
  }
  // The walk from the state after the block at `position`.
  void start_at(std::size_t position, std::uint64_t supply, u128 work) {
    supply_ = supply;
    work_ = work;
    prev_hash_ = block_hash_hex(blocks_[position].header);
  }

  // Connects blocks_[i] (i >= 1) onto the blocks before it.
  Status connect(std::size_t i, const BlockChecks* checks) {
    if (counts_ != nullptr) counts_->blocks.fetch_add(1, std::memory_order_relaxed);
    const Block& block = blocks_[i];
    const BlockHeader& prev = blocks_[i - 1].header;
    BlockConnectionContext ctx{prev.height, prev_hash_, prev.timestamp, {},
                               supply_, block.header.height <= LEGACY_UNSIGNED_MAX_HEIGHT, std::nullopt};
    if (const auto before = blocks_.before(i)) {
      ctx.previous_blocks = *before;
    } else {
      // Read only where the heights agree with the positions (the height
      // check fails first otherwise).
      const bool retarget = i >= RETARGET_INTERVAL && i % RETARGET_INTERVAL == 0;
      ctx.difficulty = next_difficulty_of(prev, retarget ? &blocks_[i - RETARGET_INTERVAL].header : nullptr, i);
    }
    BlockUndo undo{.supply_before = supply_, .work_before = work_, .taken = {}, .written_over = {}};
    auto connected = connect_block(ctx, utxos_, block, checks, undo_ != nullptr ? &undo : nullptr);
    if (!connected) return std::unexpected(connected.error());
    supply_ = *connected;
    if (checks != nullptr) {
      work_ = saturating_add(work_, block_work(block.header, checks->header_hash));
      prev_hash_ = to_hex(checks->header_hash);
    } else {
      work_ = saturating_add(work_, block_work(block.header));
      prev_hash_ = block_hash_hex(block.header);
    }
    if (undo_ != nullptr) note_connected(*undo_, block, std::move(undo));
    return {};
  }

  u128 work() const { return work_; }
  std::uint64_t supply() const { return supply_; }

 private:
  CandidateBlocks blocks_;
  UtxoSet& utxos_;
  ChainUndo* undo_;
  ReplayCounts* counts_;
  std::uint64_t supply_ = 0;
  u128 work_ = 0;
  std::string prev_hash_;
};


// Blocks whose block-alone checks are made in one round: enough to keep every
// thread busy for a few milliseconds, few enough that the checks of two
// rounds take little memory.
constexpr std::size_t kCheckWindow = 256;

std::atomic<std::shared_ptr<const ParallelFor>> g_replay_runner;

}  // namespace

Status check_header_connects(const BlockConnectionContext& ctx, const BlockHeader& h, const Hash32* hash) {
  const std::uint64_t expected_height = ctx.prev_height + 1;
  if (h.height != expected_height) {
    return std::unexpected(fmt::format("Yükseklik uyuşmuyor: beklenen {}, gelen {}", expected_height, h.height));
  }
  if (h.prev_hash != ctx.prev_hash) {
    return std::unexpected(fmt::format("prev_hash uyuşmuyor: beklenen {}, gelen {}", ctx.prev_hash, h.prev_hash));
  }
  if (h.timestamp <= ctx.prev_timestamp) {
    return std::unexpected(fmt::format("timestamp geri gidiyor: prev={} current={}", ctx.prev_timestamp, h.timestamp));
  }
  const std::uint32_t required = ctx.difficulty ? *ctx.difficulty : next_difficulty(ctx.previous_blocks, expected_height);
  if (h.difficulty != required) {
    return std::unexpected(fmt::format("difficulty uyuşmuyor: beklenen {}, gelen {}", required, h.difficulty));
  }
  const bool pow = hash != nullptr ? meets_pow(h, *hash) : meets_pow(h);
  if (!pow) return std::unexpected("PoW gereksinimi karşılanmıyor");
  return {};
}

Result<std::uint64_t> validate_and_connect_block(const BlockConnectionContext& ctx, UtxoSet& utxos,
                                                 const Block& block) {
  return connect_block(ctx, utxos, block, nullptr);
}

Result<std::uint64_t> validate_and_connect_block(const BlockConnectionContext& ctx, UtxoSet& utxos,
                                                 const Block& block, const BlockChecks& checks) {
  return connect_block(ctx, utxos, block, &checks);
}

namespace {

// Connects blocks[first..] in order onto the replay; known is empty or one
// per block from `first` on. With `run`, the block-alone checks of a window
// of blocks are made by its threads while the walk connects the window
// before it.
Status walk(Replay& replay, CandidateBlocks blocks, std::size_t first_block,
            std::span<const BlockChecks* const> known, const ParallelFor* run) {
  const auto known_at = [&](std::size_t i) -> const BlockChecks* {
    return known.empty() ? nullptr : known[i - first_block];
  };
  const std::size_t n = blocks.size();
  // Every check made already (a download's): nothing is left for the other
  // threads, and waking them for each window costs more than the walk.
  if (run != nullptr && !known.empty() &&
      std::all_of(known.begin(), known.end(), [](const BlockChecks* c) { return c != nullptr; })) {
    run = nullptr;
  }
  if (run == nullptr) {
    for (std::size_t i = first_block; i < n; ++i) {
      if (auto connected = replay.connect(i, known_at(i)); !connected) return std::unexpected(connected.error());
    }
    return {};
  }
  const auto window_at = [n](std::size_t first) { return first < n ? std::min(kCheckWindow, n - first) : 0; };
  // Blocks whose checks are known keep an empty entry here.
  const auto check_into = [&](std::vector<BlockChecks>& window, std::size_t first, std::size_t i) {
    if (known_at(first + i) == nullptr) window[i] = check_block_alone(blocks[first + i]);
  };
  const auto checks_of = [&](std::vector<BlockChecks>& window, std::size_t first, std::size_t i) {
    const BlockChecks* made = known_at(first + i);
    return made != nullptr ? made : &window[i];
  };

  std::vector<BlockChecks> current(window_at(first_block));
  (*run)(current.size(), [&](std::size_t i) { check_into(current, first_block, i); });
  std::vector<BlockChecks> next;
  for (std::size_t first = first_block; first < n;) {
    // One round: job 0 walks this window in order while the others check
    // the next window's blocks.
    const std::size_t next_first = first + current.size();
    next.assign(window_at(next_first), BlockChecks{});
    Status walked;
    (*run)(next.size() + 1, [&](std::size_t job) {
      if (job != 0) {
        check_into(next, next_first, job - 1);
        return;
      }
      for (std::size_t i = 0; i < current.size() && walked; ++i) {
        walked = replay.connect(first + i, checks_of(current, first, i));
      }
    });
    if (!walked) return std::unexpected(walked.error());
    first = next_first;
    current.swap(next);
  }
  return {};
}

Result<ReplayResult> replay_from_genesis(std::span<const Block> blocks, std::span<const BlockChecks* const> known,
                                         const ParallelFor* run, ReplayCounts* counts) {
  if (blocks.empty()) return std::unexpected("Zincir boş olamaz");
  if (counts != nullptr) counts->replays.fetch_add(1, std::memory_order_relaxed);
  ReplayResult result;
  Replay replay(CandidateBlocks(blocks), result.utxos, &result.undo, counts);
  if (auto started = replay.start(); !started) return std::unexpected(started.error());
  if (auto walked = walk(replay, CandidateBlocks(blocks), 1, known.empty() ? known : known.subspan(1), run); !walked) {
    return std::unexpected(walked.error());
  }
  result.cumulative_work = replay.work();
  result.circulating_supply = replay.supply();
  return result;
}

}  // namespace

Result<ReplayResult> validate_chain_from_genesis(std::span<const Block> blocks) {
  return replay_from_genesis(blocks, {}, nullptr, nullptr);
}

Result<ReplayResult> validate_chain_from_genesis(std::span<const Block> blocks, const ParallelFor& run) {
  return replay_from_genesis(blocks, {}, &run, nullptr);
}

Result<ReplayResult> replay_chain(std::span<const Block> blocks, ReplayCounts* counts) {
  return replay_chain(blocks, {}, counts);
}

Result<ReplayResult> replay_chain(std::span<const Block> blocks, std::span<const BlockChecks* const> known,
                                  ReplayCounts* counts) {
  const std::shared_ptr<const ParallelFor> run = g_replay_runner.load();
  return replay_from_genesis(blocks, known, run.get(), counts);
}

Result<ForkReplay> replay_from_fork(const Chain& chain, std::size_t fork_position,
                                    std::span<const Block* const> path, std::span<const BlockChecks* const> known,
                                    ReplayCounts* counts) {
  if (!undo_matches(chain) || fork_position >= chain.blocks.size()) panic("replay from a fork point without its undo");
  UtxoSet read = entries_at_fork(chain, fork_position, path);
  const CandidateBlocks blocks(std::span<const Block>(chain.blocks).first(fork_position + 1), path);
  Replay replay(blocks, read, nullptr, counts);
  replay.start_at(fork_position, supply_after(chain, fork_position), work_after(chain, fork_position));
  const std::shared_ptr<const ParallelFor> run = g_replay_runner.load();
  // A short path is walked alone: waking the threads costs more.
  const ParallelFor* runner = path.size() >= kCheckWindow / 4 ? run.get() : nullptr;
  if (auto walked = walk(replay, blocks, fork_position + 1, known, runner); !walked) {
    return std::unexpected(walked.error());
  }
  return ForkReplay{replay.work(), replay.supply()};
}

std::vector<Block> switch_to_fork(Chain& chain, std::size_t fork_position, std::vector<Block> path,
                                  const ForkReplay& replayed) {
  if (!undo_matches(chain) || fork_position >= chain.blocks.size()) panic("fork switch without the chain's undo");
  std::vector<Block> removed;
  removed.reserve(chain.blocks.size() - fork_position - 1);
  while (chain.blocks.size() > fork_position + 1) removed.push_back(disconnect_tip(chain));
  std::reverse(removed.begin(), removed.end());
  std::uint64_t supply = chain.circulating_supply;
  u128 work = chain.cumulative_work;
  for (Block& block : path) {
    // Checked by the replay from the fork point on these very entries.
    BlockUndo undo{.supply_before = supply, .work_before = work, .taken = {}, .written_over = {}};
    apply_checked_block(chain.utxos, block, &undo);
    supply += subsidy_for_supply(supply);
    work = saturating_add(work, block_work(block.header));
    note_connected(chain.undo, block, std::move(undo));
    chain.blocks.push_back(std::move(block));
  }
  if (supply != replayed.circulating_supply || work != replayed.cumulative_work) {
    panic("a switched fork's supply or work differs from its replay");
  }
  chain.circulating_supply = supply;
  chain.cumulative_work = work;
  return removed;
}

void set_replay_runner(ParallelFor run) {
  g_replay_runner.store(run ? std::make_shared<const ParallelFor>(std::move(run)) : nullptr);
}

ParallelFor current_replay_runner() {
  const std::shared_ptr<const ParallelFor> run = g_replay_runner.load();
  return run ? *run : ParallelFor(run_in_order);
}

Chain chain_from_genesis(Block genesis) {
  Chain chain;
  auto premine = validate_genesis_block(chain.utxos, genesis);
  chain.circulating_supply = premine ? *premine : 0;
  chain.cumulative_work = block_work(genesis.header);
  chain.undo = undo_from_genesis(genesis);
  chain.blocks.push_back(std::move(genesis));
  return chain;
}

const Block& chain_tip(const Chain& chain) {
  if (chain.blocks.empty()) panic(kEmptyChainPanic);
  return chain.blocks.back();
}

Status append_block(Chain& chain, Block block) {
  const Block& tip = chain_tip(chain);
  const std::string tip_hash = block_hash_hex(tip.header);
  // The previous height is the block count - 1, not the tip's own field.
  const BlockConnectionContext ctx{chain.blocks.size() - 1, tip_hash, tip.header.timestamp, chain.blocks,
                                   chain.circulating_supply, false, std::nullopt};
  // The block is first connected on the entries its inputs name alone, so
  // a refused block leaves the set untouched without a copy of the whole
  // set; once it connects, its changes are made on the set itself, in the
  // same order as a copy would see them (the order of its entries is the
  // order of the file written from it).
  UtxoSet touched;
  for (const Transaction& tx : block.transactions) {
    for (const TxInput& in : tx.inputs) {
      if (const auto it = chain.utxos.entries.find(outpoint_key(in.prev_txid, in.prev_vout));
          it != chain.utxos.entries.end()) {
        touched.entries.insert(*it);
      }
    }
  }
  auto supply = validate_and_connect_block(ctx, touched, block);
  if (!supply) return std::unexpected(supply.error());
  // The undo follows only a chain that has its own (else it stays behind,
  // and fork choice replays from genesis).
  const bool undone = undo_matches(chain);
  BlockUndo undo{.supply_before = chain.circulating_supply, .work_before = chain.cumulative_work, .taken = {},
                 .written_over = {}};
  apply_checked_block(chain.utxos, block, undone ? &undo : nullptr);
  chain.cumulative_work = saturating_add(chain.cumulative_work, block_work(block.header));
  chain.circulating_supply = *supply;
  if (undone) note_connected(chain.undo, block, std::move(undo));
  chain.blocks.push_back(std::move(block));
  return {};
}

std::vector<LegacyInputRef> find_legacy_unsigned_inputs(const Chain& chain) {
  std::vector<LegacyInputRef> found;
  for (const Block& block : chain.blocks) {
    for (std::size_t t = 0; t < block.transactions.size(); ++t) {
      const Transaction& tx = block.transactions[t];
      if (tx.inputs.empty() || is_coinbase_inputs(tx.inputs)) continue;
      for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        if (tx.inputs[i].public_key.empty()) found.push_back(LegacyInputRef{block.header.height, t, i});
      }
    }
  }
  return found;
}

std::string format_chain_status(const Chain& chain) {
  const Block& tip = chain_tip(chain);
  std::string bar;
  for (int i = 0; i < 53; ++i) bar += "─";
  const std::string tip_hash = block_hash_hex(tip.header);
  const double supply = static_cast<double>(chain.circulating_supply);
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line("┌" + bar + "┐");
  line("│  QELN Zincir Durumu" + std::string(33, ' ') + "│");
  line("├" + bar + "┤");
  line(fmt::format("│  Yükseklik       : {:>36} │", chain.blocks.size() - 1));
  line(fmt::format("│  Son Blok Hash   : {}... │", tip_hash.substr(0, 20)));
  line(fmt::format("│  Dolaşım         : {:>28.2f} QELN │", supply / static_cast<double>(COIN)));
  line(fmt::format("│  Arz Yüzdesi     : {:>33.4f}% │", supply / static_cast<double>(MAX_SUPPLY) * 100.0));
  line(fmt::format("│  UTXO Sayısı     : {:>36} │", chain.utxos.entries.size()));
  line(fmt::format("│  Sonraki Ödül    : {:>28.8f} QELN │",
                   static_cast<double>(block_subsidy(chain)) / static_cast<double>(COIN)));
  line(fmt::format("│  Chainwork       : {:>36} │", u128_to_string(chain.cumulative_work)));
  line("└" + bar + "┘");
  return out;
}

void print_chain_status(const Chain& chain) {
  const std::string text = format_chain_status(chain);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace qeln
