/*
 * Pins the JSON text of ledger records to exact bytes and the reader's errors to exact messages
 * and columns. Small builders make a transaction and a one-block chain. The writing tests
 * serialize these and compare the text with literals, and the round-trip test parses it back and
 * compares records. The error tests feed broken text to the parsers and compare the message. Input
 * in an unusual but accepted form is parsed, written again and held against the canonical text, so
 * reader and writer check each other.
 */
#include "ledger/ledger_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeln {
namespace {

// Only the key varies between callers, because an empty one changes the written form. Every other
// value is fixed, and the byte counts and literals below depend on them.
Transaction example_tx(std::string public_key = "K") {
  Transaction tx;
  tx.version = 1;
  tx.inputs = {TxInput{"T", 0, "S", std::move(public_key)}};
  tx.outputs = {TxOutput{5000, "A"}, TxOutput{300, "B"}};
  tx.locktime = 0;
  return tx;
}

std::string compact(const Transaction& tx) {
  std::string out;
  // The serializer writes into a string the caller owns, so each call starts from an empty one and
  // the result holds this record alone.
  serialize_transaction_compact(tx, out);
  return out;
}

std::string pretty(const Transaction& tx) {
  std::string out;
  // The writer holds the indentation style and writes to `out`, which is declared first so that it
  // outlives the writer.
  json::Writer w(out, json::Style::pretty);
  serialize_transaction_pretty(tx, w);
  return out;
}

// Takes the result of any of the three parsers. A parse that succeeds where it should fail yields
// "<ok>", which matches no expected message, so the comparison fails and prints the input.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

// Built to strain the format rather than to be a valid chain: the ids in the UTXO set belong to no
// transaction in the block. A change here must keep the awkward values noted below, or the round
// trip proves less.
Chain small_chain() {
  Chain chain;
  Block genesis;
  // The quote inside the third value must be escaped when written and unescaped when read, or the
  // round trip breaks.
  genesis.header = BlockHeader{1, std::string(ZERO_HASH_HEX), "m\"r", 1700000000, 4, 17, 0};
  Transaction coinbase;
  coinbase.version = 1;
  // The output number is the largest a u32 can hold, and the empty key is left out of the text, so
  // reading must restore it as empty.
  coinbase.inputs = {TxInput{std::string(ZERO_HASH_HEX), 4294967295u, "coinbase:0", ""}};
  coinbase.outputs = {TxOutput{5000000000ULL, "tqeln1miner"}};
  genesis.transactions = {coinbase, example_tx()};
  chain.blocks = {genesis};
  chain.circulating_supply = 5000000000ULL;
  chain.utxos.entries["abc:0"] = Utxo{OutPoint{"abc", 0}, TxOutput{5000000000ULL, "tqeln1miner"}, 0, true};
  // A non-ASCII address, so the round trip also covers text beyond plain letters.
  chain.utxos.entries["abc:1"] = Utxo{OutPoint{"abc", 1}, TxOutput{1, "ü"}, 0, false};
  // 2^100 does not fit in 64 bits, so a writer or reader that narrows the work loses it.
  chain.cumulative_work = static_cast<u128>(1) << 100;
  return chain;
}

TEST(LedgerJson, TransactionCompactFormIsByteExact) {
  const std::string full = compact(example_tx());
  EXPECT_EQ(full,
            R"({"version":1,"inputs":[{"prev_txid":"T","prev_vout":0,"signature":"S","public_key":"K"}],)"
            R"("outputs":[{"value":5000,"address":"A"},{"value":300,"address":"B"}],"locktime":0})");
  // The size guards the literal itself. Dropping the key removes `,"public_key":"K"`, which is 17
  // bytes, hence 171 - 17 = 154 below.
  EXPECT_EQ(full.size(), 171u);

  const std::string no_key = compact(example_tx(""));
  EXPECT_EQ(no_key.size(), 154u);
  // The brace must follow the signature directly, which shows that the key's name is gone too and
  // not just its value.
  EXPECT_NE(no_key.find(R"("signature":"S"}])"), std::string::npos);
  // A key of blanks is not empty and is written.
  EXPECT_NE(compact(example_tx(" ")).find(R"("public_key":" ")"), std::string::npos);

  Transaction empty;
  empty.version = 1;
  EXPECT_EQ(compact(empty), R"({"version":1,"inputs":[],"outputs":[],"locktime":0})");
  EXPECT_EQ(compact(empty).size(), 51u);
  // Empty arrays stay on one line as `[]` even in the pretty style, while filled ones put each
  // element on its own lines.
  EXPECT_EQ(pretty(empty), "{\n  \"version\": 1,\n  \"inputs\": [],\n  \"outputs\": [],\n  \"locktime\": 0\n}");
}

TEST(LedgerJson, PrettyFormsOfTransactionAndUtxo) {
  EXPECT_EQ(pretty(example_tx("")),
            "{\n"
            "  \"version\": 1,\n"
            "  \"inputs\": [\n"
            "    {\n"
            "      \"prev_txid\": \"T\",\n"
            "      \"prev_vout\": 0,\n"
            "      \"signature\": \"S\"\n"
            "    }\n"
            "  ],\n"
            "  \"outputs\": [\n"
            "    {\n"
            "      \"value\": 5000,\n"
            "      \"address\": \"A\"\n"
            "    },\n"
            "    {\n"
            "      \"value\": 300,\n"
            "      \"address\": \"B\"\n"
            "    }\n"
            "  ],\n"
            "  \"locktime\": 0\n"
            "}");

  std::string utxo;
  json::Writer w(utxo, json::Style::pretty);
  serialize_utxo_pretty(Utxo{OutPoint{"T", 0}, TxOutput{5000, "A"}, 7, false}, w);
  EXPECT_EQ(utxo,
            "{\n"
            "  \"outpoint\": {\n"
            "    \"txid\": \"T\",\n"
            "    \"vout\": 0\n"
            "  },\n"
            "  \"output\": {\n"
            "    \"value\": 5000,\n"
            "    \"address\": \"A\"\n"
            "  },\n"
            "  \"block_height\": 7,\n"
            "  \"coinbase\": false\n"
            "}");

  std::string set;
  json::Writer ws(set, json::Style::pretty);
  // An empty map likewise closes on its own line as `{}`, inside an object that is still broken
  // over lines.
  serialize_utxo_set_pretty(UtxoSet{}, ws);
  EXPECT_EQ(set, "{\n  \"entries\": {}\n}");
}

TEST(LedgerJson, ChainPrettyTextRoundTrips) {
  const Chain chain = small_chain();
  std::string text;
  serialize_chain_pretty(chain, text);
  // The leading line break and the closing brace in the searched text show that the work is the
  // last member, indented by two, and a bare number without quotes.
  EXPECT_NE(text.find("\n  \"cumulative_work\": 1267650600228229401496703205376\n}"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The text ends at the closing brace. A file's final line break, if one is wanted, is not the
  // serializer's to add.
  EXPECT_NE(text.back(), '\n');
  auto back = parse_chain_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, chain);

  std::string block_text;
  serialize_block_compact(chain.blocks[0], block_text);
  // No string in the fixture's block holds a blank or a line break, so one found here could only
  // come from formatting.
  EXPECT_EQ(block_text.find_first_of(" \n"), std::string::npos);
  auto block = parse_block_json(block_text);
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(*block, chain.blocks[0]);
}

TEST(LedgerJson, CumulativeWorkIsExactOver128Bits) {
  // The prefix is 77 characters long, so each value starts at column 78. The value one past the
  // maximum has 39 digits and is refused at its last, 77 + 39 = 116; `1.5` and `01` are refused at
  // their second character, column 79.
  const std::string prefix = R"({"blocks":[],"circulating_supply":0,"utxos":{"entries":{}},"cumulative_work":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1267650600228229401496703205376", "1267650600228229401496703205376"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", "number out of range at line 1 column 116"},
      {"-1", "number out of range at line 1 column 78"},
      {"1.5", "expected `,` or `}` at line 1 column 79"},
      {"01", "invalid number at line 1 column 79"},
      {"null", "invalid type: null, expected u128 at line 1 column 81"},
  };
  for (const auto& [value, expected] : cases) {
    // One string stands for either outcome, the number read or the error, so accepted and refused
    // values share a table.
    auto chain = parse_chain_json(prefix + value + "}");
    EXPECT_EQ(chain ? u128_to_string(chain->cumulative_work) : chain.error(), expected) << value;
  }
  Chain c;
  // The largest value has to survive writing as well, in full digits.
  c.cumulative_work = U128_MAX;
  std::string text;
  serialize_chain_pretty(c, text);
  EXPECT_NE(text.find("340282366920938463463374607431768211455"), std::string::npos);
}

// The reader's messages on ledger records, each with its position.
TEST(LedgerJson, ReaderMessages) {
  // Ends right after the colon, so with the 23 characters of `tx_head` the value under test starts
  // at column 53. `4294967296` therefore ends at column 62 and `-1` at 54.
  const std::string in = R"({"prev_txid":"T","prev_vout":)";
  const std::string tx_head = R"({"version":1,"inputs":[)";
  const std::string tx_tail = R"(],"outputs":[],"locktime":0})";
  struct Case {
    std::string text;
    std::string message;
  };
  // The column depends on the kind of error. A scalar of the wrong type or range is reported at
  // its last character, a missing field or short array at the closing bracket, a repeated field at
  // the colon after its name, and a wrong container at the character before it opens:
  // `"inputs":{}` gives 22, though the brace is at 23.
  const std::vector<Case> tx_cases = {
      {tx_head + in + R"(4294967296,"signature":"S"})" + tx_tail,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {tx_head + in + R"(-1,"signature":"S"})" + tx_tail,
       "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {tx_head + in + R"(1.0,"signature":"S"})" + tx_tail,
       "invalid type: floating point `1.0`, expected u32 at line 1 column 55"},
      {tx_head + in + R"(0,"signature":"S","public_key":null})" + tx_tail,
       "invalid type: null, expected a string at line 1 column 87"},
      {tx_head + in + R"(0,"signature":"S","prev_vout":1})" + tx_tail,
       "duplicate field `prev_vout` at line 1 column 82"},
      {tx_head + in + R"(0})" + tx_tail, "missing field `signature` at line 1 column 54"},
      {tx_head + R"(["T",0])" + tx_tail, "invalid length 2, expected struct TxInput with 4 elements at line 1 column 30"},
      {tx_head + R"(["T",0,"S","K","X"])" + tx_tail, "trailing characters at line 1 column 39"},
      {tx_head + R"(null)" + tx_tail, "invalid type: null, expected struct TxInput at line 1 column 27"},
      {R"({"version":1,"inputs":{},"outputs":[],"locktime":0})",
       "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"version":1,"inputs":[],"outputs":[{"value":1,"address":2}],"locktime":0})",
       "invalid type: integer `2`, expected a string at line 1 column 58"},
      {R"({"version":1,"inputs":[],"outputs":[{"value":1,"value":2}],"locktime":0})",
       "duplicate field `value` at line 1 column 55"},
      {R"([1,[],[]])", "invalid length 3, expected struct Transaction with 4 elements at line 1 column 9"},
      {R"({"version":1,"inputs":[],"outputs":[],"locktime":0} x)", "trailing characters at line 1 column 53"},
      {R"({"version":1,"inputs":[],"outputs":[],"locktime":0)", "EOF while parsing an object at line 1 column 50"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : tx_cases) EXPECT_EQ(error_of(parse_transaction_json(c.text)), c.message) << c.text;

  // The innermost record fails first: the last case lacks `transactions` as well, yet the message
  // names the header's missing field at the header's own brace, column 23.
  const std::vector<Case> block_cases = {
      {"null", "invalid type: null, expected struct Block at line 1 column 4"},
      {R"({"header":[1,"p","m",0,0,0],"transactions":[]})",
       "invalid length 6, expected struct BlockHeader with 7 elements at line 1 column 27"},
      {R"({"header":{"version":1}})", "missing field `prev_hash` at line 1 column 23"},
  };
  for (const auto& c : block_cases) EXPECT_EQ(error_of(parse_block_json(c.text)), c.message) << c.text;

  // With several fields missing, the message names the first in the record's order. The third case
  // lacks both `blocks` and `utxos`, and `blocks` is reported.
  const std::vector<Case> chain_cases = {
      {R"({"circulating_supply":0,"utxos":{"entries":{}}})", "missing field `blocks` at line 1 column 47"},
      {R"({"blocks":[],"circulating_supply":0})", "missing field `utxos` at line 1 column 36"},
      {R"({"circulating_supply":0})", "missing field `blocks` at line 1 column 24"},
      {R"({"blocks":[],"circulating_supply":0,"utxos":{"entries":[]}})",
       "invalid type: sequence, expected a map at line 1 column 55"},
      {R"({"blocks":[],"circulating_supply":0,"utxos":[]})",
       "invalid length 0, expected struct UtxoSet with 1 element at line 1 column 46"},
      {R"({"blocks":[],"circulating_supply":0,"utxos":{"entries":{"k":{"outpoint":{"txid":"t"}}}}})",
       "missing field `vout` at line 1 column 84"},
  };
  for (const auto& c : chain_cases) EXPECT_EQ(error_of(parse_chain_json(c.text)), c.message) << c.text;
}

TEST(LedgerJson, LenientInputReadsToTheCanonicalRecord) {
  const std::string canonical = compact(example_tx());
  const std::vector<std::string> variants = {
      // reverse member order, blanks, unknown members with nested values
      R"( { "locktime":0, "outputs":[{"address":"A","value":5000},{"address":"B","value":300,"memo":{"x":[1,{}]}}],)"
      R"( "inputs":[{"public_key":"K","signature":"S","prev_vout":0,"prev_txid":"T"}], "version":1 } )",
      // array forms, nested independently of the parent
      R"([1,[["T",0,"S","K"]],[[5000,"A"],{"value":300,"address":"B"}],0])",
      // escapes the writer would not use
      R"({"version":1,"inputs":[{"prev_txid":"\u0054","prev_vout":0,"signature":"S","public_key":"K"}],)"
      R"("outputs":[{"value":5000,"address":"A"},{"value":300,"address":"\u0042"}],"locktime":0})",
  };
  for (const auto& text : variants) {
    auto tx = parse_transaction_json(text);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    // Comparing the rewritten text shows that nothing of the input's order, blanks, escapes or
    // unknown members is carried into the record's output.
    EXPECT_EQ(compact(*tx), canonical) << text;
  }

  // An empty or missing public_key, and a three-element input array, all read
  // as an empty key and write without it.
  const std::string no_key = compact(example_tx(""));
  // The key is the last element of the array form, so it alone may be left off. Two elements are
  // still refused, with a message that asks for 4.
  for (const std::string input : {R"({"prev_txid":"T","prev_vout":0,"signature":"S","public_key":""})",
                                  R"({"prev_txid":"T","prev_vout":0,"signature":"S"})", R"(["T",0,"S"])"}) {
    auto tx = parse_transaction_json(R"({"version":1,"inputs":[)" + input +
                                     R"(],"outputs":[{"value":5000,"address":"A"},{"value":300,"address":"B"}],"locktime":0})");
    ASSERT_TRUE(tx.has_value()) << tx.error();
    EXPECT_EQ(tx->inputs[0].public_key, "");
    EXPECT_EQ(compact(*tx), no_key);
  }

  // A chain without cumulative_work reads with 0; prev_vout takes the full u32 range.
  auto chain = parse_chain_json(R"({"blocks":[],"circulating_supply":7,"utxos":{"entries":{"a:1":)"
                                R"({"outpoint":{"txid":"a","vout":4294967295},"output":[1,"x"],"block_height":2,"coinbase":true}}}})");
  ASSERT_TRUE(chain.has_value()) << chain.error();
  EXPECT_EQ(chain->cumulative_work, 0u);
  // The map key says output 1 while the record says 4294967295. The parser keeps both as written
  // and does not hold one against the other.
  EXPECT_EQ(chain->utxos.entries.at("a:1").outpoint.vout, 4294967295u);
  // The array form of a chain may also stop before its last element, the cumulative work, as the
  // input array may stop before its key.
  auto three = parse_chain_json(R"([[],7,{"entries":{}}])");
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->circulating_supply, 7u);
}

}  // namespace
}  // namespace qeln
