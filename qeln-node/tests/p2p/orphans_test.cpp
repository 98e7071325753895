/*
 * Checks the store for blocks whose parent is not known yet, from its in-memory indexes up to its
 * file and the import into a chain. Records live in by_hash; by_prev_hash and by_height index them
 * and must stay in step. A store past its count or byte cap evicts records. Parking checks a
 * block's work and height before it writes the file; import loads that file, connects what it can,
 * prunes and saves the rest. Store tests use made-up blocks, which insertion accepts, while
 * parking and connecting need mined ones.
 */
#include "p2p/orphans.h"

#include <gtest/gtest.h>

#include "../ledger/chain_fixture.h"
#include "fake_peer.h"
#include "ledger/block.h"
#include "ledger/files.h"
#include "orphan_fixture.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::put_file_bytes;

TEST(OrphanStoreTest, InsertIndexesAndRefusesDuplicates) {
  OrphanBlockStore store;
  const Block a = synthetic(5, "parent");
  const Block b = synthetic(5, "parent", 1);
  EXPECT_EQ(insert_orphan_block(store, a, 100), true);
  EXPECT_EQ(insert_orphan_block(store, b, 101), true);
  EXPECT_EQ(insert_orphan_block(store, a, 999), false);
  EXPECT_EQ(store.by_hash.at(hash_of(a)), (OrphanRecord{compact(a), 5, "parent", 100}));  // first stamp kept
  EXPECT_EQ(store.by_prev_hash.at("parent"), (HashSet{hash_of(a), hash_of(b)}));
  EXPECT_EQ(store.by_height.at(5), (HashSet{hash_of(a), hash_of(b)}));

  EXPECT_TRUE(remove_orphan(store, hash_of(a)));
  EXPECT_FALSE(remove_orphan(store, hash_of(a)));
  EXPECT_TRUE(remove_orphan(store, hash_of(b)));
  EXPECT_TRUE(store.by_prev_hash.empty());  // emptied entries go
  EXPECT_TRUE(store.by_height.empty());
}

TEST(OrphanStoreTest, CapEvictsLowestThenOldestThenHash) {
  OrphanBlockStore store;
  for (std::uint64_t i = 0; i < kMaxOrphans; ++i) ASSERT_TRUE(insert_orphan_block(store, synthetic(10 + i % 7, "p", i), 50));
  const Block old_low = synthetic(3, "p", 1'000'001);
  const Block new_low = synthetic(3, "p", 1'000'002);
  // Both at height 3: the one stored longer goes first, then the other.
  remove_orphan(store, store.by_hash.begin()->first);
  // The slot freed above lets old_low fill the store exactly to its cap; new_low then forces one
  // eviction. Both are at height 3, under the 10 to 16 of the others, and stamp 40 is older than
  // 60, so old_low goes.
  ASSERT_TRUE(insert_orphan_block(store, old_low, 40));
  ASSERT_EQ(insert_orphan_block(store, new_low, 60), true);
  EXPECT_EQ(store.by_hash.size(), kMaxOrphans);
  EXPECT_FALSE(store.by_hash.contains(hash_of(old_low)));
  EXPECT_TRUE(store.by_hash.contains(hash_of(new_low)));

  // A newcomer lower than everything evicts itself and still reports true.
  const Block lowest = synthetic(1, "p", 2'000'000);
  EXPECT_EQ(insert_orphan_block(store, lowest, 70), true);
  EXPECT_FALSE(store.by_hash.contains(hash_of(lowest)));
  EXPECT_EQ(store.by_hash.size(), kMaxOrphans);

  // Same height and time: the smaller hash text goes.
  OrphanBlockStore tie;
  std::vector<std::string> hashes;
  for (std::uint64_t i = 0; i < kMaxOrphans + 1; ++i) {
    const Block b = synthetic(9, "p", i);
    hashes.push_back(hash_of(b));
    // Writes by_hash directly, not through insert_orphan_block, so the store holds one record more
    // than its cap until rebuild_orphan_indexes builds the indexes and evicts.
    tie.by_hash.emplace(hash_of(b), OrphanRecord{compact(b), 9, "p", 1});
  }
  rebuild_orphan_indexes(tie);
  EXPECT_EQ(tie.by_hash.size(), kMaxOrphans);
  EXPECT_FALSE(tie.by_hash.contains(*std::min_element(hashes.begin(), hashes.end())));
}

