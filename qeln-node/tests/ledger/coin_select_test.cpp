/*
 * Exercises how a wallet picks one output to pay a transfer. The tests follow a payment's path:
 * filter outputs by owner and coinbase maturity, take the smallest that covers amount plus fee,
 * turn it into a one-input transaction, and derive the fee from the mempool policy. UTXO sets are
 * built in memory, but the policy is shared by the process and has to be put back after use.
 */
#include "ledger/coin_select.h"

#include <gtest/gtest.h>

#include <string>

#include "ledger/consensus.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

constexpr std::string_view kOwner = "tqeln1owner";

// One output per value: coinbases made at `height`, plain outputs at 1.
UtxoSet outputs_of(std::initializer_list<std::pair<std::uint64_t, std::int64_t>> values) {
  UtxoSet set;
  int n = 0;
  for (const auto& [value, coinbase_height] : values) {
    // The changing last letter gives each output its own txid; with index 0 throughout, equal
    // txids would overwrite each other in the map.
    const std::string txid = std::string(63, '0') + static_cast<char>('a' + n++);
    const bool coinbase = coinbase_height >= 0;
    set.entries[outpoint_key(txid, 0)] =
        Utxo{OutPoint{txid, 0}, TxOutput{value, std::string(kOwner)},
             coinbase ? static_cast<std::uint64_t>(coinbase_height) : 1, coinbase};
  }
  return set;
}

TEST(CoinSelect, SpendableOutputsLeaveImmatureCoinbasesOut) {
  // A coinbase of height h is spendable from height h + 2 on.
  const struct {
    // The 11-at-10 row catches unsigned wrap: an age computed as 10 - 11 would come out huge and
    // pass as mature.
    std::uint64_t coinbase_height, spend_height;
    bool spendable;
  } cases[] = {{8, 10, true}, {9, 10, false}, {10, 10, false}, {11, 10, false}, {0, 2, true}};
  for (const auto& c : cases) {
    const Utxo u{OutPoint{"t", 0}, TxOutput{1, "a"}, c.coinbase_height, true};
    EXPECT_EQ(is_spendable_at(u, c.spend_height), c.spendable) << c.coinbase_height << " at " << c.spend_height;
    EXPECT_TRUE(is_spendable_at(Utxo{OutPoint{"t", 0}, TxOutput{1, "a"}, c.coinbase_height, false}, c.spend_height));
  }
}

TEST(CoinSelect, PicksTheSmallestMatureOutputThatCovers) {
  // value, coinbase height (-1: no coinbase); spend height 10.
  const UtxoSet set = outputs_of({{5'000, -1}, {20'000, 9}, {12'000, 8}, {50'000, -1}});
  // One input has to cover everything: 49,901 + 100 is 50,001, which fails against the 50,000
  // output although the mature ones add up to 67,000.
  const struct {
    std::uint64_t amount, fee;
    std::expected<std::uint64_t, CoinSelectError> picked;
  } cases[] = {
      {1'000, 100, 5'000},
      {4'900, 100, 5'000},     // exactly the value
      {4'901, 100, 12'000},    // one more: the next mature one
      {30'000, 100, 50'000},   // the immature 20,000 is never taken
      {49'900, 100, 50'000},
      {49'901, 100, std::unexpected(CoinSelectError::insufficient_funds)},
      {UINT64_MAX, 100, std::unexpected(CoinSelectError::insufficient_funds)},  // amount + fee overflows
  };
  for (const auto& c : cases) {
    auto got = select_single_input(set, kOwner, c.amount, c.fee, 10);
    // An ASSERT, because the lines below read the value or the error of both results, and reading
    // the side not held is undefined.
    ASSERT_EQ(got.has_value(), c.picked.has_value()) << c.amount;
    if (got) {
      EXPECT_EQ(got->output.value, *c.picked) << c.amount;
    } else {
      EXPECT_EQ(got.error(), c.picked.error()) << c.amount;
    }
  }
  // With no owned, mature output at all the error differs from insufficient_funds, which means
  // that candidates exist but are too small.
  EXPECT_EQ(select_single_input(set, "tqeln1other", 1, 100, 10).error(), CoinSelectError::no_spendable_output);
  const UtxoSet immature_only = outputs_of({{90'000, 9}});
  EXPECT_EQ(select_single_input(immature_only, kOwner, 1, 100, 10).error(), CoinSelectError::no_spendable_output);
}

TEST(CoinSelect, TransferPaysAmountThenChange) {
  const Utxo input{OutPoint{"ab", 3}, TxOutput{10'000, "me"}, 1, false};
  const Transaction exact = build_single_input_transfer(input, "you", 9'900, 100, "me");
  ASSERT_EQ(exact.inputs.size(), 1u);
  EXPECT_EQ(exact.inputs[0], (TxInput{"ab", 3, "", ""}));
  EXPECT_EQ(exact.outputs, (std::vector<TxOutput>{{9'900, "you"}}));
  EXPECT_EQ(exact.version, 1u);
  const Transaction change = build_single_input_transfer(input, "you", 0, 100, "me");
  EXPECT_EQ(change.outputs, (std::vector<TxOutput>{{0, "you"}, {9'900, "me"}}));
}

TEST(CoinSelect, TransferFeeMeetsTheAdmissionFloor) {
  // Each expected fee is the largest of the two policy floors and 100, so floors of 50 and 20
  // still give 100.
  const struct {
    std::uint64_t min_fee, relay_min_fee, fee;
  } cases[] = {{10'000, 10'000, 10'000}, {0, 0, 100}, {50, 20, 100}, {5'000, 20'000, 20'000}, {30'000, 0, 30'000}};
  for (const auto& c : cases) {
    MempoolPolicy policy;
    policy.min_fee_satoshi = c.min_fee;
    policy.relay_min_fee_satoshi = c.relay_min_fee;
    set_mempool_policy(policy);
    EXPECT_EQ(wallet_transfer_fee(), c.fee) << c.min_fee << "/" << c.relay_min_fee;
  }
  // Later tests in this process would otherwise see the last case's floor of 30,000.
  set_mempool_policy(MempoolPolicy{});
}

}  // namespace
}  // namespace qeln
