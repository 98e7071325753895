/*
 * Checks the demo's printed texts line by line and the transfer it builds from a one-output chain.
 * The text tests split the output with lines_of and measure widths with characters, since the
 * Turkish letters and box-drawing signs take several bytes for one column.
 */
#include "node/demo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ledger/transaction.h"

namespace qeln {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "▶" is three bytes and
// counts as 1.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A final newline adds no empty last line, while a leading one gives an empty first line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DemoTexts, EmissionTableIsPaddedByCharacters) {
  const std::vector<std::string> lines = lines_of(format_emission_table());
  const std::vector<std::string> expected{
      "",
      "▶  1. Emisyon Motoru (PS-2.2)",
      "   R0 = 0.63887161 QELN/blok",
      "   Lambda = 5",
      "",
      "    Dolaşım (QELN)       Blok Ödülü (QELN)     % Arz",
      "   ────────────────────────────────────────────────────",
      "           1000000              0.63887161     1.00%",
      "          10000000              9.20051544    10.00%",
      "          50000000             47.25226583    50.00%",
      "          90000000             85.30401621    90.00%",
      "          99000000             93.86566004    99.00%",
  };
  EXPECT_EQ(lines, expected);
  // Header and rows: the indent and 15 + 2 + 22 + 2 + 8 columns.
  for (std::size_t i = 5; i < lines.size(); ++i) {
    if (i != 6) EXPECT_EQ(characters(lines[i]), 3u + 49u) << lines[i];
  }
}

TEST(DemoTexts, BannerInnerLinesAreFiftyFourWide) {
  const std::vector<std::string> lines = lines_of(format_demo_banner());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  // 54 inner characters and a border on either side.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(characters(lines[i]), 56u) << lines[i];
  EXPECT_EQ(lines[2], "║         QELN Node — Varnel Protocol                  ║");
}

TEST(DemoTransfer, SpendsOneOutputWithAFixedSignatureAndNoKey) {
  const auto chain_with = [](std::uint64_t value) {
    Chain chain;
    chain.utxos.entries["tx:2"] = Utxo{OutPoint{"tx", 2}, TxOutput{value, "sender"}, 1, true};
    return chain;
  };
  // Amount and fee need 10'001'000: that value leaves no change output, one more returns 1 to the
  // sender, and one less gives no transfer.
  const struct {
    std::uint64_t value;
    std::optional<std::vector<TxOutput>> outputs;
  } cases[] = {
      {10'001'000, std::vector<TxOutput>{{10'000'000, "receiver"}}},
      {10'001'001, std::vector<TxOutput>{{10'000'000, "receiver"}, {1, "sender"}}},
      {10'000'999, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tx = build_demo_transfer(chain_with(c.value), "sender", "receiver", 10'000'000, 1'000);
    ASSERT_EQ(tx.has_value(), c.outputs.has_value()) << c.value;
    if (!tx) continue;
    EXPECT_EQ(tx->outputs, *c.outputs);
    ASSERT_EQ(tx->inputs.size(), 1u);
    EXPECT_EQ(tx->inputs[0], (TxInput{"tx", 2, "demo-signature", ""}));
  }
  EXPECT_FALSE(build_demo_transfer(chain_with(50'000'000), "nobody", "receiver", 1, 1));
  // Amount plus fee would wrap to 999, which the output covers, so the overflow itself has to be
  // refused.
  EXPECT_FALSE(build_demo_transfer(chain_with(50'000'000), "sender", "receiver", UINT64_MAX, 1'000));
}

}  // namespace
}  // namespace qeln
