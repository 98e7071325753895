/*
 * Exercises block connection, full-chain replay and the set of unspent outputs against real mined
 * blocks, with error texts compared word for word in most failing cases. Chains are grown through
 * the fixture, then damaged and mined again where a later check has to be reached. The incremental
 * state kept by append_block is held against the state that validate_chain_from_genesis derives
 * from the same blocks, and replays with other job orders or checks made ahead are held against
 * the plain one. The wallets and the long chain are built once and shared read-only, so tests
 * change copies. The replay runner is a process-wide setting, so a test that sets it must clear it
 * again.
 */
#include "ledger/chain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/block.h"
#include "ledger/consensus.h"
#include "ledger/panic.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

using testing::make_block;
using testing::make_chain;
using testing::make_spend;
using testing::make_transfer;
using testing::mine_onto;
using testing::spendable_utxos;
using testing::TestWallet;

// The wallet is built on the first call and then shared, so references to it stay valid for the
// whole run. The fixed seed gives the same keys and address on each run.
const TestWallet& miner() {
  static const TestWallet w = testing::test_wallet("chain-test miner");
  return w;
}
const TestWallet& bob() {
  static const TestWallet w = testing::test_wallet("chain-test bob");
  return w;
}

// Call this after changing a block's transactions. The merkle root has to be set before mining,
// because the header hash covers it; a root changed afterwards would undo the proof of work just
// found.
void remine(Block& b) {
  b.header.merkle_root = compute_merkle_root(b.transactions);
  b.header.nonce = 0;
  mine_nonce(b.header);
}

// An input that carries no public key (accepted only in replayed legacy blocks).
Transaction unsigned_spend(const Utxo& u, std::string_view to) {
  // The whole value goes to `to`, so the spend pays no fee. The signature field holds plain text
  // and the public key is empty; the empty key is what the error "public_key eksik" reports.
  return Transaction{1, {TxInput{u.outpoint.txid, u.outpoint.vout, "legacy", ""}}, {TxOutput{u.output.value, std::string(to)}}, 0};
}

TEST(Chain, GenesisChainAndStatusBox) {
  const Chain chain = chain_from_genesis(build_genesis_block());
  EXPECT_EQ(chain.blocks.size(), 1u);
  EXPECT_EQ(chain.circulating_supply, GENESIS_PREMINE);
  // The genesis hash starts with hex 08 (see the box below), which is four leading zero bits, and
  // 2^4 = 16.
  EXPECT_EQ(chain.cumulative_work, 16u);
  EXPECT_EQ(chain.utxos.entries.size(), 1u);
  // Comparing addresses shows that the tip is a reference into the chain and not a copy, so it
  // must not be kept across an append that can move the blocks.
  EXPECT_EQ(&chain_tip(chain), &chain.blocks.back());

  const std::string bar = "─────────────────────────────────────────────────────";
  EXPECT_EQ(format_chain_status(chain),
            "┌" + bar + "┐\n" + "│  QELN Zincir Durumu                                 │\n" + "├" + bar + "┤\n" +
                "│  Yükseklik       :                                    0 │\n"
                "│  Son Blok Hash   : 08049dd5e2e1ef911337... │\n"
                "│  Dolaşım         :                   1000000.00 QELN │\n"
                "│  Arz Yüzdesi     :                            1.0000% │\n"
                "│  UTXO Sayısı     :                                    1 │\n"
                "│  Sonraki Ödül    :                   0.63887161 QELN │\n"
                "│  Chainwork       :                                   16 │\n" +
                "└" + bar + "┘\n");

  // A genesis that breaks its rules still makes a chain, with nothing in it.
  Block bad = build_genesis_block();
  bad.header.difficulty = 5;
  // Mining again for difficulty 5 keeps the proof of work good, so the wrong difficulty is the
  // rule that breaks.
  mine_nonce(bad.header);
  const Chain broken = chain_from_genesis(bad);
  EXPECT_EQ(broken.blocks.size(), 1u);
  EXPECT_EQ(broken.circulating_supply, 0u);
  EXPECT_TRUE(broken.utxos.entries.empty());
  // The work is counted even though the block's outputs and supply are not. It is computed here
  // because it follows the mined hash, which may have more zero bits than the difficulty asks for.
  EXPECT_EQ(broken.cumulative_work, block_work(bad.header));
  EXPECT_EQ(block_subsidy(broken), 0u);
}

