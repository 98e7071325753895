#pragma once
// Choosing what a wallet spends: outputs a block at a given height may spend
// (immature coinbases left out), the fee a transfer must pay to be admitted,
// and the one-input transfer the wallet commands build. Nothing here prints.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

// The fee the wallet commands always paid; a transfer pays at least this.
inline constexpr std::uint64_t kWalletTransferFee = 100;

// The fee of a wallet transfer: kWalletTransferFee, raised to the mempool
// policy's floor (the larger of min_fee_satoshi and relay_min_fee_satoshi),
// below which no node admits or relays it.
std::uint64_t wallet_transfer_fee();

// Whether `utxo` may be spent by a block at spend_height (a coinbase only
// COINBASE_MATURITY blocks after its own).
bool is_spendable_at(const Utxo& utxo, std::uint64_t spend_height);

// The entries paying exactly `address` that a block at spend_height may
// spend, ordered by value, then by key (repeatable).
std::vector<Utxo> spendable_utxos(const UtxoSet& utxos, std::string_view address, std::uint64_t spend_height);

// Why no single input was chosen.
enum class CoinSelectError {
  no_spendable_output,   // the address has no output a block at spend_height may spend
  insufficient_funds,    // none covers amount + fee (or that sum passes 2^64 - 1)
};

// The smallest spendable entry of `address` worth at least amount + fee.
std::expected<Utxo, CoinSelectError> select_single_input(const UtxoSet& utxos, std::string_view address,
                                                         std::uint64_t amount, std::uint64_t fee,
                                                         std::uint64_t spend_height);

// The unsigned transfer spending `input`: `amount` to `to`, then the change
// (input − amount − fee) back to `change_address` when above 0. The caller
// has checked that the input covers amount + fee.
Transaction build_single_input_transfer(const Utxo& input, std::string_view to, std::uint64_t amount,
                                        std::uint64_t fee, std::string_view change_address);

}  // namespace qeln
