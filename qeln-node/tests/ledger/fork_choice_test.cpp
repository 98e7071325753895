#include "ledger/fork_choice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/chain.h"
#include "ledger/chain_index.h"
#include "ledger/chain_undo.h"
#include "ledger/coin_select.h"
#include "ledger/ledger_json.h"
#include "ledger/parallel.h"
#include "ledger/utxo.h"
#include "ledger/clock.h"
#include "ledger/consensus.h"
#include "ledger/header_table.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

using testing::chain_prefix;
using testing::make_block;
using testing::make_spend;
using testing::mine_onto;
using testing::TestWallet;
using Kind = ForkChoiceOutcome::Kind;

// Every block has work exactly 2^difficulty, so which chain is heavier
// follows from the difficulties alone.
constexpr testing::BlockOptions kExact{.exact_work = true};

const TestWallet& wallet(const char* name) {
  static std::map<std::string, TestWallet> wallets;
  auto it = wallets.find(name);
  if (it == wallets.end()) it = wallets.emplace(name, testing::test_wallet(name)).first;
  return it->second;
}

Chain exact_chain(std::size_t blocks, const char* miner) { return testing::make_chain(blocks, wallet(miner), kExact); }

// `base`'s first `keep` blocks extended by `extra` blocks of another miner.
Chain competitor(const Chain& base, std::size_t keep, std::size_t extra, const char* miner) {
  Chain c = chain_prefix(base, keep);
  for (std::size_t i = 0; i < extra; ++i) mine_onto(c, {}, wallet(miner), kExact);
  return c;
}

std::vector<Block> tail(const Chain& chain, std::size_t from) {
  return std::vector<Block>(chain.blocks.begin() + static_cast<std::ptrdiff_t>(from), chain.blocks.end());
}

// The block-alone checks a download makes for each block of a branch.
std::vector<BlockChecks> checks_of(const std::vector<Block>& branch) {
  std::vector<BlockChecks> checks;
  for (const Block& block : branch) checks.push_back(check_block_alone(block));
  return checks;
}

void expect_outcome(const ForkChoiceOutcome& out, Kind kind, u128 previous, u128 candidate, std::uint64_t fork,
                    std::uint64_t removed, std::uint64_t added) {
  EXPECT_EQ(out.kind, kind) << out.message;
  EXPECT_TRUE(out.previous_work == previous);
  EXPECT_TRUE(out.candidate_work == candidate);
  EXPECT_EQ(out.fork_height, fork);
  EXPECT_EQ(out.blocks_removed, removed);
  EXPECT_EQ(out.blocks_added, added);
}

TEST(ForkChoice, BlockOnTheTipIsAppendedEitherWay) {
  const Chain base = exact_chain(3, "a");
  const Block next = make_block(base, {}, wallet("a").address, kExact);

  Chain by_accept = base;
  expect_outcome(accept_block(by_accept, next), Kind::adopted, 64, 80, 3, 0, 1);
  Chain by_fork = base;
  expect_outcome(resolve_fork(by_fork, {next}, nullptr), Kind::adopted, 64, 80, 3, 0, 1);
  EXPECT_EQ(by_accept, by_fork);
  EXPECT_EQ(by_accept.blocks.back(), next);
}

TEST(ForkChoice, BadBlockOnTheTipIsRejectedWithoutForkChoice) {
  const Chain base = exact_chain(2, "a");
  const std::uint64_t ts = chain_tip(base).header.timestamp;
  Chain chain = base;
  const ForkChoiceOutcome out = accept_block(chain, make_block(base, {}, wallet("a").address, {.timestamp = ts}));
  EXPECT_EQ(out.kind, Kind::rejected);
  EXPECT_EQ(out.message, fmt::format("timestamp geri gidiyor: prev={} current={}", ts, ts));
  EXPECT_EQ(chain, base);
}