// Functions that need a tip treat an empty chain as a programming error: they throw Panic, where
// append_block reports a bad block through its Status.
TEST(Chain, EmptyChainPanics) {
  Chain empty;
  const std::vector<std::function<void()>> calls = {
      [&] { (void)chain_tip(empty); },
      [&] { (void)append_block(empty, build_genesis_block()); },
      [&] { (void)format_chain_status(empty); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // ADD_FAILURE records the failure without throwing, so the remaining calls are still tried.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "zincirde en az genesis blok olmalı");
    }
  }
}

TEST(Chain, AppendKeepsTheInvariantWithTheReplay) {
  Chain chain = make_chain(4, miner());
  const Transaction tx = make_transfer(chain, miner(), bob().address, 1'000'000, 50'000);
  mine_onto(chain, {tx}, miner());
  mine_onto(chain, {}, miner());

  auto replay = validate_chain_from_genesis(chain.blocks);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->utxos, chain.utxos);
  EXPECT_EQ(replay->cumulative_work, chain.cumulative_work);
  EXPECT_EQ(replay->circulating_supply, chain.circulating_supply);

  // Supply grows by the full subsidy per block, fees move nothing.
  std::uint64_t supply = GENESIS_PREMINE;
  u128 work = 0;
  // Each subsidy depends on the supply before it, so the sum has to be built in block order.
  // Genesis adds no subsidy, since its premine is the starting value, but its work does count.
  for (std::size_t i = 0; i < chain.blocks.size(); ++i) {
    if (i > 0) supply += subsidy_for_supply(supply);
    work += block_work(chain.blocks[i].header);
  }
  EXPECT_EQ(chain.circulating_supply, supply);
  EXPECT_EQ(chain.cumulative_work, work);

  // The transfer's fee: 70% to the miner, 20% to the treasury.
  const Block& with_fee = chain.blocks[5];
  ASSERT_EQ(with_fee.transactions[0].outputs.size(), 2u);
  // The fee is 50'000, and 20% of it is 10'000. The miner's share is not an output of its own: it
  // is paid together with the subsidy in output 0.
  EXPECT_EQ(with_fee.transactions[0].outputs[1], (TxOutput{10'000, std::string(TREASURY_ADDRESS)}));
  EXPECT_EQ(address_balance(chain.utxos, bob().address), 1'000'000u);
}

// Every check of block connection in its order: each case breaks one rule
// of an otherwise valid next block and leaves the earlier rules intact.
TEST(Chain, ConnectionChecksInOrderLeaveTheChainUnchanged) {
  const Chain base = make_chain(4, miner());
  const std::string tip_hash = block_hash_hex(chain_tip(base).header);
  const std::uint64_t tip_ts = chain_tip(base).header.timestamp;
  // The next block has height 5, so the coinbases of blocks 1 to 3 are mature (3 + 2 = 5) and that
  // of block 4 is not.
  const std::vector<Utxo> coins = spendable_utxos(base.utxos, miner().address, 5);
  ASSERT_GE(coins.size(), 2u);

  struct Case {
    const char* name;
    std::function<Block()> build;
    std::string message;
  };
  // The expected texts are made before any case runs, which works because building the same next
  // block on `base` twice gives the same coinbase and so the same merkle root.
  const std::vector<Case> cases = {
      {"structure",
       [&] {
         Block b = make_block(base, {}, miner().address);
         b.header.merkle_root = std::string(ZERO_HASH_HEX);
         return b;
       },
       fmt::format("Merkle root uyuşmuyor: header={} hesaplanan={}", ZERO_HASH_HEX,
                   make_block(base, {}, miner().address).header.merkle_root)},
      {"height one past the count",
       [&] {
         Block b = make_block(base, {}, miner().address);
         // The header is not mined again, so its proof of work most likely fails too. Getting the
         // height message shows that the height is checked first.
         b.header.height = 6;
         return b;
       },
       "Yükseklik uyuşmuyor: beklenen 5, gelen 6"},
      {"prev hash",
       [&] {
         Block b = make_block(base, {}, miner().address);
         b.header.prev_hash = std::string(ZERO_HASH_HEX);
         return b;
       },
       fmt::format("prev_hash uyuşmuyor: beklenen {}, gelen {}", tip_hash, ZERO_HASH_HEX)},
      {"timestamp equal to the parent's",
       [&] { return make_block(base, {}, miner().address, {.timestamp = tip_ts}); },
       fmt::format("timestamp geri gidiyor: prev={} current={}", tip_ts, tip_ts)},
      {"difficulty",
       [&] {
         Block b = make_block(base, {}, miner().address);
         b.header.difficulty = 5;
         // Without mining again the hash might miss the fifth zero bit, and the case would no
         // longer isolate the difficulty rule.
         mine_nonce(b.header);
         return b;
       },
       "difficulty uyuşmuyor: beklenen 4, gelen 5"},
      {"proof of work",
       [&] {
         Block b = make_block(base, {}, miner().address);
         while (meets_pow(b.header)) ++b.header.nonce;
         return b;
       },
       "PoW gereksinimi karşılanmıyor"},
      {"coinbase pays more than the subsidy, before any transaction is looked at",
       [&] {
         // The block has two faults, an unsigned input and a coinbase one unit too high. The
         // coinbase message shows which check runs first.
         Block b = make_block(base, {unsigned_spend(coins[0], bob().address)}, miner().address);
         b.transactions[0].outputs[0].value += 1;
         remine(b);
         return b;
       },
       fmt::format("Coinbase miner ödülü fazla: beklenen max {} sat, gelen {} sat",
                   subsidy_for_supply(base.circulating_supply), subsidy_for_supply(base.circulating_supply) + 1)},
      {"second coinbase",
       [&] {
         Block b = make_block(base, {build_coinbase_tx_no_fees(1, bob().address, 5)}, miner().address);
         return b;
       },
       "Coinbase yalnızca ilk işlem olabilir"},
      {"unsigned input outside replay",
       [&] { return make_block(base, {unsigned_spend(coins[0], bob().address)}, miner().address); },
       "Transaction input public_key eksik"},
      {"two transactions spending one output",
       [&] {
         // Both spends are valid alone. The second fails because the first has already taken the
         // output out of the working set, so the error is a missing output and not a special
         // double-spend text.
         const Transaction a = make_spend({coins[0]}, {TxOutput{1000, bob().address}}, miner());
         const Transaction b = make_spend({coins[0]}, {TxOutput{2000, bob().address}}, miner());
         return make_block(base, {a, b}, miner().address);
       },
       fmt::format("UTXO bulunamadı: {}:{}", coins[0].outpoint.txid, coins[0].outpoint.vout)},
      {"spending an immature coinbase",
       [&] {
         // A one-transaction block's merkle root is its coinbase's id.
         const Utxo young = base.utxos.entries.at(base.blocks[4].header.merkle_root + ":0");
         return make_block(base, {make_spend({young}, {TxOutput{1000, bob().address}}, miner())}, miner().address);
       },
       "Coinbase maturity sağlanmadı: utxo_height=4 spend_height=5 required_min_height=6"},
  };
  for (const Case& c : cases) {
    Chain chain = base;
    const Status appended = append_block(chain, c.build());
    ASSERT_FALSE(appended) << c.name;
    EXPECT_EQ(appended.error(), c.message) << c.name;
    // Comparing the whole chain, not just its length, would also catch outputs, supply or work
    // left half changed by a refused block.
    EXPECT_EQ(chain, base) << c.name;
  }
}

TEST(Chain, TransactionsMaySpendEarlierOutputsOfTheSameBlock) {
  Chain chain = make_chain(4, miner());
  const Transaction first = make_transfer(chain, miner(), bob().address, 2'000'000, 10'000);
  // The output is written out by hand because it is not in chain.utxos until the block connects.
  // make_transfer puts the recipient first, hence index 0, and the block will have height 5.
  const Utxo paid{OutPoint{compute_txid_hex(first), 0}, first.outputs[0], 5, false};
  const Transaction second = make_spend({paid}, {TxOutput{1'990'000, miner().address}}, bob());
  ASSERT_TRUE(append_block(chain, make_block(chain, {first, second}, miner().address)));
  EXPECT_EQ(address_balance(chain.utxos, bob().address), 0u);
  // The second fee was priced at 0: the treasury got 20% of the first only.
  EXPECT_EQ(chain.blocks[5].transactions[0].outputs[1].value, 2'000u);
  const auto replay = validate_chain_from_genesis(chain.blocks);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->utxos, chain.utxos);

  // A coinbase output of block h is spendable at h + 2.
  const Utxo coinbase_out = chain.utxos.entries.at(compute_txid_hex(chain.blocks[5].transactions[0]) + ":0");
  const Transaction early = make_spend({coinbase_out}, {TxOutput{1000, bob().address}}, miner());
  // The coinbase is from block 5 and this block has height 6, below 5 + 2 = 7. The refusal leaves
  // the chain as it was, so after one empty block the same signed transaction fits at height 7.
  EXPECT_FALSE(append_block(chain, make_block(chain, {early}, miner().address)));
  mine_onto(chain, {}, miner());
  EXPECT_TRUE(append_block(chain, make_block(chain, {early}, miner().address)));
}

TEST(Chain, UnsignedInputsOnlyInReplayedBlocksUpToHeight60) {
  // Blocks 1..59 empty; block 60 or 61 carries an unsigned spend.
  auto chain_with_legacy_at = [](std::uint64_t height) {
    Chain chain = make_chain(height - 1, miner());
    const Utxo coin = spendable_utxos(chain.utxos, miner().address, height).front();
    Block legacy = make_block(chain, {unsigned_spend(coin, bob().address)}, miner().address);
    std::vector<Block> blocks = chain.blocks;
    blocks.push_back(legacy);
    return std::pair{std::move(chain), std::move(blocks)};
  };

  auto [before_60, blocks_60] = chain_with_legacy_at(60);
  auto replay = validate_chain_from_genesis(blocks_60);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(address_balance(replay->utxos, bob().address), blocks_60.back().transactions[1].outputs[0].value);
  // The block and height are the ones replay has just accepted. append_block still refuses them,
  // so the allowance depends on the route a block takes and not on its height alone.
  const Status appended = append_block(before_60, blocks_60.back());
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "Transaction input public_key eksik");

  const Chain legacy_chain = testing::chain_from_blocks(blocks_60);
  // The entry reads as block 60, transaction 1 (after the coinbase), input 0.
  EXPECT_EQ(find_legacy_unsigned_inputs(legacy_chain), (std::vector<LegacyInputRef>{{60, 1, 0}}));
  EXPECT_TRUE(find_legacy_unsigned_inputs(before_60).empty());  // coinbases are never listed

  auto [before_61, blocks_61] = chain_with_legacy_at(61);
  auto late = validate_chain_from_genesis(blocks_61);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Transaction input public_key eksik");
}

TEST(Chain, ReplayReportsTheFirstFailureUnchanged) {
  const Chain chain = make_chain(3, miner());
  EXPECT_EQ(validate_chain_from_genesis({}).error(), "Zincir boş olamaz");

  std::vector<Block> bad_genesis = chain.blocks;
  bad_genesis[0].header.height = 1;
  EXPECT_EQ(validate_chain_from_genesis(bad_genesis).error(), "Genesis blok height=0 olmalı");

  std::vector<Block> swapped = chain.blocks;
  // Position 2 now holds the block of height 3. Its prev_hash is wrong there as well, but the
  // height is compared first.
  std::swap(swapped[2], swapped[3]);
  EXPECT_EQ(validate_chain_from_genesis(swapped).error(), "Yükseklik uyuşmuyor: beklenen 2, gelen 3");

  // A chain with a broken genesis replays to nothing, whatever follows.
  Block g = build_genesis_block();
  g.header.difficulty = 5;
  mine_nonce(g.header);
  EXPECT_EQ(validate_chain_from_genesis(std::vector{g}).error(), "Genesis difficulty uyuşmuyor: beklenen=4, gelen=5");
}

// A chain longer than a few rounds of block checks, each block after the
// first few carrying a signed transfer.
const Chain& long_chain() {
  // Building this means mining over 600 blocks, so it is done once and shared. The result has 644
  // blocks, heights 0 to 643. The three empty blocks come first so that the miner has mature
  // coinbases to spend at height 4.
  static const Chain chain = [] {
    Chain c = make_chain(3, miner());
    for (int i = 0; i < 640; ++i) {
      const Transaction tx = make_transfer(c, miner(), bob().address, 100'000, 1'000);
      testing::extend_chain(c, make_block(c, {tx}, miner().address));
    }
    return c;
  }();
  return chain;
}

// Runners that order the jobs of a round differently from the plain walk:
// on four threads of their own (testing::run_on_four_threads), and in
// reverse on the caller's thread (the checks of the next window before the
// walk of this one).
using testing::run_on_four_threads;
void run_in_reverse(std::size_t count, const std::function<void(std::size_t)>& job) {
  // The test and the decrement are one step, so an unsigned `i` never wraps inside the body: a
  // count of 3 runs 2, 1, 0, and a count of 0 runs nothing.
  for (std::size_t i = count; i-- > 0;) job(i);
}

// The signed transfer of block `height` (its second transaction), changed,
// with the block's merkle root and proof of work made good again.
void change_transfer(std::vector<Block>& blocks, std::size_t height, const std::function<void(TxInput&)>& change) {
  Block& b = blocks[height];
  change(b.transactions[1].inputs[0]);
  remine(b);
}

TEST(Chain, ParallelReplayGivesThePlainReplaysResultAndFirstFailure) {
  const std::vector<Block>& good = long_chain().blocks;
  struct Fault {
    std::string name;
    std::function<void(std::vector<Block>&)> apply;
    std::string message;  // what the plain replay says
  };
  const std::string hex_zeros(142, '0');
  const std::vector<Fault> faults = {
      {"none", [](std::vector<Block>&) {}, ""},
      {"bad signature in the middle",
       [](std::vector<Block>& b) {
         // The swap always changes the digit and keeps it valid hex.
         change_transfer(b, 400, [](TxInput& in) { in.signature[20] = in.signature[20] == 'a' ? 'b' : 'a'; });
       },
       "Transaction signature geçersiz"},
      {"bad signature on a window's first block",
       [](std::vector<Block>& b) {
         change_transfer(b, 257, [](TxInput& in) { in.signature[20] = in.signature[20] == 'a' ? 'b' : 'a'; });
       },
       "Transaction signature geçersiz"},
      {"signature that does not parse",
       [&](std::vector<Block>& b) { change_transfer(b, 300, [&](TxInput& in) { in.signature = hex_zeros; }); },
       "Transaction signature doğrulama hatası: Signature parse hatası: malformed signature"},
      {"key of another owner",
       [](std::vector<Block>& b) { change_transfer(b, 350, [](TxInput& in) { in.public_key = bob().public_key; }); },
       ""},  // filled in below: the ownership text names both addresses
      {"merkle root",
       [](std::vector<Block>& b) { b[500].header.merkle_root[0] = b[500].header.merkle_root[0] == 'a' ? 'b' : 'a'; },
       ""},
      {"proof of work",
       [](std::vector<Block>& b) {
         BlockHeader& h = b[450].header;
         while (meets_pow(h)) ++h.nonce;
       },
       "PoW gereksinimi karşılanmıyor"},
      {"two faults: the earlier one counts",
       [](std::vector<Block>& b) {
         // The faults are applied from the later block to the earlier one, and block 120 must
         // still win. Its empty key is refused because 120 is past the legacy limit of 60.
         change_transfer(b, 600, [](TxInput& in) { in.signature[20] = in.signature[20] == 'a' ? 'b' : 'a'; });
         change_transfer(b, 120, [](TxInput& in) { in.public_key.clear(); });
       },
       "Transaction input public_key eksik"},
  };
  const std::vector<std::pair<std::string, ParallelFor>> runners = {
      {"in order", run_in_order}, {"four threads", run_on_four_threads}, {"reverse", run_in_reverse}};
  for (const Fault& fault : faults) {
    std::vector<Block> blocks = good;
    fault.apply(blocks);
    // This result is the reference for the runs below, whichever thread or order finds a fault
    // first.
    const auto plain = validate_chain_from_genesis(blocks);
    if (fault.name == "none") {
      ASSERT_TRUE(plain) << plain.error();
    } else {
      ASSERT_FALSE(plain) << fault.name;
      if (!fault.message.empty()) {
        EXPECT_EQ(plain.error(), fault.message) << fault.name;
      }
    }
    for (const auto& [runner_name, run] : runners) {
      const auto parallel = validate_chain_from_genesis(blocks, run);
      ASSERT_EQ(parallel.has_value(), plain.has_value()) << fault.name << " / " << runner_name;
      if (!plain) {
        EXPECT_EQ(parallel.error(), plain.error()) << fault.name << " / " << runner_name;
        continue;
      }
      EXPECT_EQ(parallel->utxos, plain->utxos) << runner_name;
      EXPECT_EQ(parallel->cumulative_work, plain->cumulative_work) << runner_name;
      EXPECT_EQ(parallel->circulating_supply, plain->circulating_supply) << runner_name;
    }
    // The checks of a downloaded tail made ahead (from a window's middle
    // on), with the process's runner and without.
    std::vector<BlockChecks> made(blocks.size());
    // A null entry means that no check was made ahead and the replay has to do it. The others
    // point into `made`, which must keep its size and outlive the replays. With the start at 130,
    // the fault at 120 is left to the replay and the later ones are found ahead.
    std::vector<const BlockChecks*> known(blocks.size(), nullptr);
    for (std::size_t i = 130; i < blocks.size(); ++i) {
      made[i] = check_block_alone(blocks[i]);
      known[i] = &made[i];
    }
    for (const bool spread : {false, true}) {
      set_replay_runner(spread ? ParallelFor(run_on_four_threads) : ParallelFor{});
      const auto ahead = replay_chain(blocks, known);
      // The runner is cleared before the assertions, because a failing ASSERT returns from the
      // test and would leave the setting in place for later ones.
      set_replay_runner({});
      const char* how = spread ? "checks made ahead, four threads" : "checks made ahead, in order";
      ASSERT_EQ(ahead.has_value(), plain.has_value()) << fault.name << " / " << how;
      if (!plain) {
        EXPECT_EQ(ahead.error(), plain.error()) << fault.name << " / " << how;
        continue;
      }
      EXPECT_EQ(ahead->utxos, plain->utxos) << how;
      EXPECT_EQ(ahead->cumulative_work, plain->cumulative_work) << how;
      EXPECT_EQ(ahead->circulating_supply, plain->circulating_supply) << how;
    }
  }
  const auto ownership = [&] {
    std::vector<Block> b = good;
    change_transfer(b, 350, [](TxInput& in) { in.public_key = bob().public_key; });
    return validate_chain_from_genesis(b).error();
  }();
  EXPECT_TRUE(ownership.starts_with("Input ownership uyuşmuyor: ")) << ownership;
}

TEST(Chain, ReplayRunnerIsAProcessSetting) {
  const std::vector<Block>& blocks = long_chain().blocks;
  std::atomic<int> rounds{0};
  // The runner holds `rounds` by reference, so it must be cleared before this test ends.
  set_replay_runner([&](std::size_t count, const std::function<void(std::size_t)>& job) {
    ++rounds;
    run_on_four_threads(count, job);
  });
  const auto with_runner = replay_chain(blocks);
  set_replay_runner({});
  const int counted = rounds.load();
  const auto plain = replay_chain(blocks);
  ASSERT_TRUE(with_runner && plain);
  // More than two calls show that the chain was replayed in several rounds, so the comparison also
  // covers the passage from one round to the next.
  EXPECT_GT(counted, 2);
  EXPECT_EQ(rounds.load(), counted);  // no runner: the plain walk
  EXPECT_EQ(with_runner->utxos, plain->utxos);
}

TEST(Chain, UtxoSetOperations) {
  UtxoSet set;
  const Transaction tx{1, {TxInput{"p", 0, "", ""}}, {TxOutput{5, "a"}, TxOutput{7, "b"}, TxOutput{9, "a"}}, 0};
  add_tx_outputs_to_utxos(set, tx, 12, false);
  const std::string id = compute_txid_hex(tx);
  ASSERT_EQ(set.entries.size(), 3u);
  EXPECT_EQ(set.entries.at(id + ":2"), (Utxo{OutPoint{id, 2}, TxOutput{9, "a"}, 12, false}));
  EXPECT_EQ(find_utxo_by_address(set, "b")->output.value, 7u);
  EXPECT_FALSE(find_utxo_by_address(set, "B"));
  // Two outputs belong to "a". Only the address is checked, so the test does not fix which of them
  // is returned.
  EXPECT_EQ(find_utxo_by_address(set, "a")->output.address, "a");

  // Re-adding replaces under the same keys.
  add_tx_outputs_to_utxos(set, tx, 13, true);
  // Keys are made of the transaction id and output index alone. The new height and coinbase flag
  // therefore overwrite the old entries and add none.
  EXPECT_EQ(set.entries.size(), 3u);
  EXPECT_TRUE(set.entries.at(id + ":0").coinbase);

  auto spent = spend_utxo(set, OutPoint{id, 1});
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->output.value, 7u);
  // Spending removes the entry and hands it back, so a second attempt finds nothing and gets an
  // error.
  auto again = spend_utxo(set, OutPoint{id, 1});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UTXO bulunamadı veya zaten harcanmış");
}

// The chain file's text stays one run from write to write only while the
// set walks its entries as they came: erases and reassignments keep the
// others' places, copies and moves keep the order and find by key.
TEST(Chain, UtxoSetWalksItsEntriesInTheOrderTheyCame) {
  const auto keys_of = [](const UtxoSet& s) {
    std::vector<std::string> keys;
    for (const auto& [key, utxo] : s.entries) keys.push_back(key);
    return keys;
  };
  UtxoSet set;
  for (const char* key : {"d:0", "a:0", "c:1", "b:0", "e:2"}) set.entries.emplace(key, Utxo{});
  set.entries.erase("c:1");
  set.entries.insert_or_assign("a:0", Utxo{OutPoint{"a", 0}, TxOutput{7, "x"}, 1, false});
  set.entries.insert_or_assign("f:0", Utxo{});
  // try_emplace must leave an existing entry alone: the txid "z" is dropped and the one at "d:0"
  // stays empty, as checked below. insert_or_assign on "a:0" does replace the value, yet keeps its
  // second place.
  EXPECT_FALSE(set.entries.try_emplace("d:0", Utxo{OutPoint{"z", 9}, {}, 0, false}).second);
  const std::vector<std::string> want = {"d:0", "a:0", "b:0", "e:2", "f:0"};
  EXPECT_EQ(keys_of(set), want);
  EXPECT_EQ(set.entries.at("a:0").output.value, 7u);
  EXPECT_EQ(set.entries.at("d:0").outpoint.txid, "");

  UtxoSet copy = set;
  // Erasing from the original after copying shows that the copy has its own entries and its own
  // lookup by key.
  set.entries.erase("d:0");
  EXPECT_EQ(keys_of(copy), want);
  ASSERT_TRUE(copy.entries.contains("d:0"));
  EXPECT_FALSE(set.entries.contains("d:0"));
  UtxoSet moved = std::move(copy);
  EXPECT_EQ(keys_of(moved), want);
  // Lookup has to work after a move too; a stale index could still walk in order but find the
  // wrong entry.
  EXPECT_EQ(moved.entries.find("e:2")->first, "e:2");
  // Equal sets whatever their order.
  UtxoSet reversed;
  for (auto it = want.rbegin(); it != want.rend(); ++it) reversed.entries.emplace(*it, moved.entries.at(*it));
  EXPECT_TRUE(reversed == moved);
  // One changed field under an unchanged key must break equality, so the comparison covers values
  // as well as keys.
  reversed.entries.at("b:0").block_height = 5;
  EXPECT_FALSE(reversed == moved);
}

TEST(Chain, CompareUtxoSets) {
  UtxoSet a;
  add_tx_outputs_to_utxos(a, Transaction{1, {}, {TxOutput{5, "a"}, TxOutput{6, "b"}}, 0}, 3, false);
  // Entries are walked in the order they were added, so this is the key of output 0.
  const std::string key0 = a.entries.begin()->first;
  struct Case {
    const char* name;
    std::function<void(UtxoSet&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"same", [](UtxoSet&) {}, ""},
      {"extra entry", [](UtxoSet& s) { s.entries["x:0"] = Utxo{}; }, "UTXO sayısı uyuşmuyor: hesaplanan=2, zincirde=3"},
      {"renamed key",
       [&](UtxoSet& s) {
         // take removes the entry and returns it, and it then goes back under another key. The
         // count stays at 2, so the comparison gets past the count check and reports the missing
         // key.
         auto utxo = s.entries.take(key0);
         s.entries.emplace("other:0", std::move(*utxo));
       },
       "UTXO eksik: " + key0},
      {"height", [&](UtxoSet& s) { s.entries[key0].block_height = 4; }, "UTXO detay uyuşmazlığı: " + key0},
      {"coinbase flag", [&](UtxoSet& s) { s.entries[key0].coinbase = true; }, "UTXO detay uyuşmazlığı: " + key0},
      {"address", [&](UtxoSet& s) { s.entries[key0].output.address += "x"; }, "UTXO detay uyuşmazlığı: " + key0},
      {"outpoint", [&](UtxoSet& s) { s.entries[key0].outpoint.vout += 1; }, "UTXO detay uyuşmazlığı: " + key0},
  };
  for (const Case& c : cases) {
    UtxoSet stored = a;
    c.change(stored);
    // The computed set goes first and the chain's second; swapping them would swap the two numbers
    // in the count message.
    const Status same = compare_utxo_sets(a, stored);
    if (c.message.empty()) {
      EXPECT_TRUE(same) << c.name;
    } else {
      ASSERT_FALSE(same) << c.name;
      EXPECT_EQ(same.error(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qeln
