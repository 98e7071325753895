/*
 * Computes transaction ids and signing texts, builds coinbase transactions, and validates inputs
 * against a UTXO set. Work that needs only the transaction (id, derived addresses, signature
 * results) can be done ahead by check_transaction_alone, check_signatures_once or
 * checks_verified_before and handed to validate_tx_against_utxos as TxChecks; without it,
 * validation derives and verifies for itself. Both validators share validate_inputs, which goes
 * through the inputs in order, stops at the first failure and returns the fee. Coinbase and
 * input-less transactions leave early in all of these, so their TxChecks hold an id and no input
 * results.
 */
#include "ledger/transaction.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/u128.h"

namespace qeln {
namespace {

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // An unsigned sum that wrapped is smaller than either operand: UINT64_MAX + 1 gives 0, and the
  // result is held at UINT64_MAX. A wrapped total would pass for a small amount.
  return sum < a ? UINT64_MAX : sum;
}

void append_decimal(std::string& out, std::uint64_t v) {
  // A u64 has at most 20 digits, so to_chars cannot run out of room; it writes no terminator,
  // hence the append up to res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

bool is_coinbase_inputs(std::span<const TxInput> inputs) {
  return inputs.size() == 1 && inputs[0].prev_vout == COINBASE_PREV_VOUT && inputs[0].prev_txid == ZERO_HASH_HEX;
}

Hash32 compute_txid(const Transaction& tx) {
  // One buffer a thread: a replay computes an id for every transaction, and
  // a buffer grown anew for each large one is memory taken from the system
  // and given back each time.
  constexpr std::size_t kKeptCapacity = 256 * 1024;
  thread_local std::string text;
  // clear() keeps the capacity, which is what makes the buffer reusable.
  text.clear();
  serialize_transaction_compact(tx, text);
  const Hash32 id = sha256d(text);
  // Swapping with a temporary gives the memory back, which clear() would not do; one huge
  // transaction therefore does not pin its buffer to the thread.
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
  return id;
}

std::string compute_txid_hex(const Transaction& tx) { return to_hex(compute_txid(tx)); }

// The key format of UtxoSet::entries as validate_inputs looks it up: txid "ab" and vout 3 give
// "ab:3".
std::string outpoint_key(std::string_view txid, std::uint32_t vout) {
  std::string key;
  // One for the colon and ten for the longest u32, 4294967295.
  key.reserve(txid.size() + 11);
  key.append(txid);
  key.push_back(':');
  append_decimal(key, vout);
  return key;
}

std::vector<std::string> input_outpoint_keys(std::span<const TxInput> inputs) {
  std::vector<std::string> keys;
  keys.reserve(inputs.size());
  for (const TxInput& in : inputs) keys.push_back(outpoint_key(in.prev_txid, in.prev_vout));
  return keys;
}

std::vector<std::string> output_sighash_parts(std::span<const TxOutput> outputs) {
  std::vector<std::string> parts;
  parts.reserve(outputs.size());
  for (const TxOutput& out : outputs) {
    std::string part = out.address;
    part.push_back(':');
    append_decimal(part, out.value);
    parts.push_back(std::move(part));
  }
  return parts;
}

// A transaction with inputs ab:0 and cd:1 and 50 paid to X gives
// "version=1;inputs=ab:0|cd:1;outputs=X:50;locktime=0". Signatures and public keys are left out,
// so the text is the same before and after signing. Any change to this format makes existing
// signatures fail.
std::string signing_message(const Transaction& tx) {
  return fmt::format("version={};inputs={};outputs={};locktime={}", tx.version,
                     fmt::join(input_outpoint_keys(tx.inputs), "|"), fmt::join(output_sighash_parts(tx.outputs), "|"),
                     tx.locktime);
}

Status sign_transaction_inputs(Transaction& tx, std::string_view private_key_hex, std::string_view public_key_hex) {
  // One signature covers the whole message, so it is made once and shared by the inputs. On an
  // error the transaction is still untouched.
  auto signature = sign_message(private_key_hex, signing_message(tx));
  if (!signature) return std::unexpected(signature.error());
  for (TxInput& in : tx.inputs) {
    in.signature = *signature;
    in.public_key = std::string(public_key_hex);
  }
  return {};
}

Transaction build_coinbase_tx(std::uint64_t reward, std::string_view miner_address,
                              std::string_view treasury_address, std::uint64_t height, std::uint64_t fees) {
  Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  // The zero hash with COINBASE_PREV_VOUT, as the single input, is what is_coinbase_inputs
  // recognises.
  tx.inputs.push_back(TxInput{std::string(ZERO_HASH_HEX), COINBASE_PREV_VOUT, fmt::format("coinbase:{}", height), ""});
  // Products in 128 bits, as the payout rule takes them: a 64-bit product
  // wraps for large fee figures and the builder would then disagree with the
  // rule. A share of at most 100% of a u64 fits a u64.
  const u128 wide_fees = fees;
  // Divisions round down: with fees of 99 the miner gets 69 and the treasury 19, and the other 11
  // are not paid out by this transaction.
  const auto miner_share = static_cast<std::uint64_t>(wide_fees * 70 / 100);
  tx.outputs.push_back(TxOutput{saturating_add_u64(reward, miner_share), std::string(miner_address)});
  // True from fees of 5 upwards, where the treasury's share is at least 1; smaller fees would give
  // an output of value 0, so none is added.
  if (wide_fees * 20 >= 100) {
    tx.outputs.push_back(TxOutput{static_cast<std::uint64_t>(wide_fees * 20 / 100), std::string(treasury_address)});
  }
  return tx;
}

Transaction build_coinbase_tx_no_fees(std::uint64_t reward, std::string_view miner_address, std::uint64_t height) {
  // With zero fees the treasury branch is not taken, so the empty address does not reach an
  // output.
  return build_coinbase_tx(reward, miner_address, "", height, 0);
}

TxChecks check_transaction_alone(const Transaction& tx) {
  TxChecks checks;
  checks.txid = compute_txid(tx);
  if (tx.inputs.empty() || is_coinbase_inputs(tx.inputs)) return checks;
  const std::string message = signing_message(tx);
  checks.inputs.resize(tx.inputs.size());
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    // The entry keeps its defaults. validate_inputs does not read it, because it handles a missing
    // key or signature before looking at the checks.
    if (in.public_key.empty() || in.signature.empty()) continue;
    checks.inputs[i].derived_address = address_from_public_key(in.public_key);
    checks.inputs[i].signature = verify_signature(in.public_key, message, in.signature);
  }
  return checks;
}

namespace {

// validate_tx_against_utxos, with the signatures' verification left out
// when `verify` is false.
Result<std::uint64_t> validate_inputs(const Transaction& tx, const UtxoSet& utxos, const TxValidationContext& ctx,
                                      const TxChecks* checked, bool verify) {
  if (tx.inputs.empty()) return std::unexpected("Transaction input içermiyor");
  if (is_coinbase_inputs(tx.inputs)) return 0;

  // Built only when signatures are verified in this call; checks made earlier already used the
  // same text.
  const std::string message = checked != nullptr || !verify ? std::string() : signing_message(tx);
  std::unordered_set<std::string> seen;
  seen.reserve(tx.inputs.size());
  std::uint64_t input_total = 0;
  for (std::size_t index = 0; index < tx.inputs.size(); ++index) {
    const TxInput& in = tx.inputs[index];
    std::string key = outpoint_key(in.prev_txid, in.prev_vout);
    // Must precede the lookup and the sum: an outpoint listed twice exists in the set both times
    // and would count its value twice.
    if (!seen.insert(key).second) {
      return std::unexpected(fmt::format("Transaction içinde duplicate input tespit edildi: {}", key));
    }
    const auto found = utxos.entries.find(key);
    if (found == utxos.entries.end()) {
      return std::unexpected(fmt::format("UTXO bulunamadı: {}:{}", in.prev_txid, in.prev_vout));
    }
    const Utxo& utxo = found->second;

    if (ctx.enforce_coinbase_maturity && ctx.coinbase_maturity != 0 && utxo.coinbase) {
      // A coinbase output from height 100 with a maturity of 10 is refused at spend height 109 and
      // accepted at 110. The saturating sum keeps a huge maturity from wrapping to a low height.
      const std::uint64_t required = saturating_add_u64(utxo.block_height, ctx.coinbase_maturity);
      if (ctx.spend_height < required) {
        return std::unexpected(
            fmt::format("Coinbase maturity sağlanmadı: utxo_height={} spend_height={} required_min_height={}",
                        utxo.block_height, ctx.spend_height, required));
      }
    }

    // When the context allows a missing key, the input adds its value without the ownership and
    // signature steps below, as there is no key to derive an address from.
    if (in.public_key.empty()) {
      if (!ctx.allow_missing_public_key) return std::unexpected("Transaction input public_key eksik");
      input_total = saturating_add_u64(input_total, utxo.output.value);
      continue;
    }
    if (in.signature.empty()) return std::unexpected("Transaction input signature eksik");

    const std::string derived =
        checked != nullptr ? checked->inputs[index].derived_address : address_from_public_key(in.public_key);
    if (derived != utxo.output.address) {
      return std::unexpected(fmt::format("Input ownership uyuşmuyor: utxo_address={} derived_address={}",
                                         utxo.output.address, derived));
    }
    if (verify) {
      auto valid = checked != nullptr ? checked->inputs[index].signature
                                      : verify_signature(in.public_key, message, in.signature);
      // Two different failures: verify_signature could not give an answer, or it answered that the
      // signature does not match.
      if (!valid) return std::unexpected(fmt::format("Transaction signature doğrulama hatası: {}", valid.error()));
      if (!*valid) return std::unexpected("Transaction signature geçersiz");
    }
    input_total = saturating_add_u64(input_total, utxo.output.value);
  }

  const std::uint64_t output_total = total_output_value(tx);
  // Tested before the subtraction, which would wrap in unsigned arithmetic. Inputs of 500 and
  // outputs of 480 return a fee of 20.
  if (input_total < output_total) {
    return std::unexpected(fmt::format("Input toplamı output toplamından küçük: {} < {}", input_total, output_total));
  }
  return input_total - output_total;
}

// The signed inputs (public key and signature both there), each mapped to
// the first input carrying the same pair.
std::vector<std::size_t> first_of_each_pair(const Transaction& tx) {
  std::vector<std::size_t> first(tx.inputs.size());
  // The keys are views into the transaction's own strings, valid because the map ends with this
  // call. Nesting by public key, then signature, avoids building a joined key.
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::size_t>> seen;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    first[i] = i;
    if (in.public_key.empty() || in.signature.empty()) continue;
    // try_emplace leaves an existing entry alone, so a repeated pair yields the index of its first
    // input.
    first[i] = seen[in.public_key].try_emplace(in.signature, i).first->second;
  }
  return first;
}

}  // namespace

