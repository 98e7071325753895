#include "ledger/fork_choice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/chain.h"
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

}  // namespace
}  // namespace qeln
