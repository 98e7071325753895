// The chain the node keeps for its file, and what it derived from it,
// through the pushes peers make: a push that changes nothing changes nothing
// kept, and after every step the kept state is what a fresh load gives.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>

#include "../ledger/kept_chain_checks.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/mempool.h"
#include "ledger/verified_chain.h"
#include "p2p/messages.h"
#include "p2p/orphans.h"
#include "p2p/sync.h"
#include "console_capture.h"
#include "serving_node.h"

namespace qeln::p2p {
namespace {

using namespace testing;
using qeln::testing::expect_kept_as_loaded;

// Every block's work is exactly 2^difficulty unless made heavier below.
constexpr qeln::testing::BlockOptions kExact{.exact_work = true};

std::string block_request(const Block& b) {
  return testing::wire_text(
      BlockMessage{kMagic, b.header.height, block_hash_hex(b.header), b.transactions.size(), compact_text(b)});
}

// `block` mined again until its hash carries at least one zero bit more than
// its difficulty asks: more work than a block of the same difficulty mined
// exactly.
Block heavier(Block block) {
  while (leading_zero_bits(header_hash(block.header)) <= block.header.difficulty) {
    ++block.header.nonce;
    mine_nonce(block.header);
  }
  return block;
}

// `block` with its coinbase paying one unit too much, mined again exactly:
// a block whose parent is known that fork choice refuses.
Block overpaying(Block block) {
  block.transactions[0].outputs[0].value += 1;
  block.header.merkle_root = compute_merkle_root(block.transactions);
  do {
    ++block.header.nonce;
    mine_nonce(block.header);
  } while (leading_zero_bits(header_hash(block.header)) != block.header.difficulty);
  return block;
}

Chain with(Chain chain, const Block& block) {
  if (auto appended = append_block(chain, block); !appended) throw std::runtime_error(appended.error());
  return chain;
}

class KeptChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = make_chain(5, miner, kExact);
    ASSERT_TRUE(save_chain(base, path()));
    node.emplace(dir.path());
  }
  std::filesystem::path path() const { return dir / "chain.json"; }
  std::string push(const Block& b) { return exchange(node->port(), block_request(b)).payload; }

  ScratchDir dir;
  TestWallet miner = test_wallet("kept miner");
  TestWallet rival = test_wallet("kept rival");
  Chain base;
  std::optional<ServingNode> node;
};

// The tip relayed again, an orphan, a fork no heavier than the chain and a
// fork block refused: the node begins no change of its chain for any of
// them, so the chain it keeps, its index and its header table stay the very
// ones, and nothing is built again.
TEST_F(KeptChainTest, APushThatChangesNothingKeepsTheChainAndWhatWasDerived) {
  const Block tip = make_block(base, {}, miner.address, kExact);
  push(tip);
  const Chain six = with(base, tip);
  ASSERT_EQ(*load_chain(path()), six);

  const ChainHandle kept = *load_verified_chain(node->chains(), path());
  // Held on: a change of the chain now would have to work on a copy and
  // give the file's next readers another index.
  const IndexedChain index = chain_index_of(node->chains(), kept);
  const std::shared_ptr<const HeaderTable> table = header_table_of(node->chains(), kept);
  const DerivedBuilds built = derived_builds(node->chains());
  const std::string file = file_bytes(path());

  const Chain seven = with(six, make_block(six, {}, miner.address, kExact));
  const std::vector<std::pair<const char*, Block>> pushes = {
      {"the tip again", tip},
      {"the tip once more", tip},
      {"an orphan", make_block(seven, {}, miner.address)},
      {"a fork no heavier", make_block(base, {}, rival.address, kExact)},
      {"a refused fork block", overpaying(make_block(base, {}, rival.address))},
      {"a block of the chain below the tip", base.blocks[3]},
  };
  for (const auto& [what, block] : pushes) {
    push(block);
    const auto now = cached_verified_chain(node->chains(), path());
    ASSERT_TRUE(now) << what;
    EXPECT_EQ(now->get(), kept.get()) << what;
    EXPECT_TRUE(chain_index_of(node->chains(), *now) == index) << "another index after " << what;
    EXPECT_EQ(header_table_of(node->chains(), *now), table) << "another header table after " << what;
    EXPECT_EQ(derived_builds(node->chains()), built) << "built again after " << what;
    EXPECT_EQ(file_bytes(path()), file) << what;
  }
}

