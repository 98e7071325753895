/*
 * Builds the texts and the sample transfer of a console demonstration. The functions share no
 * mutable state and can be called in any order: the transfer is derived from the chain passed in,
 * and the two formatters return finished strings for the caller to print.
 */
#include "node/demo.h"

#include <fmt/core.h>

#include "ledger/consensus.h"
#include "ledger/utxo.h"

namespace qeln {
namespace {

// R0 and Lambda are only printed in the heading; the table's rewards come from
// block_subsidy_coins, so editing these two does not change them.
constexpr double kDemoR0 = 0.6388716093265971;
constexpr int kDemoLambda = 5;
constexpr std::uint64_t kDemoSupplies[] = {1'000'000, 10'000'000, 50'000'000, 90'000'000, 99'000'000};
constexpr double kMaxSupplyCoins = 100'000'000.0;

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace

std::optional<Transaction> build_demo_transfer(const Chain& chain, std::string_view sender,
                                               std::string_view receiver, std::uint64_t amount, std::uint64_t fee) {
  const std::optional<Utxo> utxo = find_utxo_by_address(chain.utxos, sender);
  if (!utxo) return std::nullopt;
  // The first test keeps amount + fee from wrapping, so it must precede the sum.
  if (amount > UINT64_MAX - fee || utxo->output.value < amount + fee) return std::nullopt;
  const std::uint64_t total = amount + fee;
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{utxo->outpoint.txid, utxo->outpoint.vout, "demo-signature", ""});
  tx.outputs.push_back(TxOutput{amount, std::string(receiver)});
  // The fee is the value left unassigned. With amount 10,000,000 and fee 1,000, an output of
  // 15,000,000 returns 4,999,000; one of 10,001,000 returns nothing.
  if (utxo->output.value != total) tx.outputs.push_back(TxOutput{utxo->output.value - total, std::string(sender)});
  tx.locktime = 0;
  return tx;
}

std::string format_demo_banner() {
  const std::string rule = repeat("═", 54);
  std::string out = "\n";
  out += "╔" + rule + "╗\n";
  // 9 + 27 + 18 characters fill the 54-wide box.
  out += "║" + std::string(9, ' ') + "QELN Node — Varnel Protocol" + std::string(18, ' ') + "║\n";
  out += "║         Protocol Specification v1.0                  ║\n";
  out += "╚" + rule + "╝\n";
  return out;
}

std::string format_emission_table() {
  std::string out = "\n";
  out += "▶  1. Emisyon Motoru (PS-2.2)\n";
  out += fmt::format("   R0 = {:.8f} QELN/blok\n", kDemoR0);
  out += fmt::format("   Lambda = {}\n", kDemoLambda);
  out += "\n";
  // fmt pads UTF-8 text by code points, so the Turkish letters line up.
  out += fmt::format("   {:>15}  {:>22}  {:>8}\n", "Dolaşım (QELN)", "Blok Ödülü (QELN)", "% Arz");
  out += fmt::format("   {}\n", repeat("─", 52));
  for (const std::uint64_t supply : kDemoSupplies) {
    const double coins = static_cast<double>(supply);
    out += fmt::format("   {:>15}  {:>22.8f}  {:>7.2f}%\n", supply, block_subsidy_coins(coins),
                       coins / kMaxSupplyCoins * 100.0);
  }
  return out;
}

}  // namespace qeln