Result<std::uint64_t> validate_tx_against_utxos(const Transaction& tx, const UtxoSet& utxos,
                                                 const TxValidationContext& ctx, const TxChecks* checked) {
  return validate_inputs(tx, utxos, ctx, checked, true);
}

Result<std::uint64_t> validate_tx_before_signatures(const Transaction& tx, const UtxoSet& utxos,
                                                    const TxValidationContext& ctx) {
  // Inputs still need a signature present and an address that matches; only verify_signature is
  // skipped, so a success here does not prove the signatures.
  return validate_inputs(tx, utxos, ctx, nullptr, false);
}

// The most verifications check_signatures_once can make for this transaction; it makes fewer when
// one fails.
std::size_t distinct_signatures(const Transaction& tx) {
  if (tx.inputs.empty() || is_coinbase_inputs(tx.inputs)) return 0;
  const std::vector<std::size_t> first = first_of_each_pair(tx);
  std::size_t count = 0;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    if (first[i] == i && !in.public_key.empty() && !in.signature.empty()) ++count;
  }
  return count;
}

TxChecks check_signatures_once(const Transaction& tx) {
  TxChecks checks;
  checks.txid = compute_txid(tx);
  if (tx.inputs.empty() || is_coinbase_inputs(tx.inputs)) return checks;
  const std::string message = signing_message(tx);
  const std::vector<std::size_t> first = first_of_each_pair(tx);
  checks.inputs.resize(tx.inputs.size());
  bool failed = false;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    if (in.public_key.empty() || in.signature.empty()) continue;
    InputChecks& input = checks.inputs[i];
    input.derived_address = address_from_public_key(in.public_key);
    if (first[i] != i) {
      // first[i] is below i here, so that result is already settled, whether verified, failed or
      // skipped.
      input.signature = checks.inputs[first[i]].signature;
    } else if (failed) {
      input.signature = false;  // never looked at: validation ends at the failure before it
    } else {
      input.signature = verify_signature(in.public_key, message, in.signature);
      ++checks.verified;
      // An error and a plain mismatch both count, since validate_inputs stops at either.
      failed = !input.signature || !*input.signature;
    }
  }
  return checks;
}

