/*
 * Picks one output that can pay for a whole transfer and builds the unsigned transaction from it.
 * select_single_input filters and sorts through spendable_utxos, then takes the first entry large
 * enough; build_single_input_transfer relies on that choice when it computes the change.
 */
#include "ledger/coin_select.h"

#include <algorithm>
#include <tuple>

#include "ledger/consensus.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"

namespace qeln {

std::uint64_t wallet_transfer_fee() {
  const MempoolPolicy policy = mempool_policy();
  return std::max({kWalletTransferFee, policy.min_fee_satoshi, policy.relay_min_fee_satoshi});
}

bool is_spendable_at(const Utxo& utxo, std::uint64_t spend_height) {
  if (!utxo.coinbase) return true;
  // The height test comes first because the unsigned subtraction would wrap for a later block.
  // With a maturity of 2, a coinbase of block 10 can be spent from block 12 on.
  return utxo.block_height <= spend_height && spend_height - utxo.block_height >= COINBASE_MATURITY;
}

std::vector<Utxo> spendable_utxos(const UtxoSet& utxos, std::string_view address, std::uint64_t spend_height) {
  std::vector<Utxo> found;
  for (const auto& [key, utxo] : utxos.entries) {
    if (utxo.output.address == address && is_spendable_at(utxo, spend_height)) found.push_back(utxo);
  }
  // Rising value makes the first match in select_single_input the smallest; the outpoint settles
  // ties whatever the set's order.
  std::sort(found.begin(), found.end(), [](const Utxo& a, const Utxo& b) {
    return std::tie(a.output.value, a.outpoint.txid, a.outpoint.vout) <
           std::tie(b.output.value, b.outpoint.txid, b.outpoint.vout);
  });
  return found;
}

std::expected<Utxo, CoinSelectError> select_single_input(const UtxoSet& utxos, std::string_view address,
                                                         std::uint64_t amount, std::uint64_t fee,
                                                         std::uint64_t spend_height) {
  const std::vector<Utxo> candidates = spendable_utxos(utxos, address, spend_height);
  if (candidates.empty()) return std::unexpected(CoinSelectError::no_spendable_output);
  // Tested before the addition, which could otherwise wrap to a small sum that a tiny output
  // covers.
  if (amount > UINT64_MAX - fee) return std::unexpected(CoinSelectError::insufficient_funds);
  const std::uint64_t needed = amount + fee;
  const auto found = std::find_if(candidates.begin(), candidates.end(),
                                  [needed](const Utxo& u) { return u.output.value >= needed; });
  if (found == candidates.end()) return std::unexpected(CoinSelectError::insufficient_funds);
  return *found;
}

Transaction build_single_input_transfer(const Utxo& input, std::string_view to, std::uint64_t amount,
                                        std::uint64_t fee, std::string_view change_address) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{input.outpoint.txid, input.outpoint.vout, "", ""});
  tx.outputs.push_back(TxOutput{amount, std::string(to)});
  // An input of 1000 with amount 600 and fee 100 leaves 300; an exact match adds no second output.
  // A smaller input would wrap.
  const std::uint64_t change = input.output.value - amount - fee;
  if (change > 0) tx.outputs.push_back(TxOutput{change, std::string(change_address)});
  tx.locktime = 0;
  return tx;
}

}  // namespace qeln
