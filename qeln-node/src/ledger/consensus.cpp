/*
 * Computes the difficulty, subsidy and coinbase limits that blocks are held to, and builds and
 * checks the genesis block. Difficulty comes from two headers and subsidy from the supply alone.
 * block_fees prices transactions against a given UTXO set, and its total, with the subsidy, sets
 * the caps in check_coinbase_payout. Sums and percentages saturate instead of wrapping, and
 * doubles become integers only after a range check, so extreme input still has a defined result.
 */
#include "ledger/consensus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

namespace qeln {
namespace {

// Subsidy curve: e^5 - 1, MAX_SUPPLY - GENESIS_PREMINE, and the scale that
// makes the supply reach the cap after 5,256,003 blocks.
constexpr double kCurveGrowth = 147.4131591025766;
constexpr double kCurveSpan = 9.9e15;
constexpr double kCurveScale = 63887160.932659715;
constexpr double kPremineDouble = 1e14;
constexpr double kTwoTo64 = 18446744073709551616.0;

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  // An unsigned sum comes out below `a` exactly when it wrapped.
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Rounds half away from zero into u64: negative and NaN give 0, values of
// 2^64 and more give 2^64 - 1. No cast ever sees an out-of-range double.
std::uint64_t round_to_u64(double x) {
  // Written as a negated test because each comparison with NaN is false, so NaN leaves here too.
  if (!(x > 0.0)) return 0;
  const double r = std::round(x);
  // The bound is 2^64 because a double holds it exactly, which it cannot do for 2^64 - 1.
  if (r >= kTwoTo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

// floor(value * numerator / 100) without wrapping, saturating at 2^64 - 1.
std::uint64_t percent_of(std::uint64_t value, std::uint64_t numerator) {
  // The product is taken in 128 bits before dividing, so only the final result is rounded down: 20
  // percent of 99 is 1980 / 100 = 19.
  const u128 scaled = static_cast<u128>(value) * numerator / 100;
  return scaled > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
}

}  // namespace

std::uint32_t next_difficulty(std::span<const Block> blocks, std::uint64_t next_height) {
  // Height 0 is tested first, since next_height - 1 would wrap.
  if (next_height == 0 || next_height - 1 >= blocks.size()) return GENESIS_DIFFICULTY;
  const bool retarget = next_height >= RETARGET_INTERVAL && next_height % RETARGET_INTERVAL == 0;
  // At height 120 the window runs from the header at 60 to the one at 119, the parent.
  return next_difficulty_of(blocks[next_height - 1].header,
                            retarget ? &blocks[next_height - RETARGET_INTERVAL].header : nullptr, next_height);
}

std::uint32_t next_difficulty_of(const BlockHeader& parent, const BlockHeader* window_first,
                                 std::uint64_t next_height) {
  if (next_height < RETARGET_INTERVAL || next_height % RETARGET_INTERVAL != 0) return parent.difficulty;

  const std::uint64_t last = parent.timestamp;
  const std::uint64_t first = window_first->timestamp;
  // Timestamps that stand still or run backwards count as a span of 0, raised to 1 so that the
  // division below is defined.
  std::uint64_t span = last > first ? last - first : 0;
  if (span == 0) span = 1;

  // Each doubling of speed is one step. A span of 9000 gives ratio 2 and step +1, 18000 gives 0,
  // and 72000 gives 0.25 and step -2. A span of 1 gives about 14, which the clamp cuts to 2.
  const double ratio = static_cast<double>(RETARGET_WINDOW_SECONDS) / static_cast<double>(span);
  // span >= 1 keeps ratio finite and positive, so log2 is finite; the clamp
  // happens in double before the (then safe) conversion.
  const double rounded = std::clamp(std::round(std::log2(ratio)), -static_cast<double>(MAX_DIFFICULTY_STEP),
                                    static_cast<double>(MAX_DIFFICULTY_STEP));
  const std::int64_t step = static_cast<std::int64_t>(rounded);
  // Signed arithmetic lets difficulty 1 with step -2 reach -1 and be clamped to 1; unsigned it
  // would wrap to a huge value.
  const std::int64_t wanted = static_cast<std::int64_t>(parent.difficulty) + step;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(wanted, MIN_DIFFICULTY, MAX_DIFFICULTY));
}

// At the premine the curve term is 0, so the result is the scale itself, rounded to 63887161. At a
// supply of 0 the value turns negative and round_to_u64 makes it 0.
std::uint64_t subsidy_for_supply(std::uint64_t supply) {
  if (supply >= MAX_SUPPLY) return 0;
  // Exactly this order of double operations; consensus code is built
  // without floating-point contraction so every node rounds alike.
  double x = static_cast<double>(supply) + -kPremineDouble;
  x = x * kCurveGrowth;
  x = x / kCurveSpan;
  x = x + 1.0;
  x = x * kCurveScale;
  // Near the cap the curve asks for more than is left, so the remainder wins: 10 units below
  // MAX_SUPPLY, the subsidy is 10.
  return std::min(round_to_u64(x), MAX_SUPPLY - supply);
}

std::uint64_t block_subsidy(const Chain& chain) { return subsidy_for_supply(chain.circulating_supply); }

double block_subsidy_coins(double supply_coins) {
  // Negative or NaN coins become 0 units here, and the curve gives 0 for that.
  const std::uint64_t units = round_to_u64(supply_coins * static_cast<double>(COIN));
  if (units >= MAX_SUPPLY) return 0.0;
  return static_cast<double>(subsidy_for_supply(units)) / static_cast<double>(COIN);
}

std::uint64_t block_fees(const UtxoSet& utxos, std::span<const Transaction> transactions) {
  std::uint64_t total = 0;
  for (const Transaction& tx : transactions) {
    if (is_coinbase_inputs(tx.inputs)) continue;
    std::uint64_t inputs = 0;
    for (const TxInput& in : tx.inputs) {
      const auto found = utxos.entries.find(outpoint_key(in.prev_txid, in.prev_vout));
      if (found != utxos.entries.end()) inputs = saturating_add_u64(inputs, found->second.output.value);
    }
    const std::uint64_t outputs = total_output_value(tx);
    // A transaction whose outputs exceed the inputs found adds 0; the plain difference would wrap
    // to an enormous fee.
    total = saturating_add_u64(total, inputs > outputs ? inputs - outputs : 0);
  }
  return total;
}

Status check_coinbase_payout(std::span<const TxOutput> outputs, std::uint64_t subsidy, std::uint64_t fees) {
  // With a subsidy of 5000 and fees of 1000, the miner may take up to 5700 and the treasury 200;
  // the other 100 may be claimed by no output. These are upper limits, so paying out less passes.
  const std::uint64_t miner_cap = saturating_add_u64(subsidy, percent_of(fees, 70));
  const std::uint64_t treasury_cap = percent_of(fees, 20);
  if (outputs.empty()) return std::unexpected("Coinbase çıktısı eksik");
  if (outputs[0].value > miner_cap) {
    return std::unexpected(
        fmt::format("Coinbase miner ödülü fazla: beklenen max {} sat, gelen {} sat", miner_cap, outputs[0].value));
  }
  std::size_t allowed = 1;
  // True from fees of 5, the least whose 20 percent rounds down to 1 rather than 0. Below that a
  // treasury output is not merely optional: `allowed` stays 1 and a second output is refused.
  if (static_cast<u128>(fees) * 20 >= 100) {
    if (outputs.size() == 1) return std::unexpected("Treasury fee payı eksik");
    if (outputs[1].address != TREASURY_ADDRESS) {
      return std::unexpected(fmt::format("Treasury fee adresi uyuşmuyor: beklenen {}, gelen {}", TREASURY_ADDRESS,
                                         outputs[1].address));
    }
    if (outputs[1].value > treasury_cap) {
      return std::unexpected(
          fmt::format("Treasury fee payı fazla: beklenen max {} sat, gelen {} sat", treasury_cap, outputs[1].value));
    }
    allowed = 2;
  }
  if (outputs.size() > allowed) return std::unexpected("Coinbase fazla çıktı içeriyor");
  return {};
}

Block build_genesis_block() {
  Block block;
  block.transactions.push_back(build_coinbase_tx(GENESIS_PREMINE, TREASURY_ADDRESS, "", 0, 0));
  BlockHeader& h = block.header;
  h.version = GENESIS_VERSION;
  h.prev_hash = std::string(ZERO_HASH_HEX);
  h.merkle_root = compute_merkle_root(block.transactions);
  h.timestamp = GENESIS_TIMESTAMP;
  h.difficulty = GENESIS_DIFFICULTY;
  h.nonce = 0;
  h.height = 0;
  // Mining comes last because the nonce fits only the header it was found for; changing another
  // field afterwards would call for a new search.
  mine_nonce(h);
  return block;
}

Result<std::uint64_t> validate_genesis_block(UtxoSet& utxos, const Block& block) {
  if (auto s = check_block_structure(block); !s) return std::unexpected(s.error());
  const BlockHeader& h = block.header;
  if (h.height != 0) return std::unexpected("Genesis blok height=0 olmalı");
  if (h.prev_hash != ZERO_HASH_HEX) return std::unexpected("Genesis prev_hash sıfır olmalı");
  if (h.difficulty != GENESIS_DIFFICULTY) {
    return std::unexpected(
        fmt::format("Genesis difficulty uyuşmuyor: beklenen={}, gelen={}", GENESIS_DIFFICULTY, h.difficulty));
  }
  if (!meets_pow(h)) return std::unexpected("Genesis PoW geçersiz");
  // This also guarantees the element that the premine check reads next.
  if (block.transactions.size() != 1) return std::unexpected("Genesis yalnızca coinbase işlemi içermeli");
  const std::uint64_t premine = total_output_value(block.transactions[0]);
  if (premine != GENESIS_PREMINE) {
    return std::unexpected(fmt::format("Genesis premine uyumsuz: beklenen={}, gelen={}", GENESIS_PREMINE, premine));
  }
  // The set is first touched here, after the last check that can fail.
  add_tx_outputs_to_utxos(utxos, block.transactions[0], 0, true);
  return GENESIS_PREMINE;
}

std::string format_genesis_block(const Block& block) {
  std::string rule;
  // The character takes several bytes in UTF-8, so it is appended as a string 54 times rather than
  // through a count of single chars.
  for (int i = 0; i < 54; ++i) rule += "═";
  const BlockHeader& h = block.header;
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line(rule);
  line(" QELN Genesis Bloku — Testnet");
  line(rule);
  line(fmt::format(" Yükseklik   : {}", h.height));
  line(fmt::format(" Hash        : {}", block_hash_hex(h)));
  line(fmt::format(" Prev Hash   : {}", h.prev_hash));
  line(fmt::format(" Merkle Root : {}", h.merkle_root));
  line(fmt::format(" Timestamp   : {}", h.timestamp));
  line(fmt::format(" Güçlük      : {}", h.difficulty));
  line(fmt::format(" Nonce       : {}", h.nonce));
  line(fmt::format(" İşlem Sayısı: {}", block.transactions.size()));
  // Amount and address come from the constants, not from `block`, unlike the lines above.
  line(fmt::format(" Coinbase    : {:.2f} QELN → {}", static_cast<double>(GENESIS_PREMINE) / static_cast<double>(COIN),
                   TREASURY_ADDRESS));
  line(fmt::format(" PoW Geçerli : {}", meets_pow(h)));
  line(rule);
  return out;
}

void print_genesis_block(const Block& block) {
  const std::string text = format_genesis_block(block);
  // Written by length in one call, so the text is not read as a format string.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace qeln
