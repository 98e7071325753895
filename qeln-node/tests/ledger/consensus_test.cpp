/*
 * Pins the consensus rules to exact numbers: the genesis block, the subsidy curve, difficulty
 * retargeting, fee totals and the coinbase split. Blocks and UTXO sets are made in memory and
 * handed to the rule functions, whose results or message texts are compared with fixed values, so
 * a change in rounding, order of checks or wording fails here. Many inputs come in pairs on either
 * side of a boundary. The last test also runs the coinbase builder against the payout check, since
 * the two have to agree to the unit.
 */
#include "ledger/consensus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ledger/block.h"
#include "ledger/crypto.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

const std::string kTreasury(TREASURY_ADDRESS);

// Headers only: next_difficulty reads nothing else.
std::vector<Block> blocks_with(std::uint32_t difficulty, std::uint64_t first_ts, std::uint64_t last_ts,
                               std::size_t count = 60) {
  // count has to be at least 1, since front() and back() of an empty vector are undefined.
  // Timestamps rise by one second and then the last is overwritten, so the default 60 blocks span
  // exactly last_ts - first_ts.
  std::vector<Block> blocks(count);
  for (std::size_t i = 0; i < count; ++i) {
    blocks[i].header.height = i;
    blocks[i].header.difficulty = difficulty;
    blocks[i].header.timestamp = first_ts + i;
  }
  blocks.front().header.timestamp = first_ts;
  blocks.back().header.timestamp = last_ts;
  return blocks;
}

TEST(Consensus, TreasuryAddressAndGenesisGoldenValues) {
  EXPECT_EQ(kTreasury, address_from_public_key("QELN testnet treasury"));
  EXPECT_EQ(kTreasury.size(), 44u);

  const Block genesis = build_genesis_block();
  // A change to a genesis field or to how the header is serialised changes this hash, and nodes
  // with different genesis blocks cannot share a chain.
  EXPECT_EQ(block_hash_hex(genesis.header), "08049dd5e2e1ef911337dadf7593611e1e60d05cbe4cca09caed178b90438651");
  EXPECT_EQ(genesis.header.merkle_root, "9f877eaa72dd85d5498c2fea4e226c067ff76ef1383d15ec53bf2eaddbb35cbc");
  EXPECT_EQ(genesis.header.nonce, 3u);
  EXPECT_EQ(genesis.header.timestamp, 1700000000u);
  ASSERT_EQ(genesis.transactions.size(), 1u);
  EXPECT_EQ(genesis.transactions[0].outputs, (std::vector<TxOutput>{{100000000000000u, kTreasury}}));
  // Work is 2 to the power of the difficulty here: 2^4 = 16.
  EXPECT_EQ(block_work(genesis.header), 16u);

  UtxoSet utxos;
  // Validation returns the new supply and enters the premine in the set; ASSERT ends the test
  // before *supply could be read from an error.
  auto supply = validate_genesis_block(utxos, genesis);
  ASSERT_TRUE(supply) << supply.error();
  EXPECT_EQ(*supply, 100000000000000u);
  ASSERT_EQ(utxos.entries.size(), 1u);
  const std::string key = genesis.header.merkle_root + ":0";  // one transaction: its id is the root
  ASSERT_TRUE(utxos.entries.contains(key));
  const Utxo& u = utxos.entries.at(key);
  EXPECT_EQ(u, (Utxo{OutPoint{genesis.header.merkle_root, 0}, TxOutput{100000000000000u, kTreasury}, 0, true}));
}

TEST(Consensus, GenesisBanner) {
  const std::string rule =
      "══════════════════════════════════════════════════════\n";
  // The amount is printed in coins of 100,000,000 units: 100000000000000 / 100000000 = 1000000.00.
  EXPECT_EQ(format_genesis_block(build_genesis_block()),
            rule + " QELN Genesis Bloku — Testnet\n" + rule +
                " Yükseklik   : 0\n"
                " Hash        : 08049dd5e2e1ef911337dadf7593611e1e60d05cbe4cca09caed178b90438651\n"
                " Prev Hash   : 0000000000000000000000000000000000000000000000000000000000000000\n"
                " Merkle Root : 9f877eaa72dd85d5498c2fea4e226c067ff76ef1383d15ec53bf2eaddbb35cbc\n"
                " Timestamp   : 1700000000\n"
                " Güçlük      : 4\n"
                " Nonce       : 3\n"
                " İşlem Sayısı: 1\n"
                " Coinbase    : 1000000.00 QELN → tqeln17mzvsjxvtg9d7x7xxg66ca8uqsu5adxk0wvjez\n"
                " PoW Geçerli : true\n" +
                rule);
}