TEST(ForkChoice, RejectionsLeaveTheChainAlone) {
  const Chain base = exact_chain(3, "a");
  const Chain elsewhere = competitor(base, 1, 4, "b");  // shares only genesis
  struct Case {
    const char* name;
    std::vector<Block> branch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty branch", {}, "Fork blok listesi boş"},
      {"parent unknown to the chain", tail(elsewhere, 3), "Geçerli fork adayı oluşturulamadı"},
  };
  for (const Case& c : cases) {
    Chain chain = base;
    const ForkChoiceOutcome out = resolve_fork(chain, c.branch, nullptr);
    EXPECT_EQ(out.kind, Kind::rejected) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    EXPECT_EQ(chain, base) << c.name;
  }
}

TEST(ForkChoice, HeavierBranchIsAdoptedWhateverItsOrder) {
  const Chain base = exact_chain(4, "a");                // work 16 * 5
  const Chain better = competitor(base, 3, 3, "b");     // fork at height 2, work 16 * 6
  std::vector<Block> shuffled = tail(better, 3);
  std::rotate(shuffled.begin(), shuffled.begin() + 2, shuffled.end());
  for (const auto& branch : {tail(better, 3), shuffled}) {
    Chain chain = base;
    expect_outcome(resolve_fork(chain, branch, nullptr), Kind::adopted, 80, 96, 2, 2, 3);
    EXPECT_EQ(chain, better);
  }
  // A branch that begins with blocks the chain holds already forks where
  // the chain stops matching it, linked in order (a download) or not, with
  // the download's checks or without.
  std::vector<Block> overlapping = tail(better, 1);
  std::vector<Block> overlapping_shuffled = overlapping;
  std::rotate(overlapping_shuffled.begin(), overlapping_shuffled.begin() + 3, overlapping_shuffled.end());
  for (const auto& branch : {overlapping, overlapping_shuffled}) {
    Chain plain = base;
    expect_outcome(resolve_fork(plain, branch, nullptr), Kind::adopted, 80, 96, 2, 2, 3);
    EXPECT_EQ(plain, better);
    Chain checked = base;
    Mempool pool = new_mempool();
    expect_outcome(resolve_fork_with_mempool(checked, branch, pool, checks_of(branch)), Kind::adopted, 80, 96, 2, 2,
                   3);
    EXPECT_EQ(checked, better);
  }
  // Linked in order but cut off from the chain: no candidate.
  Chain cut = base;
  EXPECT_EQ(resolve_fork(cut, tail(better, 4), nullptr).message, "Geçerli fork adayı oluşturulamadı");
  EXPECT_EQ(cut, base);
  // Via accept_block one block at a time the competitor is not heavier
  // until its last block, whose parents are unknown: nothing connects.
  Chain chain = base;
  EXPECT_EQ(accept_block(chain, better.blocks[5]).kind, Kind::rejected);
  EXPECT_EQ(chain, base);
}

