#pragma once
// Transaction operations: the coinbase test, ids, the signed message,
// signing, coinbase building and validation against a UTXO set. Pure
// functions over the records; no state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/records.h"
#include "ledger/sha256.h"

namespace qeln {

// The prev_vout of a coinbase input.
inline constexpr std::uint32_t COINBASE_PREV_VOUT = 4294967295u;

// A coinbase: exactly one input, spending output 4294967295 of the zero hash
// text (exact bytes: an upper-case or shorter id is not a coinbase).
bool is_coinbase_inputs(std::span<const TxInput> inputs);

// Double SHA-256 of the compact JSON text (signatures and keys included).
Hash32 compute_txid(const Transaction& tx);
std::string compute_txid_hex(const Transaction& tx);

// The UTXO-set key of an output: "{txid}:{vout}".
std::string outpoint_key(std::string_view txid, std::uint32_t vout);

// "prev_txid:prev_vout" per input / "address:value" per output, in order.
std::vector<std::string> input_outpoint_keys(std::span<const TxInput> inputs);
std::vector<std::string> output_sighash_parts(std::span<const TxOutput> outputs);
// "version={};inputs={};outputs={};locktime={}" with the parts joined by "|".
// Holds no signature or key, so signing does not change it.
std::string signing_message(const Transaction& tx);

// Signs the signing message once and stores that signature and the given
// public key in every input. A private-key error is returned unchanged and
// leaves the transaction as it was.
Status sign_transaction_inputs(Transaction& tx, std::string_view private_key_hex, std::string_view public_key_hex);

// A coinbase for block `height`: the miner gets reward + 70% of the fees
// (saturating); the treasury gets 20% when that is at least one unit.
Transaction build_coinbase_tx(std::uint64_t reward, std::string_view miner_address,
                              std::string_view treasury_address, std::uint64_t height, std::uint64_t fees);
// The same with no fees: always the single miner output.
Transaction build_coinbase_tx_no_fees(std::uint64_t reward, std::string_view miner_address, std::uint64_t height);

struct TxValidationContext {
  bool enforce_coinbase_maturity = true;
  std::uint64_t spend_height = 0;       // height of the block that spends
  std::uint64_t coinbase_maturity = 0;  // 0 switches the rule off
  bool allow_missing_public_key = false;  // legacy blocks replayed from genesis
};

// What the check below computes from the transaction alone, made ahead of
// time by a replay (block_checks.h). `inputs` has one entry per input of a
// spending transaction, filled where the input carries both a public key
// and a signature (the only inputs whose key and signature are looked at);
// it is empty for a coinbase.
struct InputChecks {
  std::string derived_address;  // address_from_public_key(public_key)
  Result<bool> signature;       // verify_signature over signing_message(tx)
};
struct TxChecks {
  Hash32 txid{};
  std::vector<InputChecks> inputs;
  // The verifications made (check_signatures_once: at most
  // distinct_signatures, fewer when one fails).
  std::size_t verified = 0;
};
// Pure and thread-safe.
TxChecks check_transaction_alone(const Transaction& tx);

// Consensus check of a spending transaction against `utxos` (read only):
// returns its fee, or the first failure in the fixed order (no inputs,
// duplicate input, missing UTXO, maturity, missing key, missing signature,
// ownership, signature, amounts). A coinbase passes with fee 0. With
// `checked` (check_transaction_alone of this transaction) the key addresses
// and signature verdicts are taken from it instead of being computed.
Result<std::uint64_t> validate_tx_against_utxos(const Transaction& tx, const UtxoSet& utxos,
                                                 const TxValidationContext& ctx,
                                                 const TxChecks* checked = nullptr);

// validate_tx_against_utxos with every check but the verification of the
// signatures (that each is there is checked): the fee, or the first other
// failure. What a caller on a budget checks before it pays for signatures.
Result<std::uint64_t> validate_tx_before_signatures(const Transaction& tx, const UtxoSet& utxos,
                                                    const TxValidationContext& ctx);
// The signature verifications check_signatures_once makes at most: one per
// distinct (public key, signature) pair among the signed inputs (a wallet
// that signs once with one key makes one pair however many inputs).
std::size_t distinct_signatures(const Transaction& tx);
// check_transaction_alone with each distinct pair verified once, in input
// order, up to the first that fails: the inputs after that one whose pair
// was not verified yet are marked false unverified (validation, which goes
// in input order, ends at the failure and never reads them). Passed to
// validate_tx_against_utxos, it gives the same outcome and first failure;
// `verified` counts the verifications it made.
TxChecks check_signatures_once(const Transaction& tx);
// What check_signatures_once gives for a transaction whose every signature
// verified before (seen by its id, which covers them), made without a
// verification: the keys' addresses, every signature true, `verified` 0.
TxChecks checks_verified_before(const Transaction& tx);

// Sum of the output values, saturating at 2^64 - 1.
std::uint64_t total_output_value(const Transaction& tx);
// Sum of the values of the entries paying exactly `address` (saturating).
std::uint64_t address_balance(const UtxoSet& utxos, std::string_view address);

// Policy (not consensus), for wallets and mempool admission: an output
// address containing ':' or '|' would make the signed message ambiguous
// ("A:1|B:2" can be read as other outputs), so such outputs are refused.
Status check_output_address_policy(const Transaction& tx);

}  // namespace qeln