TEST(OrphanStoreTest, AtTheCapTheFarthestFromTheTipGoFirst) {
  // A real orphan just above the tip, then the store filled with cheap ones
  // far above it: the far ones go first, the near one stays.
  constexpr std::uint64_t kTip = 1000;
  OrphanBlockStore store;
  const Block near = synthetic(kTip + 2, "p", 1);
  ASSERT_TRUE(insert_orphan_block(store, near, 10, kTip));
  // Heights rise by one, so once the store is full the newcomer is itself the farthest and is
  // evicted on arrival, though the insert still reports true. With near in one slot, the last far
  // block kept has i = kMaxOrphans - 2, which gives the height checked below.
  for (std::uint64_t i = 0; i < kMaxOrphans + 50; ++i) {
    ASSERT_TRUE(insert_orphan_block(store, synthetic(kTip + 500 + i, "p", 100 + i), 20, kTip));
  }
  EXPECT_EQ(store.by_hash.size(), kMaxOrphans);
  EXPECT_TRUE(store.by_hash.contains(hash_of(near)));
  std::uint64_t highest = 0;
  for (const auto& [hash, r] : store.by_hash) highest = std::max(highest, r.height);
  EXPECT_EQ(highest, kTip + 500 + kMaxOrphans - 2);  // the 51 highest went

  // Below the tip counts as far too; equal distances go oldest first.
  OrphanBlockStore both;
  // These sit at the tip, at distance 0, and leave one free slot, which `below` takes. above_old
  // then ties with it at distance 7 and loses by its stamp, 1 against 3.
  for (std::uint64_t i = 0; i < kMaxOrphans - 1; ++i) insert_orphan_block(both, synthetic(kTip, "p", i), 5, kTip);
  const Block below = synthetic(kTip - 7, "p", 900'001);
  const Block above_old = synthetic(kTip + 7, "p", 900'002);
  const Block above_new = synthetic(kTip + 7, "p", 900'003);
  insert_orphan_block(both, below, 3, kTip);
  insert_orphan_block(both, above_old, 1, kTip);  // over the cap: one of the three at distance 7 goes
  EXPECT_FALSE(both.by_hash.contains(hash_of(above_old)));
  EXPECT_TRUE(both.by_hash.contains(hash_of(below)));
  insert_orphan_block(both, above_new, 4, kTip);
  EXPECT_FALSE(both.by_hash.contains(hash_of(below)));  // stored at 3, before the newcomer's 4
  EXPECT_TRUE(both.by_hash.contains(hash_of(above_new)));
}

TEST(OrphanStoreTest, ByteCapEvictsTooWhenRecordsAreLarge) {
  OrphanBlockStore store;
  // 21 records of 3 MiB make 63 MiB and fit; the 22nd makes 66. The text is filler that the
  // rebuild accepts although it is no block JSON. No tip is given, so the lowest height goes, 100
  // under h0.
  const std::string big(3 * 1024 * 1024, 'x');
  for (std::uint64_t i = 0; i < 22; ++i) {
    store.by_hash.emplace("h" + std::to_string(i), OrphanRecord{big, 100 + i, "p", 1});
  }
  rebuild_orphan_indexes(store);
  EXPECT_EQ(store.by_hash.size(), 21u);  // 22 * 3 MiB is past 64 MiB
  EXPECT_FALSE(store.by_hash.contains("h0"));
}

TEST(OrphanStoreTest, PruningByHeightChainAndParents) {
  struct Case {
    std::uint64_t tip;
    std::uint64_t lowest_kept;
  };
  // Blocks more than 1024 below the tip go: at 1500 that keeps 476 and up. At 1024 the limit is 0,
  // and at 1023 the subtraction must not wrap round, or the whole store would be pruned.
  for (const Case c : {Case{1023, 0}, Case{1024, 0}, Case{1500, 476}}) {
    OrphanBlockStore store;
    for (std::uint64_t h : {0u, 475u, 476u, 477u}) insert_orphan_block(store, synthetic(h, "p", h), 1);
    prune_orphans_below(store, c.tip);
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& [hash, r] : store.by_hash) lowest = std::min(lowest, r.height);
    EXPECT_EQ(lowest, c.lowest_kept) << c.tip;
  }

  // Two at or below the tip, the second a child of the first whose parent is
  // unknown: two rounds, both go. One above the tip stays whatever its parent.
  OrphanBlockStore store;
  const Block first = synthetic(4, "unknown");
  const Block second = synthetic(5, hash_of(first));
  const Block above = synthetic(9, "unknown");
  const Block child_of_chain = synthetic(3, "in-chain");
  for (const Block* b : {&first, &second, &above, &child_of_chain}) insert_orphan_block(store, *b, 1);
  const HashSet chain{"in-chain", hash_of(child_of_chain)};
  EXPECT_TRUE(is_unconnectable_orphan(6, chain, store, store.by_hash.at(hash_of(first))));
  // The parent of second is still in the store, so second may yet connect. Once first is pruned
  // that no longer holds, which is why a single round of pruning isn't enough.
  EXPECT_FALSE(is_unconnectable_orphan(6, chain, store, store.by_hash.at(hash_of(second))));
  EXPECT_EQ(prune_unconnectable_orphans(store, chain, 6), 2u);
  EXPECT_TRUE(store.by_hash.contains(hash_of(above)));
  remove_orphans_in_chain(store, chain);
  EXPECT_EQ(store.by_hash.size(), 1u);
}

TEST(OrphanStoreTest, ChildrenOfTheChainInHeightThenHashOrder) {
  OrphanBlockStore store;
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  for (std::uint64_t i = 0; i < 6; ++i) {
    const Block b = synthetic(7 - i % 3, i % 2 ? "a" : "b", i);
    insert_orphan_block(store, b, 1);
    expected.emplace_back(b.header.height, hash_of(b));
  }
  insert_orphan_block(store, synthetic(1, "elsewhere"), 1);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> hashes;
  for (auto& [h, hash] : expected) hashes.push_back(hash);
  EXPECT_EQ(orphans_with_parent(store, HashSet{"a", "b"}), hashes);
}

TEST_F(OrphanFileTest, ParkingChecksWorkAndKeepsUnreadableFiles) {
  const auto chain = qeln::testing::make_chain(2, qeln::testing::test_wallet("orphan-miner"));
  const Block& real = chain.blocks[2];
  EXPECT_EQ(park_orphan_block(path_, real, 0), true);
  EXPECT_EQ(park_orphan_block(path_, real, 0), false);
  EXPECT_EQ(load_orphan_store(path_)->by_hash.size(), 1u);

  Block forged = real;
  forged.header.difficulty = 250;  // claims far more work than its hash has
  auto refused = park_orphan_block(path_, forged, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "orphan block proof of work invalid: difficulty=250 hash=" + hash_of(forged));
  Block zero = real;
  zero.header.difficulty = 0;
  EXPECT_FALSE(park_orphan_block(path_, zero, 0));

  // Parking can't read this file, so it sets it aside with its contents intact and starts a new
  // store. real counts as new again because the file that held it was overwritten.
  put_file_bytes(path_, "{\"blocks\":5}");
  EXPECT_EQ(park_orphan_block(path_, real, 0), true);
  EXPECT_EQ(load_orphan_store(path_)->by_hash.size(), 1u);
  EXPECT_EQ(testing::set_aside_contents(path_), std::vector<std::string>{"{\"blocks\":5}"});
}

TEST_F(OrphanFileTest, BlocksFarAboveTheTipAreNotParked) {
  testing::ScopedP2PPolicy policy(&P2PPolicy::max_orphan_height_above_tip, 10);
  const auto chain = qeln::testing::make_chain(2, qeln::testing::test_wallet("orphan-miner"));
  Block high = chain.blocks[2];
  high.header.height = 13;
  mine_nonce(high.header);  // a real proof of work: only the height is in question
  // 13 is 11 above tip 2, one past the limit of 10. The refusal comes before anything is written,
  // so no file is created.
  auto far = park_orphan_block(path_, high, 2);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "orphan block too far above the tip: height=13 tip=2 max_above=10");
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(park_orphan_block(path_, high, 3), true);  // exactly 10 above
  // Adding the limit of 10 to this tip would wrap round to 9, and height 13 would then seem too
  // far above it.
  EXPECT_TRUE(check_orphan_height(high, UINT64_MAX));   // no overflow near the top
}

class OrphanImportTest : public OrphanFileTest {
 protected:
  // miner_ must stay declared before full_, whose initializer uses it: members are initialized in
  // declaration order.
  qeln::testing::TestWallet miner_ = qeln::testing::test_wallet("import-miner");
  Chain full_ = qeln::testing::make_chain(5, miner_, {0, true});
};

TEST_F(OrphanImportTest, DescendantsConnectOverSeveralPasses) {
  OrphanBlockStore store;
  insert_orphan_block(store, full_.blocks[5], 1);
  insert_orphan_block(store, full_.blocks[4], 1);
  insert_orphan_block(store, synthetic(2, "nobody"), 1);  // unconnectable, at or below the tip
  ASSERT_TRUE(save_orphan_store(store, path_));
  // The prefix ends at block 3. Block 4 connects to it, and only then does block 5 have its parent
  // in the chain, so one look through the store isn't enough.
  Chain chain = qeln::testing::chain_prefix(full_, 4);
  EXPECT_EQ(import_connectable_orphans(chain, path_), 2u);
  EXPECT_EQ(chain, full_);
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());  // rewritten, pruned
}