TEST(ForkChoice, EqualWorkIsNeverAdopted) {
  // Same length, same work.
  const Chain base = exact_chain(4, "a");
  const Chain twin = competitor(base, 3, 2, "b");
  Chain chain = base;
  expect_outcome(resolve_fork(chain, tail(twin, 3), nullptr), Kind::not_adopted, 80, 80, 2, 0, 0);
  EXPECT_EQ(chain, base);
  // The chain's own blocks form a candidate equal to the chain.
  expect_outcome(resolve_fork(chain, tail(base, 1), nullptr), Kind::not_adopted, 80, 80, 3, 0, 0);
  EXPECT_EQ(chain, base);

  // One block longer with the same work: blocks 1..30 one second apart are
  // shared; a fast window (one second apart) gives difficulty 6 at height
  // 60, a window of 8730 s gives 5, so 60 blocks of 16 plus one of 64
  // weigh as much as 60 of 16 plus two of 32.
  const Chain shared = exact_chain(0, "a");
  Chain fast = shared;
  for (std::uint64_t h = 1; h <= 60; ++h) {
    mine_onto(fast, {}, wallet("a"), {.timestamp = 1700000000 + h, .exact_work = true});
  }
  Chain slow = chain_prefix(fast, 31);
  for (std::uint64_t h = 31; h <= 61; ++h) {
    const std::uint64_t ts = 1700000030 + (h - 30) * 300;
    mine_onto(slow, {}, wallet("b"), {.timestamp = ts, .exact_work = true});
  }
  ASSERT_EQ(fast.blocks[60].header.difficulty, 6u);
  ASSERT_EQ(slow.blocks[60].header.difficulty, 5u);
  ASSERT_EQ(slow.blocks[61].header.difficulty, 5u);
  ASSERT_TRUE(fast.cumulative_work == slow.cumulative_work);
  ASSERT_EQ(slow.blocks.size(), fast.blocks.size() + 1);

  Chain on_fast = fast;
  expect_outcome(resolve_fork(on_fast, tail(slow, 31), nullptr), Kind::not_adopted, 1024, 1024, 30, 0, 0);
  EXPECT_EQ(on_fast, fast);
  Chain on_slow = slow;
  expect_outcome(resolve_fork(on_slow, tail(fast, 31), nullptr), Kind::not_adopted, 1024, 1024, 30, 0, 0);
  EXPECT_EQ(on_slow, slow);

  // Between two candidates of equal work the longer wins, in either order.
  for (bool fast_first : {true, false}) {
    std::vector<Block> branch = fast_first ? tail(fast, 31) : tail(slow, 31);
    for (const Block& block : fast_first ? tail(slow, 31) : tail(fast, 31)) branch.push_back(block);
    Chain chain = chain_prefix(fast, 31);
    expect_outcome(resolve_fork(chain, branch, nullptr), Kind::adopted, 16 * 31, 1024, 30, 0, 31);
    EXPECT_EQ(chain, slow);
  }
}