// `block` at another difficulty than its height asks, mined to meet it.
Block at_difficulty(Block block, std::uint32_t difficulty) {
  block.header.difficulty = difficulty;
  mine_nonce(block.header);
  return block;
}

// What a push costs in replays of the chain from genesis and in blocks
// connected, and how it is answered: a fork that cannot outweigh the chain
// waits in the orphan store, unscored; a hash that misses its own
// difficulty, or a header that breaks the rules on its parent, is refused
// before any work on the chain; a heavier fork block whose body is invalid
// is refused after connecting that one block from its fork point, each time
// it comes, over any connection, as a fresh start would refuse it. When the
// chain grows, the forks parked cost no replay either.
TEST_F(KeptChainTest, APushThatCannotWinCostsNoReplay) {
  ScopedP2PLimits no_ban({4194304, 8000, 8000, 300, -100});
  // A longer chain than the fixture's, so that a replay is a cost to see.
  Chain chain = base;
  for (int i = 0; i < 20; ++i) chain = with(chain, make_block(chain, {}, miner.address, kExact));
  ASSERT_TRUE(save_chain(chain, path()));
  const Chain below_tip = chain_prefix(chain, chain.blocks.size() - 1);
  const Chain deeper = chain_prefix(chain, 12);
  const Block stale_sibling = make_block(below_tip, {}, rival.address, kExact);
  Block false_claim = stale_sibling;
  false_claim.header.difficulty = 126;  // its hash meets 4, not 126
  const std::string claim_hash = block_hash_hex(false_claim.header);
  const Block heavier_refused = heavier(overpaying(make_block(below_tip, {}, rival.address)));
  struct Case {
    const char* what;
    Block block;
    std::string penalty;  // empty: none, and the block parked
    std::uint64_t connected;  // blocks connected (none replayed from genesis)
    const char* source;
  };
  const std::vector<Case> cases = {
      {"a stale sibling of the tip", stale_sibling, "", 0, "127.0.0.21"},
      {"the same sibling again", stale_sibling, "", 0, "127.0.0.22"},
      {"a fork far below the tip", make_block(deeper, {}, rival.address, kExact), "", 0, "127.0.0.21"},
      {"a difficulty its hash misses", false_claim,
       "block rejected: proof of work invalid: difficulty=126 hash=" + claim_hash, 0, "127.0.0.21"},
      {"a difficulty its parent does not ask", at_difficulty(make_block(below_tip, {}, rival.address), 6),
       "block rejected: difficulty uyuşmuyor: beklenen 4, gelen 6", 0, "127.0.0.21"},
      {"a heavier fork whose body is invalid", heavier_refused, "block rejected: Geçerli fork adayı oluşturulamadı",
       1, "127.0.0.21"},
      {"the same fork again", heavier_refused, "block rejected: Geçerli fork adayı oluşturulamadı", 1, "127.0.0.22"},
  };
  // The node's first request loads the chain (one replay of the file).
  exchange(node->port(), testing::wire_text(PingMessage{kMagic, 1}));
  (void)exchange(node->port(), testing::wire_text(GetBlockMessage{kMagic, 1, std::nullopt}));
  const std::string file = file_bytes(path());
  const std::string ack = testing::wire_text(HelloAckMessage{kMagic, 1, chain.blocks.size() - 1, std::nullopt});
  for (const Case& c : cases) {
    const ReplayCounts& counts = node->chains().replays();
    const std::uint64_t before = counts.replays;
    const std::uint64_t blocks_before = counts.blocks;
    const Console console = console_of([&] { EXPECT_EQ(exchange(node->port(), block_request(c.block), c.source).payload, ack) << c.what; });
    EXPECT_EQ(counts.replays - before, 0u) << c.what;
    EXPECT_EQ(counts.blocks - blocks_before, c.connected) << c.what;
    if (c.penalty.empty()) {
      EXPECT_EQ(console.out.find("peer penalized"), std::string::npos) << c.what << "\n" << console.out;
    } else {
      EXPECT_NE(console.out.find(fmt::format("peer={} score=", c.source)), std::string::npos) << c.what;
      EXPECT_NE(console.out.find("reason=" + c.penalty + "\n"), std::string::npos) << c.what << "\n" << console.out;
    }
    flush_orphan_stores();
    auto store = load_orphan_store(dir / "orphans.json");
    EXPECT_EQ(store && store->by_hash.contains(block_hash_hex(c.block.header)), c.penalty.empty()) << c.what;
    EXPECT_EQ(file_bytes(path()), file) << c.what;
  }

  // The chain grows: the forks parked are offered again, without a replay.
  const Block next = make_block(chain, {}, miner.address, kExact);
  const std::uint64_t before = node->chains().replays().replays;
  const Console grown = console_of([&] { push(next); });
  EXPECT_NE(grown.out.find("block imported | peer=127.0.0.1 hash=" + block_hash_hex(next.header)), std::string::npos)
      << grown.out << grown.err;
  EXPECT_EQ(node->chains().replays().replays - before, 0u);
  flush_orphan_stores();
  auto store = load_orphan_store(dir / "orphans.json");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->by_hash.contains(block_hash_hex(stale_sibling.header))) << "still a fork that may grow";
  expect_kept_as_loaded(node->chains(), path(), "after the forks");
}