// For a transaction whose signatures the caller knows to have been verified: they are marked true
// without calling verify_signature. Addresses are derived anew, and passing the result to
// validate_tx_against_utxos still tests existence, maturity, ownership and amounts.
TxChecks checks_verified_before(const Transaction& tx) {
  TxChecks checks;
  checks.txid = compute_txid(tx);
  if (tx.inputs.empty() || is_coinbase_inputs(tx.inputs)) return checks;
  checks.inputs.resize(tx.inputs.size());
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    if (in.public_key.empty() || in.signature.empty()) continue;
    checks.inputs[i].derived_address = address_from_public_key(in.public_key);
    checks.inputs[i].signature = true;
  }
  return checks;
}

std::uint64_t total_output_value(const Transaction& tx) {
  std::uint64_t total = 0;
  for (const TxOutput& out : tx.outputs) total = saturating_add_u64(total, out.value);
  return total;
}

std::uint64_t address_balance(const UtxoSet& utxos, std::string_view address) {
  std::uint64_t total = 0;
  // Goes through the whole set on each call, and counts coinbase outputs whether or not they are
  // mature.
  for (const auto& [key, utxo] : utxos.entries) {
    if (utxo.output.address == address) total = saturating_add_u64(total, utxo.output.value);
  }
  return total;
}

Status check_output_address_policy(const Transaction& tx) {
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
    // These characters separate fields in signing_message. An address "a:5|b" with value 7 would
    // read "a:5|b:7", the same text as two outputs of 5 to "a" and 7 to "b".
    if (tx.outputs[i].address.find_first_of(":|") != std::string::npos) {
      return std::unexpected(fmt::format("output {} address contains reserved character ':' or '|'", i));
    }
  }
  return {};
}

}  // namespace qeln