// What the header alone says of a block's one-block fork choice: it may be
// adopted exactly when fork choice adopts it, for valid blocks; those it
// rules out are never adopted.
TEST(ForkChoice, AHeaderThatCannotOutweighTheChainIsNeverAdopted) {
  const Chain base = exact_chain(6, "a");
  const HeaderTable table(base);
  const Chain below_tip = chain_prefix(base, 6);
  Block heavier_sibling = make_block(below_tip, {}, wallet("b").address);
  while (leading_zero_bits(header_hash(heavier_sibling.header)) <= heavier_sibling.header.difficulty) {
    ++heavier_sibling.header.nonce;
    mine_nonce(heavier_sibling.header);
  }
  Block far_above = make_block(base, {}, wallet("b").address);
  far_above.header.height += 1;
  struct Case {
    const char* what;
    Block block;
    bool may;
  };
  const std::vector<Case> cases = {
      {"on the tip", make_block(base, {}, wallet("b").address, kExact), true},
      {"a sibling of the tip, as heavy", make_block(below_tip, {}, wallet("b").address, kExact), false},
      {"a sibling of the tip, heavier", heavier_sibling, true},
      {"a fork far below the tip", make_block(chain_prefix(base, 3), {}, wallet("b").address, kExact), false},
      {"a block of the chain", base.blocks[4], false},
      {"a height above the next", far_above, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(could_adopt_alone(base, table, c.block.header), c.may) << c.what;
    Chain chain = base;
    EXPECT_EQ(accept_block(chain, c.block).adopted(), c.may) << c.what;
  }
}

TEST(ForkChoice, TiesGoToTheTipListedFirst) {
  const Chain base = exact_chain(1, "a");
  const Chain b = competitor(base, 1, 2, "b");
  const Chain c = competitor(base, 1, 2, "c");
  for (bool b_first : {true, false}) {
    std::vector<Block> branch = b_first ? tail(b, 1) : tail(c, 1);
    for (const Block& block : b_first ? tail(c, 1) : tail(b, 1)) branch.push_back(block);
    Chain chain = base;
    expect_outcome(resolve_fork(chain, branch, nullptr), Kind::adopted, 32, 48, 0, 1, 2);
    EXPECT_EQ(chain, b_first ? b : c);
  }
}

TEST(ForkChoice, AnInvalidBlockRemovesOnlyItsOwnTips) {
  const Chain base = exact_chain(2, "a");
  const Chain valid = competitor(base, 1, 3, "b");  // work 64
  // A longer branch whose second block carries the wrong difficulty; the
  // blocks on top of it are built on it unchecked.
  Chain bad = competitor(base, 1, 1, "c");
  Block wrong = make_block(bad, {}, wallet("c").address);
  wrong.header.difficulty = 3;
  wrong.header.nonce = 0;
  mine_nonce(wrong.header);
  bad.blocks.push_back(wrong);
  for (int i = 0; i < 3; ++i) bad.blocks.push_back(make_block(bad, {}, wallet("c").address, kExact));

  std::vector<Block> branch = tail(bad, 1);
  for (const Block& block : tail(valid, 1)) branch.push_back(block);
  Chain chain = base;
  expect_outcome(resolve_fork(chain, branch, nullptr), Kind::adopted, 48, 64, 0, 2, 3);
  EXPECT_EQ(chain, valid);

  Chain alone = base;
  const ForkChoiceOutcome out = resolve_fork(alone, tail(bad, 1), nullptr);
  EXPECT_EQ(out.kind, Kind::rejected);
  EXPECT_EQ(out.message, "Geçerli fork adayı oluşturulamadı");
  EXPECT_EQ(alone, base);

  // With the branch's checks made ahead: the same choice and the same refusal.
  Chain checked = base;
  Mempool pool = new_mempool();
  expect_outcome(resolve_fork_with_mempool(checked, branch, pool, checks_of(branch)), Kind::adopted, 48, 64, 0, 2,
                 3);
  EXPECT_EQ(checked, valid);
  Chain checked_alone = base;
  const ForkChoiceOutcome refused =
      resolve_fork_with_mempool(checked_alone, tail(bad, 1), pool, checks_of(tail(bad, 1)));
  EXPECT_EQ(refused.kind, Kind::rejected);
  EXPECT_EQ(refused.message, out.message);
  EXPECT_EQ(checked_alone, base);
}

// Reorganisation by two blocks: the old chain's blocks 7 and 8 give way to
// three new ones.
TEST(ForkChoice, ReorganisationRebuildsTheMempool) {
  const TestWallet& w = wallet("funds");
  const Chain base = exact_chain(6, "funds");
  std::vector<Utxo> coins = testing::spendable_utxos(base.utxos, w.address, 7);
  ASSERT_GE(coins.size(), 5u);
  auto spend = [&](std::size_t i, const char* to, std::uint64_t fee) {
    return make_spend({coins[i]}, {TxOutput{coins[i].output.value - fee, wallet(to).address}}, w);
  };
  const Transaction only_old = spend(0, "x", 10'000);     // confirmed only in a removed block
  const Transaction both = spend(1, "y", 10'000);         // confirmed in both chains
  const Transaction replaced = spend(2, "z", 10'000);     // its input goes to another spend
  const Transaction replacement = spend(2, "z2", 10'000);
  const Transaction pending = spend(3, "x", 10'000);      // pooled, valid on both
  const Transaction in_block = spend(4, "p", 10'000);     // removed block and pool disagree on coin 4:
  const Transaction in_pool = spend(4, "q", 11'000);      // the smaller id wins the rebuild

  Chain old_chain = base;
  mine_onto(old_chain, {only_old, both}, wallet("a"), kExact);
  mine_onto(old_chain, {replaced, in_block}, wallet("a"), kExact);
  Chain new_chain = base;
  mine_onto(new_chain, {both}, wallet("b"), kExact);
  mine_onto(new_chain, {replacement}, wallet("b"), kExact);
  mine_onto(new_chain, {}, wallet("b"), kExact);

  Mempool pool = new_mempool();
  ASSERT_TRUE(add_to_mempool(pool, pending, base.utxos, 7));
  ASSERT_TRUE(add_to_mempool(pool, in_pool, base.utxos, 7));  // stale against the old chain's tip

  Mempool untouched = pool;
  // The same reorganisation with the new blocks' checks made ahead, as a
  // download makes them: the same chain and the same pool.
  Chain checked = old_chain;
  Mempool checked_pool = pool;
  const std::vector<Block> new_blocks = tail(new_chain, 7);
  EXPECT_EQ(resolve_fork_with_mempool(checked, new_blocks, checked_pool, checks_of(new_blocks)).kind, Kind::adopted);
  Chain chain = old_chain;
  const std::uint64_t before = unix_now();
  expect_outcome(resolve_fork_with_mempool(chain, tail(new_chain, 7), pool), Kind::adopted,
                 old_chain.cumulative_work, new_chain.cumulative_work, 6, 2, 3);
  EXPECT_EQ(chain, new_chain);

  const std::string winner = std::min(compute_txid_hex(in_block), compute_txid_hex(in_pool));
  std::vector<std::string> expected = {compute_txid_hex(only_old), compute_txid_hex(pending), winner};
  std::vector<std::string> ids;
  for (const auto& [id, tx] : pool.transactions) ids.push_back(id);
  std::sort(expected.begin(), expected.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, expected);
  for (const auto& [id, seen] : pool.first_seen_unix) EXPECT_GE(seen, before) << id;
  EXPECT_EQ(checked, chain);
  std::vector<std::string> checked_ids;
  for (const auto& [id, tx] : checked_pool.transactions) checked_ids.push_back(id);
  std::sort(checked_ids.begin(), checked_ids.end());
  EXPECT_EQ(checked_ids, ids);

  // Not adopted: the pool stays as it was.
  Chain again = new_chain;
  Mempool kept = untouched;
  EXPECT_EQ(resolve_fork_with_mempool(again, tail(old_chain, 7), kept).kind, Kind::not_adopted);
  EXPECT_EQ(kept, untouched);
}

TEST(ForkChoice, TxidHelpers) {
  const Chain chain = exact_chain(3, "funds");
  Chain with_tx = chain;
  const auto coins = testing::spendable_utxos(chain.utxos, wallet("funds").address, 4);
  const Transaction tx = make_spend({coins[0]}, {TxOutput{1000, "x"}}, wallet("funds"));
  mine_onto(with_tx, {tx}, wallet("funds"), kExact);
  std::unordered_set<std::string> ids;
  collect_non_coinbase_txids(with_tx.blocks, ids);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{compute_txid_hex(tx)}));

  const Transaction a = with_tx.blocks[1].transactions[0];
  const Transaction b = with_tx.blocks[2].transactions[0];
  EXPECT_EQ(cmp_by_txid_hex(a, b), compute_txid_hex(a) < compute_txid_hex(b));
  EXPECT_FALSE(cmp_by_txid_hex(a, a));
}

// ---- Fork choice from the fork point against the replay from genesis

// What a reader sees of a chain through the ledger's read routes: the
// chain file's text (the set in its order), the status box, what the next
// block must carry, and per address the balance, the first entry met, the
// spendable entries, and the address index's transactions and entries.
std::vector<std::string> reads_of(const Chain& chain, const std::vector<TestWallet>& wallets) {
  std::vector<std::string> out;
  std::string file;
  serialize_chain_pretty(chain, file);
  out.push_back(std::move(file));
  out.push_back(format_chain_status(chain));
  out.push_back(fmt::format("next difficulty {} subsidy {}", next_difficulty(chain.blocks, chain.blocks.size()),
                            block_subsidy(chain)));
  const ChainIndex index(std::make_shared<const Chain>(chain), run_in_order);
  for (const TestWallet& w : wallets) {
    const std::string& a = w.address;
    std::string line = fmt::format("{} balance {}", a, address_balance(chain.utxos, a));
    if (const auto first = find_utxo_by_address(chain.utxos, a)) {
      line += " first " + outpoint_key(first->outpoint.txid, first->outpoint.vout);
    }
    for (const Utxo& u : spendable_utxos(chain.utxos, a, chain.blocks.size())) {
      line += " s" + outpoint_key(u.outpoint.txid, u.outpoint.vout);
    }
    for (const TxRef ref : index.touching(a)) line += fmt::format(" t{}:{}", ref.block, ref.tx);
    for (const Utxo* u : index.unspent(a)) line += " u" + outpoint_key(u->outpoint.txid, u->outpoint.vout);
    out.push_back(std::move(line));
  }
  return out;
}

// Random chains with transfers (some spending an output made earlier in
// their own block), pools, and forks of every kind.
class ForkLab {
 public:
  explicit ForkLab(unsigned seed) : rng_(seed) {
    for (const char* name : {"lab a", "lab b", "lab c", "lab d"}) wallets_.push_back(testing::test_wallet(name));
  }
  const std::vector<TestWallet>& wallets() const { return wallets_; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool one_in(std::size_t n) { return below(n) == 0; }

  // Up to `count` transfers valid together in the chain's next block.
  std::vector<Transaction> transfers(const Chain& chain, std::size_t count) {
    std::vector<Transaction> txs;
    std::unordered_set<std::string> used;
    const std::uint64_t height = chain.blocks.size();
    for (std::size_t n = 0; n < count; ++n) {
      const TestWallet& from = wallets_[below(wallets_.size())];
      std::vector<Utxo> coins;
      for (const Utxo& u : testing::spendable_utxos(chain.utxos, from.address, height)) {
        if (!used.contains(outpoint_key(u.outpoint.txid, u.outpoint.vout))) coins.push_back(u);
      }
      if (coins.empty()) continue;
      std::vector<Utxo> inputs{coins[below(coins.size())]};
      if (coins.size() > 1 && one_in(3)) {
        const Utxo& other = coins[below(coins.size())];
        if (!(other == inputs[0])) inputs.push_back(other);
      }
      std::uint64_t total = 0;
      for (const Utxo& u : inputs) {
        total += u.output.value;
        used.insert(outpoint_key(u.outpoint.txid, u.outpoint.vout));
      }
      constexpr std::uint64_t kFee = 10'000;
      if (total <= 3 * kFee) continue;
      const TestWallet& to = wallets_[below(wallets_.size())];
      const std::uint64_t amount = kFee + below(static_cast<std::size_t>(total - 2 * kFee));
      std::vector<TxOutput> outputs{TxOutput{amount, to.address}};
      if (total - amount - kFee > 0) outputs.push_back(TxOutput{total - amount - kFee, from.address});
      Transaction tx = make_spend(inputs, outputs, from);
      if (one_in(3) && amount > 2 * kFee) {
        // Spent again in the same block, by its receiver.
        const Utxo made{OutPoint{compute_txid_hex(tx), 0}, tx.outputs[0], height, false};
        txs.push_back(std::move(tx));
        txs.push_back(make_spend({made}, {TxOutput{amount - kFee, from.address}}, to));
      } else {
        txs.push_back(std::move(tx));
      }
    }
    return txs;
  }

  // The chain grown by a block of random transfers (and `extra`, kept only
  // when the block with them connects).
  void grow(Chain& chain, std::vector<Transaction> extra = {}) {
    const TestWallet& miner = wallets_[below(wallets_.size())];
    std::vector<Transaction> txs = transfers(chain, below(4));
    if (!extra.empty()) {
      std::vector<Transaction> with = extra;
      with.insert(with.end(), txs.begin(), txs.end());
      Chain tried = chain;
      if (append_block(tried, make_block(chain, with, miner.address))) {
        chain = std::move(tried);
        return;
      }
    }
    mine_onto(chain, std::move(txs), miner);
  }

  // A block on the chain's first `keep` blocks that outweighs all the
  // chain's blocks after them, with a coinbase paying one unit too much.
  Block outweighing_invalid_sibling(const Chain& chain, std::size_t keep) {
    const Chain below_fork = chain_prefix(chain, keep);
    u128 after = 0;
    for (std::size_t i = keep; i < chain.blocks.size(); ++i) after = saturating_add(after, block_work(chain.blocks[i].header));
    Block block = make_block(below_fork, {}, wallets_[below(wallets_.size())].address);
    block.transactions[0].outputs[0].value += 1;
    block.header.merkle_root = compute_merkle_root(block.transactions);
    do {
      ++block.header.nonce;
      mine_nonce(block.header);
    } while (block_work(block.header) <= after);
    return block;
  }

 private:
  std::mt19937 rng_;
  std::vector<TestWallet> wallets_;
};

// The transactions of the pool (their first-seen times are the rebuild's).
std::map<std::string, Transaction> pooled(const Mempool& pool) {
  return std::map<std::string, Transaction>(pool.transactions.begin(), pool.transactions.end());
}

// Fork choice on a chain with its undo (stepped back to the fork point)
// against the same on the chain without it (every candidate replayed from
// genesis): after random forks of random depth, valid or with an invalid
// body that outweighs the chain, several tips at once, with the download's
// checks or without, and forks on a chain whose undo is gone (deeper than
// anything kept), the outcome, the chain, every read of it and the pool are
// the same, and the adopted chain reads as a replay of its blocks does.
// With its undo, no candidate is replayed from genesis.
TEST(ForkChoice, FromTheForkPointTheOutcomeIsTheReplayFromGenesis) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    ForkLab lab(seed);
    Chain kept = chain_from_genesis(build_genesis_block());
    const std::size_t length = 6 + lab.below(14);
    for (std::size_t i = 0; i < length; ++i) lab.grow(kept);
    ASSERT_TRUE(undo_matches(kept));
    Mempool kept_pool = new_mempool();
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      // The pool: transfers waiting on the tip.
      for (Transaction& tx : lab.transfers(kept, 3)) (void)add_to_mempool(kept_pool, std::move(tx), kept.utxos, kept.blocks.size());
      const std::size_t n = kept.blocks.size();
      const std::size_t depth = lab.below(std::min<std::size_t>(n - 1, 12) + 1);  // blocks after the fork point
      const std::size_t keep = n - depth;
      std::vector<Block> branch;
      std::string what;
      const std::size_t kind = lab.below(4);
      if (kind == 0 && depth >= 1 && depth <= 3) {
        what = "an invalid sibling outweighing the chain";
        branch.push_back(lab.outweighing_invalid_sibling(kept, keep));
      } else {
        Chain rival = chain_prefix(kept, keep);
        // Some of the removed blocks' and the pool's transactions again.
        std::vector<Transaction> again;
        for (std::size_t i = keep; i < n && again.size() < 2; ++i) {
          for (std::size_t t = 1; t < kept.blocks[i].transactions.size(); ++t) {
            if (lab.one_in(2)) again.push_back(kept.blocks[i].transactions[t]);
          }
        }
        for (const auto& [id, tx] : kept_pool.transactions) {
          if (lab.one_in(3)) again.push_back(tx);
        }
        const std::size_t added = 1 + lab.below(depth + 3);
        for (std::size_t i = 0; i < added; ++i) lab.grow(rival, i == 0 ? again : std::vector<Transaction>{});
        branch = tail(rival, keep);
        what = fmt::format("a fork of {} blocks for {}", added, depth);
        if (kind == 1) {
          // Its last block spends with a signature that does not verify.
          Block& last = branch.back();
          for (Transaction& tx : last.transactions) {
            if (is_coinbase_inputs(tx.inputs)) continue;
            std::string& sig = tx.inputs[0].signature;
            sig[sig.size() / 2] = sig[sig.size() / 2] == '0' ? '1' : '0';
            last.header.merkle_root = compute_merkle_root(last.transactions);
            mine_nonce(last.header);
            what += ", its last block with a bad signature";
            break;
          }
        }
        if (kind == 2 && depth >= 1) {
          // A second tip: a sibling fork from another point, in one branch.
          Chain other = chain_prefix(kept, n - 1 - lab.below(depth));
          lab.grow(other);
          lab.grow(other);
          const std::vector<Block> more = tail(other, other.blocks.size() - 2);
          branch.insert(branch.begin() + static_cast<std::ptrdiff_t>(lab.below(branch.size() + 1)), more.begin(),
                        more.end());
          what += ", beside another tip";
        }
      }
      SCOPED_TRACE(what);
      const bool forgotten = lab.one_in(5);
      if (forgotten) kept.undo = ChainUndo{};
      const bool had_undo = undo_matches(kept);
      Chain replayed = kept;
      replayed.undo = ChainUndo{};
      Mempool replayed_pool = kept_pool;

      const bool with_checks = lab.one_in(2);
      ReplayCounts counts;
      const ForkChoiceOutcome got =
          with_checks ? resolve_fork_with_mempool(kept, branch, kept_pool, checks_of(branch), &counts)
                      : resolve_fork_with_mempool(kept, branch, kept_pool, &counts);
      if (had_undo) {
        EXPECT_EQ(counts.replays, 0u) << "replayed from genesis";
      }
      const ForkChoiceOutcome expected = resolve_fork_with_mempool(replayed, branch, replayed_pool);

      EXPECT_EQ(got.kind, expected.kind) << got.message;
      EXPECT_EQ(got.message, expected.message);
      EXPECT_TRUE(got.previous_work == expected.previous_work);
      EXPECT_TRUE(got.candidate_work == expected.candidate_work);
      EXPECT_EQ(got.fork_height, expected.fork_height);
      EXPECT_EQ(got.blocks_removed, expected.blocks_removed);
      EXPECT_EQ(got.blocks_added, expected.blocks_added);
      ASSERT_EQ(kept, replayed);
      const std::vector<std::string> reads = reads_of(kept, lab.wallets());
      EXPECT_EQ(reads, reads_of(replayed, lab.wallets()));
      EXPECT_EQ(reads, reads_of(testing::chain_from_blocks(kept.blocks), lab.wallets())) << "as its replay reads";
      EXPECT_EQ(pooled(kept_pool), pooled(replayed_pool));
      EXPECT_EQ(undo_matches(kept), had_undo || got.adopted());
      if (!undo_matches(kept)) kept = testing::chain_from_blocks(kept.blocks);
      // The chain goes on from the fork chosen.
      lab.grow(kept);
    }
  }
}

// A heavier sibling of the tip of a long chain whose body is invalid is
// refused after connecting that one block; an honest reorganisation
// connects the blocks it adds: neither replays the chain.
TEST(ForkChoice, AForkCostsTheBlocksItAddsNotTheChain) {
  ForkLab lab(99);
  Chain chain = exact_chain(300, "long");
  for (int i = 0; i < 3; ++i) lab.grow(chain);
  const std::size_t n = chain.blocks.size();
  struct Case {
    const char* what;
    std::vector<Block> branch;
    Kind kind;
    std::uint64_t connected;
  };
  Chain rival = chain_prefix(chain, n - 2);
  for (int i = 0; i < 3; ++i) lab.grow(rival);
  const std::vector<Case> cases = {
      {"an invalid sibling outweighing the chain", {lab.outweighing_invalid_sibling(chain, n - 1)}, Kind::rejected, 1},
      {"an invalid fork outweighing the chain from three below", {lab.outweighing_invalid_sibling(chain, n - 3)},
       Kind::rejected, 1},
      {"a reorganisation by three for two", tail(rival, n - 2), Kind::adopted, 3},
  };
  for (const Case& c : cases) {
    Chain kept = chain;
    Mempool pool = new_mempool();
    ReplayCounts counts;
    EXPECT_EQ(resolve_fork_with_mempool(kept, c.branch, pool, &counts).kind, c.kind) << c.what;
    EXPECT_EQ(counts.replays, 0u) << c.what;
    EXPECT_EQ(counts.blocks, c.connected) << c.what;
    EXPECT_EQ(kept, c.kind == Kind::adopted ? rival : chain) << c.what;
  }
}

}  // namespace
}  // namespace qeln
