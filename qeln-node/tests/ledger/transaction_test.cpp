/*
 * Covers the life of a transaction: building a coinbase, forming the signing message and id,
 * signing, and validating against a set of unspent outputs. The fixture fills that set and builds
 * spends from it. Its table runs each spend through validation three ways: plain, with signatures
 * checked beforehand, and with signatures left out. Error texts are compared word for word, and
 * each row shows which check speaks first when several could.
 */
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "ledger/crypto.h"
#include "ledger/hex.h"

namespace qeln {
namespace {

const std::string kAbcAddress = "tqeln1hfupd0u0q8875s2pgr09mt3zywcqxcdrg7py3a";  // address of the text "abc"

TEST(Transaction, CoinbaseMarkerIsExact) {
  const std::string zero(ZERO_HASH_HEX);
  std::string upper = zero;
  // The letter O for the digit 0 keeps the length right, so this row fails on content alone.
  upper[0] = 'O';
  // The marker is a single input with the all-zero id and index 4294967295, the largest 32-bit
  // value. Signature and public key play no part in it.
  const std::vector<std::pair<std::vector<TxInput>, bool>> cases = {
      {{TxInput{zero, 4294967295u, "coinbase:1", ""}}, true},
      {{TxInput{zero, 4294967295u, "", "K"}}, true},
      {{}, false},
      {{TxInput{zero, 4294967294u, "", ""}}, false},
      {{TxInput{zero.substr(1), 4294967295u, "", ""}}, false},
      {{TxInput{upper, 4294967295u, "", ""}}, false},
      {{TxInput{zero, 4294967295u, "", ""}, TxInput{zero, 4294967295u, "", ""}}, false},
  };
  for (const auto& [inputs, expected] : cases) EXPECT_EQ(is_coinbase_inputs(inputs), expected);
}

TEST(Transaction, CoinbaseGoldenIdAndFeeSplits) {
  const Transaction cb = build_coinbase_tx_no_fees(100000000, kAbcAddress, 1);
  // A fixed id: a change to what is hashed, or to its layout, shows up here.
  EXPECT_EQ(compute_txid_hex(cb), "439190916b21742ffe67a542da72c69aea4af3c6d2089ab68a69623888ee67f2");
  ASSERT_EQ(cb.inputs.size(), 1u);
  EXPECT_EQ(cb.inputs[0].signature, "coinbase:1");
  EXPECT_TRUE(is_coinbase_inputs(cb.inputs));
  // Reward and address are equal, so the height has to reach the id; otherwise two such coinbases
  // would share one. It is carried in the signature field, as "coinbase:1" shows.
  EXPECT_NE(compute_txid_hex(build_coinbase_tx_no_fees(100000000, kAbcAddress, 2)), compute_txid_hex(cb));

  struct Split {
    std::uint64_t reward, fees;
    std::vector<TxOutput> outputs;
  };
  // The rows fit 70% of the fees going to "M" on top of the reward and 20% to "T", each rounded
  // down, with the remainder in no output. Fees of 5 give 3 and 1. Fees of 4 give 2 and 0, and a
  // zero share makes no output. In the last row adding 7 would overflow, so the sum stays at
  // UINT64_MAX.
  const std::vector<Split> cases = {
      {50, 0, {{50, "M"}}},
      {50, 4, {{52, "M"}}},
      {50, 5, {{53, "M"}, {1, "T"}}},
      {50, 1000, {{750, "M"}, {200, "T"}}},
      {UINT64_MAX - 1, 10, {{UINT64_MAX, "M"}, {2, "T"}}},
  };
  for (const auto& c : cases) {
    const Transaction tx = build_coinbase_tx(c.reward, "M", "T", 9, c.fees);
    EXPECT_EQ(tx.outputs, c.outputs) << "fees " << c.fees;
    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.locktime, 0u);
  }
}

TEST(Transaction, SigningMessageAndIds) {
  Transaction tx;
  tx.version = 1;
  tx.inputs = {TxInput{"T", 0, "", ""}};
  tx.outputs = {TxOutput{5000, "A"}, TxOutput{300, "B"}};
  // Signatures and public keys are absent from the message, so it can be formed before signing and
  // again, unchanged, when verifying.
  EXPECT_EQ(signing_message(tx), "version=1;inputs=T:0;outputs=A:5000|B:300;locktime=0");
  EXPECT_EQ(signing_message(Transaction{}), "version=0;inputs=;outputs=;locktime=0");

  const KeyPair keys = generate_keypair();
  const std::string before_message = signing_message(tx);
  const Hash32 before_id = compute_txid(tx);
  // The stale "old" values must be replaced by signing, not kept.
  tx.inputs.push_back(TxInput{"U", 7, "old", "old"});
  ASSERT_TRUE(sign_transaction_inputs(tx, keys.private_key.view(), keys.public_key));
  // The message covers the whole transaction, so one signature serves all its inputs.
  EXPECT_EQ(tx.inputs[0].signature, tx.inputs[1].signature);
  EXPECT_EQ(tx.inputs[1].public_key, keys.public_key);
  // Undoing the added input and the signing fields must bring back the first id, which shows that
  // signing touched nothing else.
  tx.inputs.pop_back();
  tx.inputs[0].signature.clear();
  tx.inputs[0].public_key.clear();
  EXPECT_EQ(compute_txid(tx), before_id);
  ASSERT_TRUE(sign_transaction_inputs(tx, keys.private_key.view(), keys.public_key));
  EXPECT_EQ(signing_message(tx), before_message);
  // Unlike the message, the id does cover the signing fields, so it is final once the inputs are
  // signed.
  EXPECT_NE(compute_txid(tx), before_id);

  // A bad private key leaves the transaction untouched.
  const Transaction signed_tx = tx;
  // Three hex digits do not make whole bytes, so decoding fails and neither input field may have
  // been written.
  auto bad = sign_transaction_inputs(tx, "abc", keys.public_key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Private key hex decode hatası: Odd number of digits");
  EXPECT_EQ(tx, signed_tx);
}

// Validation against a small UTXO set: every failure in its place in the order.
class Validation : public ::testing::Test {
 protected:
  // Expected fees, sums and heights in the tests below rest on these entries: the owner holds 1000
  // from a coinbase at height 10 and 500 from an ordinary output. The output of 7 belongs to the
  // address of the text "abc", which is no usable key.
  void SetUp() override {
    keys = generate_keypair();
    owner = address_from_public_key(keys.public_key);
    add("cb", 0, 1000, owner, 10, true);
    add("pay", 0, 500, owner, 10, false);
    add("pay", 1, 7, kAbcAddress, 3, false);
  }
  // The map key and the stored OutPoint come from the same pair, so they agree. Adding a pair
  // again replaces the entry.
  void add(const std::string& txid, std::uint32_t vout, std::uint64_t value, const std::string& address,
           std::uint64_t height, bool coinbase) {
    utxos.entries[outpoint_key(txid, vout)] = Utxo{OutPoint{txid, vout}, TxOutput{value, address}, height, coinbase};
  }
  Transaction spend(std::vector<std::pair<std::string, std::uint32_t>> outpoints, std::uint64_t value) const {
    Transaction tx;
    tx.version = 1;
    for (auto& [txid, vout] : outpoints) tx.inputs.push_back(TxInput{txid, vout, "", ""});
    tx.outputs = {TxOutput{value, "dest"}};
    return tx;
  }
  Transaction signed_spend(std::vector<std::pair<std::string, std::uint32_t>> outpoints, std::uint64_t value) const {
    Transaction tx = spend(std::move(outpoints), value);
    // EXPECT and not ASSERT, since a fatal assertion returns void and cannot be used in a function
    // that returns a Transaction.
    EXPECT_TRUE(sign_transaction_inputs(tx, keys.private_key.view(), keys.public_key));
    return tx;
  }

  KeyPair keys;
  std::string owner;
  UtxoSet utxos;
};

TEST_F(Validation, OrderedOutcomes) {
  // In order: maturity is enforced, the spend happens at height 12, a coinbase needs 2 blocks, and
  // missing keys are not accepted. The coinbase of height 10 is thus spendable from 10 + 2 = 12,
  // and refused at 11.
  const TxValidationContext at12{true, 12, 2, false};
  // The same key bytes in other letters. An address is derived from the key's text, so this
  // spelling gives a different one.
  std::string upper_key = keys.public_key;
  std::transform(upper_key.begin(), upper_key.end(), upper_key.begin(), [](unsigned char c) { return std::toupper(c); });

  struct Case {
    std::string name;
    std::function<Transaction()> build;
    TxValidationContext ctx;
    std::string expected;  // "fee N" or the error text
  };
  // A coinbase shape returns fee 0 before any lookup or sum, even with an output of UINT64_MAX. In
  // the other rows the fee is inputs minus outputs, such as 1000 - 1 = 999.
  const std::vector<Case> cases = {
      {"no inputs", [&] { return spend({}, 1); }, at12, "Transaction input içermiyor"},
      {"coinbase shape", [&] { return build_coinbase_tx_no_fees(UINT64_MAX, "x", 5); }, at12, "fee 0"},
      {"duplicate", [&] { return signed_spend({{"pay", 0}, {"pay", 0}}, 1); }, at12,
       "Transaction içinde duplicate input tespit edildi: pay:0"},
      // Inputs are checked one by one: the first copy of an unknown outpoint
      // fails its lookup before the second copy is seen.
      {"unknown duplicate", [&] { return signed_spend({{"nope", 3}, {"nope", 3}}, 1); }, at12,
       "UTXO bulunamadı: nope:3"},
      {"missing utxo", [&] { return signed_spend({{"pay", 0}, {"nope", 3}}, 1); }, at12, "UTXO bulunamadı: nope:3"},
      {"coinbase too young", [&] { return signed_spend({{"cb", 0}}, 1); }, TxValidationContext{true, 11, 2, false},
       "Coinbase maturity sağlanmadı: utxo_height=10 spend_height=11 required_min_height=12"},
      {"coinbase mature", [&] { return signed_spend({{"cb", 0}}, 1000); }, at12, "fee 0"},
      {"maturity off", [&] { return signed_spend({{"cb", 0}}, 1); }, TxValidationContext{true, 11, 0, false}, "fee 999"},
      {"maturity not enforced", [&] { return signed_spend({{"cb", 0}}, 1); }, TxValidationContext{false, 0, 2, false},
       "fee 999"},
      {"non-coinbase spendable at once", [&] { return signed_spend({{"pay", 0}}, 400); },
       TxValidationContext{true, 10, 2, false}, "fee 100"},
      {"missing key", [&] { return spend({{"pay", 0}}, 1); }, at12, "Transaction input public_key eksik"},
      {"missing key allowed", [&] {
         // With the last flag set, neither the absent key nor the meaningless signature stops the
         // spend, and the sums still apply: 500 - 1 = 499.
         Transaction tx = spend({{"pay", 0}}, 1);
         tx.inputs[0].signature = "not checked";
         return tx;
       }, TxValidationContext{true, 12, 2, true}, "fee 499"},
      {"missing signature", [&] {
         Transaction tx = spend({{"pay", 0}}, 1);
         tx.inputs[0].public_key = keys.public_key;
         return tx;
       }, at12, "Transaction input signature eksik"},
      {"upper-case key fails ownership", [&] {
         Transaction tx = signed_spend({{"pay", 0}}, 1);
         // The signature itself was made properly; the ownership error shows that addresses are
         // compared before signatures are verified.
         tx.inputs[0].public_key = upper_key;
         return tx;
       }, at12, "Input ownership uyuşmuyor: utxo_address=" + owner + " derived_address=" + address_from_public_key(upper_key)},
      {"not a key but matching address", [&] {
         // The output's address is that of "abc", so ownership passes and the failure comes from
         // parsing the key. The signature "00" is there to get past the check for a missing one.
         Transaction tx = spend({{"pay", 1}}, 1);
         tx.inputs[0].public_key = "abc";
         tx.inputs[0].signature = "00";
         return tx;
       }, at12, "Transaction signature doğrulama hatası: Public key parse hatası: malformed public key"},
      {"output changed after signing", [&] {
         Transaction tx = signed_spend({{"pay", 0}}, 1);
         // The signed message said dest:1 and now reads dest:2. The sums would still allow it, so
         // the signature alone fails.
         tx.outputs[0].value = 2;
         return tx;
       }, at12, "Transaction signature geçersiz"},
      {"outputs exceed inputs", [&] { return signed_spend({{"pay", 0}}, 501); }, at12,
       "Input toplamı output toplamından küçük: 500 < 501"},
      {"output sum saturates", [&] {
         // UINT64_MAX + 5 would wrap to 4 and pass with a fee of 1496. The total must stay at the
         // maximum for the inputs of 1500 to be refused.
         Transaction tx = spend({{"pay", 0}, {"cb", 0}}, UINT64_MAX);
         tx.outputs.push_back(TxOutput{5, "dest"});
         EXPECT_TRUE(sign_transaction_inputs(tx, keys.private_key.view(), keys.public_key));
         return tx;
       }, at12, "Input toplamı output toplamından küçük: 1500 < 18446744073709551615"},
      {"two inputs exact", [&] { return signed_spend({{"pay", 0}, {"cb", 0}}, 1500); }, at12, "fee 0"},
  };
  const auto text = [](const Result<std::uint64_t>& fee) { return fee ? "fee " + std::to_string(*fee) : fee.error(); };
  for (const auto& c : cases) {
    const Transaction tx = c.build();
    EXPECT_EQ(text(validate_tx_against_utxos(tx, utxos, c.ctx)), c.expected) << c.name;
    // The same with each pair's signature verified once ahead of it.
    const TxChecks once = check_signatures_once(tx);
    // Results computed in advance may save work but must not change the outcome or which error is
    // reported.
    EXPECT_EQ(text(validate_tx_against_utxos(tx, utxos, c.ctx, &once)), c.expected) << c.name;
    // Without the verification: what only a signature fails passes.
    const bool signature_failure = c.expected.starts_with("Transaction signature");
    const std::string before = text(validate_tx_before_signatures(tx, utxos, c.ctx));
    // This prefix matches both a key that does not parse and a wrong signature. A missing
    // signature reads "Transaction input signature" and so falls to the other branch: it is
    // noticed without verifying.
    if (signature_failure) {
      EXPECT_TRUE(before.starts_with("fee ")) << c.name << ": " << before;
    } else {
      EXPECT_EQ(before, c.expected) << c.name;
    }
  }
}

// A wallet signs once with its one key, however many inputs: one
// verification. Another key's inputs add theirs; after the first pair that
// fails, no other pair is verified (marked false, never read: validation
// ends at that failure).
TEST_F(Validation, EachKeyAndSignatureIsVerifiedOnce) {
  const TxValidationContext at12{true, 12, 2, false};
  const KeyPair other = generate_keypair();
  const std::string other_owner = address_from_public_key(other.public_key);
  add("more", 0, 300, other_owner, 10, false);
  add("more", 1, 300, other_owner, 10, false);
  add("pay", 2, 200, owner, 10, false);

  const Transaction one_key = signed_spend({{"pay", 0}, {"pay", 2}, {"cb", 0}}, 1000);
  EXPECT_EQ(distinct_signatures(one_key), 1u);
  EXPECT_EQ(check_signatures_once(one_key).verified, 1u);
  EXPECT_EQ(distinct_signatures(build_coinbase_tx_no_fees(1, "x", 5)), 0u);

  // Owner's inputs first, then the other key's: two pairs.
  Transaction two_keys = spend({{"pay", 0}, {"more", 0}, {"pay", 2}, {"more", 1}}, 1000);
  // One message serves both signers, and filling in keys and signatures below does not alter it.
  const std::string message = signing_message(two_keys);
  const std::string mine = *sign_message(keys.private_key.view(), message);
  const std::string theirs = *sign_message(other.private_key.view(), message);
  for (std::size_t i = 0; i < two_keys.inputs.size(); ++i) {
    // Even inputs spend the owner's outputs and odd ones the other key's, so each key must sit
    // beside its own outpoint to pass ownership.
    const bool own = i % 2 == 0;
    two_keys.inputs[i].public_key = own ? keys.public_key : other.public_key;
    two_keys.inputs[i].signature = own ? mine : theirs;
  }
  EXPECT_EQ(distinct_signatures(two_keys), 2u);
  const TxChecks both = check_signatures_once(two_keys);
  // Two verifications answer for four inputs: each input receives the result of its key and
  // signature pair.
  for (std::size_t i = 0; i < both.inputs.size(); ++i) {
    ASSERT_TRUE(both.inputs[i].signature) << i;
    EXPECT_TRUE(*both.inputs[i].signature) << i;
  }
  EXPECT_EQ(both.verified, 2u);
  EXPECT_EQ(validate_tx_against_utxos(two_keys, utxos, at12, &both), validate_tx_against_utxos(two_keys, utxos, at12));

  // The owner's signature made by the other key: the first pair fails, the
  // second (valid) is not verified.
  Transaction forged = two_keys;
  // The signature is valid for this message, but not under the owner's key. All four inputs now
  // share it, yet two pairs remain because the key is part of a pair.
  forged.inputs[0].signature = forged.inputs[2].signature = theirs;
  EXPECT_EQ(distinct_signatures(forged), 2u);
  const TxChecks stopped = check_signatures_once(forged);
  ASSERT_TRUE(stopped.inputs[1].signature);
  EXPECT_FALSE(*stopped.inputs[1].signature) << "verified after the failure";
  EXPECT_EQ(stopped.verified, 1u) << "the checks made, what the sender's budget pays";
  auto refused = validate_tx_against_utxos(forged, utxos, at12, &stopped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Transaction signature geçersiz");
  EXPECT_EQ(refused, validate_tx_against_utxos(forged, utxos, at12));
}

TEST_F(Validation, SumsAndPolicy) {
  // 1000 + 500: the coinbase counts whatever its age, as no height is passed.
  EXPECT_EQ(address_balance(utxos, owner), 1500u);
  EXPECT_EQ(address_balance(utxos, kAbcAddress), 7u);
  EXPECT_EQ(address_balance(utxos, "nobody"), 0u);
  Transaction tx = spend({}, UINT64_MAX);
  tx.outputs.push_back(TxOutput{1, "b"});
  // Wrapping around would give 0 here.
  EXPECT_EQ(total_output_value(tx), UINT64_MAX);

  EXPECT_TRUE(check_output_address_policy(tx));
  // Both characters are separators in the signing message. One output of 300 to "A:5000|B" would
  // read A:5000|B:300, the same as two outputs to A and B, so one signature would fit both.
  for (const std::string bad : {"a:1", "a|b", ":"}) {
    tx.outputs[1].address = bad;
    auto status = check_output_address_policy(tx);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error(), "output 1 address contains reserved character ':' or '|'");
  }
}

}  // namespace
}  // namespace qeln