TEST(Consensus, GenesisRulesInOrderLeaveTheSetUnchanged) {
  // The header holds the merkle root, so the root is recomputed before the nonce search; mining
  // first would leave a nonce for the old header. Afterwards root and proof of work are valid
  // again and only the rule under test can object.
  auto remine = [](Block& b) {
    b.header.merkle_root = compute_merkle_root(b.transactions);
    b.header.nonce = 0;
    mine_nonce(b.header);
  };
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    std::string message;
  };
  // The height, prev_hash and difficulty rows alter the header without mining again, yet expect
  // their own message and not the proof-of-work one, so those rules have to be checked earlier.
  const std::vector<Case> cases = {
      {"no transactions", [](Block& b) { b.transactions.clear(); }, "Blok boş — en az coinbase işlemi gerekli"},
      {"height", [](Block& b) { b.header.height = 1; }, "Genesis blok height=0 olmalı"},
      {"prev hash", [](Block& b) { b.header.prev_hash[63] = '1'; }, "Genesis prev_hash sıfır olmalı"},
      {"difficulty", [](Block& b) { b.header.difficulty = 5; }, "Genesis difficulty uyuşmuyor: beklenen=4, gelen=5"},
      {"pow",
       [](Block& b) {
         while (meets_pow(b.header)) ++b.header.nonce;
       },
       "Genesis PoW geçersiz"},
      {"second transaction",
       [&](Block& b) {
         b.transactions.push_back(Transaction{1, {TxInput{"ab", 0, "", ""}}, {TxOutput{1, "x"}}, 0});
         remine(b);
       },
       "Genesis yalnızca coinbase işlemi içermeli"},
      {"premine",
       [&](Block& b) {
         b.transactions[0].outputs[0].value -= 1;
         remine(b);
       },
       "Genesis premine uyumsuz: beklenen=100000000000000, gelen=99999999999999"},
      {"premine split over two outputs is accepted",
       [&](Block& b) {
         // 60000000000000 + 40000000000000 is the full premine: the sum of the outputs is
         // compared, not their number or addresses.
         b.transactions[0].outputs = {TxOutput{60000000000000u, "a"}, TxOutput{40000000000000u, "b"}};
         remine(b);
       },
       ""},
  };
  for (const Case& c : cases) {
    Block block = build_genesis_block();
    c.change(block);
    UtxoSet utxos;
    // The marker lets the comparison notice a set that was cleared or replaced, not just one that
    // was added to.
    utxos.entries["marker:0"] = Utxo{};
    const UtxoSet before = utxos;
    auto result = validate_genesis_block(utxos, block);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_EQ(utxos.entries.size(), 3u) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(utxos, before) << c.name;
  }
}

TEST(Consensus, SubsidyAtSupplyPoints) {
  // The second and third rows mark where rounding down stops giving 0. Near the cap of
  // 10000000000000000 the subsidy is cut to what is left: 1000000000 at a supply of
  // 9999999000000000. Past the cap it has to be 0, where an unsigned cap - supply would wrap.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0},
      {32841816953188u, 0},
      {32841816953189u, 1},
      {100000000000000u, 63887161},
      {1000000000000000u, 920051544},
      {5000000000000000u, 4725226583u},
      {9000000000000000u, 8530401621u},
      {9999999000000000u, 1000000000},  // limited by the cap
      {9999999999999999u, 1},
      {10000000000000000u, 0},
      {UINT64_MAX, 0},
  };
  for (const auto& [supply, subsidy] : cases) {
    EXPECT_EQ(subsidy_for_supply(supply), subsidy) << "S=" << supply;
    Chain chain;
    chain.circulating_supply = supply;
    EXPECT_EQ(block_subsidy(chain), subsidy) << "S=" << supply;
  }
}

TEST(Consensus, SubsidyInCoins) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1,000,000 coins are 100000000000000 units, so the first row matches the 63887161 of the
  // integer test. Converting 1e300, -5 or NaN to an unsigned integer is undefined in C++, so such
  // values have to be settled before any conversion.
  const std::vector<std::pair<double, double>> cases = {
      {1000000.0, 0.63887161},
      {10000000.0, 9.20051544},
      {99999999.0, 1.0},  // limited by the cap
      {100000000.0, 0.0},
      {1e300, 0.0},
      {-5.0, 0.0},
      {nan, 0.0},
  };
  for (const auto& [coins, expected] : cases) EXPECT_DOUBLE_EQ(block_subsidy_coins(coins), expected) << coins;
}