TEST_F(OrphanImportTest, SiblingThatDoesNotWinIsStoredAgain) {
  Chain base = qeln::testing::chain_prefix(full_, 4);
  const Block mine = full_.blocks[4];
  // Built on the same tip as mine but paying another address, so two different blocks compete for
  // height 4. They are tried in hash order: the smaller hash extends the chain, and the other,
  // which no longer improves on it, goes back to the store.
  const Block rival = qeln::testing::make_block(base, {}, qeln::testing::test_wallet("rival").address, {0, true});
  OrphanBlockStore store;
  insert_orphan_block(store, mine, 1);
  insert_orphan_block(store, rival, 1);
  ASSERT_TRUE(save_orphan_store(store, path_));
  const std::string first = std::min(hash_of(mine), hash_of(rival));
  const std::string second = std::max(hash_of(mine), hash_of(rival));

  EXPECT_EQ(import_connectable_orphans(base, path_), 1u);
  EXPECT_EQ(hash_of(base.blocks.back()), first);
  auto left = load_orphan_store(path_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->by_hash.size(), 1u);
  EXPECT_TRUE(left->by_hash.contains(second));
  EXPECT_GT(left->by_hash.at(second).inserted_at, 1u);  // a fresh stamp
}

TEST_F(OrphanImportTest, NothingToLoadLeavesEverythingAlone) {
  Chain chain = qeln::testing::chain_prefix(full_, 4);
  const Chain before = chain;
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);  // no file
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Import leaves a file it can't read as it is, byte for byte, whereas parking sets such a file
  // aside.
  put_file_bytes(path_, R"({"blocks":{"a":"broken"}})");
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);
  EXPECT_EQ(file_bytes(path_), R"({"blocks":{"a":"broken"}})");
  EXPECT_EQ(chain, before);

  // A connectable-looking orphan the chain refuses is dropped for good.
  Block bad = full_.blocks[4];
  // Only the transactions are removed: the header still names the tip as parent, so the block is
  // picked for connecting and then refused by the chain. It isn't stored again, unlike the losing
  // sibling above.
  bad.transactions.clear();
  OrphanBlockStore store;
  insert_orphan_block(store, bad, 1);
  ASSERT_TRUE(save_orphan_store(store, path_));
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());
}

}  // namespace
}  // namespace qeln::p2p