// Push after push, and a sync and another process's write between them:
// after each step the chain the node keeps, its index and its header table
// (with where each hash sits) are what a fresh load of the file gives.
TEST_F(KeptChainTest, TheKeptChainIsTheFilesAfterEveryStep) {
  const Transaction transfer = make_transfer(base, miner, test_wallet("kept payee").address, 70'000, 20'000);
  const Block b6 = make_block(base, {transfer}, miner.address, kExact);
  const Block b6x = heavier(make_block(base, {}, rival.address));
  const Chain x6 = with(base, b6x);
  const Block b7x = make_block(x6, {}, rival.address);
  const Chain x7 = with(x6, b7x);
  const Block b8x = make_block(x7, {}, rival.address);
  const Chain x8 = with(x7, b8x);
  Chain synced = x8;
  for (int i = 0; i < 2; ++i) synced = with(synced, make_block(synced, {}, miner.address));
  ScratchDir peer_dir;
  ASSERT_TRUE(save_chain(synced, peer_dir / "chain.json"));
  ServingNode peer(peer_dir.path());
  const Chain other = make_chain(3, test_wallet("another process"));

  struct Step {
    const char* what;
    std::function<void()> act;
    std::size_t height;  // of the file's chain after it
  };
  const std::vector<Step> steps = {
      {"a block on the tip", [&] { push(b6); }, 6},
      {"the tip again", [&] { push(b6); }, 6},
      {"an orphan whose parents are unknown", [&] { push(b8x); }, 6},
      {"a fork no heavier", [&] { push(make_block(base, {}, test_wallet("third").address, kExact)); }, 6},
      {"a refused fork block", [&] { push(overpaying(make_block(base, {}, test_wallet("third").address))); }, 6},
      {"a heavier fork: the tip replaced", [&] { push(b6x); }, 6},
      {"the orphan's parent: both connect", [&] { push(b7x); }, 8},
      {"a heavier branch adopted by a sync",
       [&] {
         auto synced_now =
             node->run(sync_with_peer(peer.address(), path().string(), (dir / "mempool.json").string(),
                                      (dir / "orphans.json").string(), SyncOptions{.chains = &node->chains()}));
         ASSERT_TRUE(synced_now) << synced_now.error();
       },
       10},
      {"another process's write", [&] { ASSERT_TRUE(save_chain(other, path())); }, 3},
      {"a block on that chain", [&] { push(make_block(other, {}, miner.address)); }, 4},
  };
  expect_kept_as_loaded(node->chains(), path(), "the start");
  for (const Step& step : steps) {
    step.act();
    ASSERT_EQ(load_chain(path())->blocks.size(), step.height + 1) << step.what;
    expect_kept_as_loaded(node->chains(), path(), step.what);
  }
}

}  // namespace
}  // namespace qeln::p2p