TEST(Consensus, RetargetSpanBoundaries) {
  // Parent difficulty 10 at next height 60; the window is blocks 0..59.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> spans = {
      {1, 12},     {6363, 12},  {6364, 11},  {12727, 11}, {12728, 10}, {18000, 10},
      {25455, 10}, {25456, 9},  {50911, 9},  {50912, 8},  {10000000, 8},
  };
  // The steps agree with log2(18000 / span), rounded to the nearest whole number and held between
  // -2 and +2. 18000 / 6363 is just over 2^1.5, which rounds to +2 and gives 12; 18000 / 6364 is
  // just under it and gives 11.
  for (const auto& [span, expected] : spans) {
    const auto blocks = blocks_with(10, 1700000000, 1700000000 + span);
    EXPECT_EQ(next_difficulty(blocks, 60), expected) << "span " << span;
  }
  // Time going backwards across the window counts as one second, and an
  // empty span too.
  EXPECT_EQ(next_difficulty(blocks_with(10, 1700000000, 1600000000), 60), 12u);
  EXPECT_EQ(next_difficulty(blocks_with(10, 1700000000, 1700000000), 60), 12u);
}

TEST(Consensus, RetargetClampsAndInheritance) {
  struct Case {
    std::uint32_t parent;
    std::uint64_t span;
    std::uint32_t expected;
  };
  // The step is applied first, then the limits 1 and 250: parent 2 with a slow window would reach
  // 0 and becomes 1, and 249 + 2 becomes 250. At the neutral span of 18,000 s, parents 0 and 4000
  // show that an out-of-range parent is pulled back as well.
  const std::vector<Case> cases = {
      {1, 60000, 1}, {2, 60000, 1}, {249, 1, 250}, {250, 1, 250}, {0, 18000, 1}, {4000, 18000, 250},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_difficulty(blocks_with(c.parent, 1700000000, 1700000000 + c.span), 60), c.expected)
        << c.parent << " span " << c.span;
  }

  // Off the retarget heights the parent's difficulty stands, whatever the
  // timestamps; no usable parent gives the genesis difficulty.
  std::vector<Block> blocks = blocks_with(7, 1700000000, 1700000001, 121);  // 1 s apart: a fast window
  // The 9 stands out from the 7 elsewhere, so the results below show which block was read as the
  // parent.
  blocks[60].header.difficulty = 9;
  for (std::uint64_t h : {1u, 30u, 59u}) EXPECT_EQ(next_difficulty(blocks, h), 7u) << h;
  EXPECT_EQ(next_difficulty(blocks, 60), 9u);   // retarget: +2
  EXPECT_EQ(next_difficulty(blocks, 61), 9u);   // inherits block 60
  EXPECT_EQ(next_difficulty(blocks, 121), 7u);  // inherits block 120
  EXPECT_EQ(next_difficulty(std::span(blocks).first(62), 62), 7u);
  EXPECT_EQ(next_difficulty(blocks, 0), 4u);
  EXPECT_EQ(next_difficulty(blocks, 122), 4u);
  // Blocks 0 to 60 lack block 61, the parent of height 62. Falling back to the last block present
  // would give 9 instead.
  EXPECT_EQ(next_difficulty(std::span(blocks).first(61), 62), 4u);
  EXPECT_EQ(next_difficulty({}, 0), 4u);

  // Height 120 measures blocks 60..119 exactly: block 60 is early (a slow
  // window, -2), while blocks 59 or 61 as the start would keep the
  // difficulty.
  std::vector<Block> second = blocks_with(7, 1700000000, 1700000000, 120);
  for (std::size_t i = 0; i < 120; ++i) second[i].header.timestamp = 1800000000 + 300 * i;
  // Blocks 60 to 119 span 59 * 300 = 17,700 s, and the shift makes that 57,700, beyond the 50,912
  // where -2 begins. Starting at 59 would measure 18,000 and at 61 17,400, both neutral.
  second[60].header.timestamp -= 40000;
  EXPECT_EQ(next_difficulty(second, 120), 5u);
}

TEST(Consensus, BlockFeesPriceAgainstTheSetBeforeTheBlock) {
  UtxoSet utxos;
  utxos.entries["a:0"] = Utxo{OutPoint{"a", 0}, TxOutput{1000, "x"}, 1, false};
  utxos.entries["a:1"] = Utxo{OutPoint{"a", 1}, TxOutput{UINT64_MAX, "x"}, 1, false};
  const Transaction coinbase = build_coinbase_tx_no_fees(50, "m", 3);
  const Transaction spend{1, {TxInput{"a", 0, "", ""}}, {TxOutput{900, "y"}}, 0};
  const std::string spend_id = compute_txid_hex(spend);
  const Transaction chained{1, {TxInput{spend_id, 0, "", ""}}, {TxOutput{100, "z"}}, 0};
  const Transaction overspend{1, {TxInput{"a", 0, "", ""}}, {TxOutput{5000, "y"}}, 0};
  const Transaction missing{1, {TxInput{"b", 0, "", ""}}, {TxOutput{1, "y"}}, 0};
  const Transaction huge{1, {TxInput{"a", 1, "", ""}, TxInput{"a", 0, "", ""}}, {TxOutput{0, "y"}}, 0};

  EXPECT_EQ(block_fees(utxos, std::vector{coinbase}), 0u);
  EXPECT_EQ(block_fees(utxos, std::vector{coinbase, spend}), 100u);
  EXPECT_EQ(block_fees(utxos, std::vector{coinbase, spend, chained}), 100u);  // chained input priced 0
  // An input of 1000 against an output of 5000, or an input absent from the set, counts as 0;
  // plain unsigned subtraction would wrap to an enormous fee.
  EXPECT_EQ(block_fees(utxos, std::vector{overspend, missing}), 0u);
  EXPECT_EQ(block_fees(utxos, std::vector{huge, spend}), UINT64_MAX);  // saturates, no wrap
}

TEST(Consensus, CoinbasePayoutSplits) {
  const std::string T = kTreasury;
  struct Case {
    std::uint64_t subsidy, fees;
    std::vector<TxOutput> outputs;
    std::string message;  // empty: accepted
  };
  const std::uint64_t max = UINT64_MAX;
  // The miner may take the subsidy plus 70% of the fees and the treasury 20%, each rounded down:
  // fees of 5 allow 103 and 1. Both are upper limits, so smaller payouts pass, but the treasury
  // output has to exist once its share reaches 1. With fees of 4 that share is 0.8, rounded to 0,
  // and a second output is refused even at value 0.
  const std::vector<Case> cases = {
      {100, 0, {}, "Coinbase çıktısı eksik"},
      {100, 0, {{100, "m"}}, ""},
      {100, 0, {{0, "m"}}, ""},
      {100, 0, {{101, "m"}}, "Coinbase miner ödülü fazla: beklenen max 100 sat, gelen 101 sat"},
      {100, 4, {{102, "m"}}, ""},
      {100, 4, {{102, "m"}, {0, T}}, "Coinbase fazla çıktı içeriyor"},
      {100, 5, {{103, "m"}}, "Treasury fee payı eksik"},
      {100, 5, {{103, "m"}, {1, T}}, ""},
      {100, 5, {{103, "m"}, {0, T}}, ""},
      {100, 5, {{103, "m"}, {1, "m"}}, "Treasury fee adresi uyuşmuyor: beklenen " + T + ", gelen m"},
      {100, 5, {{103, "m"}, {2, T}}, "Treasury fee payı fazla: beklenen max 1 sat, gelen 2 sat"},
      {100, 5, {{103, "m"}, {1, T}, {1, T}}, "Coinbase fazla çıktı içeriyor"},
      {100, 1000, {{800, "m"}, {200, T}}, ""},
      {100, 1000, {{801, "m"}, {200, T}}, "Coinbase miner ödülü fazla: beklenen max 800 sat, gelen 801 sat"},
      // Fee products are taken without wrapping.
      {0, max, {{12912720851596686130u, "m"}, {3689348814741910323u, T}}, ""},
      {max, max, {{max, "m"}, {3689348814741910323u, T}}, ""},
  };
  for (const Case& c : cases) {
    auto result = check_coinbase_payout(c.outputs, c.subsidy, c.fees);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << "fees " << c.fees << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << "fees " << c.fees;
      EXPECT_EQ(result.error(), c.message);
    }
  }
  // The coinbase builder produces exactly the largest accepted payout, also
  // for fee figures whose 64-bit products would wrap (2^62 * 20 wraps to 0).
  for (std::uint64_t fees : {std::uint64_t{0}, std::uint64_t{4}, std::uint64_t{5}, std::uint64_t{999},
                             std::uint64_t{1000}, std::uint64_t{123456789}, std::uint64_t{1} << 62,
                             std::uint64_t{263524915338707881u}, max}) {
    // The miner's product can wrap too: 263524915338707881 * 70 is 18446744073709551670, which
    // becomes 54 in 64 bits and would cut the fee share to 0.
    const Transaction cb = build_coinbase_tx(777, "m", kTreasury, 1, fees);
    EXPECT_TRUE(check_coinbase_payout(cb.outputs, 777, fees)) << fees;
    Transaction more = cb;
    more.outputs[0].value += 1;
    EXPECT_FALSE(check_coinbase_payout(more.outputs, 777, fees)) << fees;
  }
}

}  // namespace
}  // namespace qeln
