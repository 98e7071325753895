#pragma once
// Wallet and address views: what the confirmed chain holds for one address
// (balance, unspent outputs, a summary with the address's recent activity).
// Only the chain's UTXO set counts: outputs a pooled transaction spends are
// still listed, outputs it would create are not. The address is compared
// byte for byte and never validated.

#include <string>
#include <string_view>
#include <vector>

#include "ledger/records.h"
#include "ledger/verified_chain.h"
#include "rpc/activity_routes.h"

namespace qeln {

// address, balance_satoshi, balance_qeln.
std::string handle_balance(const VerifiedChains& chains, const std::string& chain_path, std::string_view address);
// address, utxo_count, utxos (outpoint, value).
std::string handle_utxos(const VerifiedChains& chains, const std::string& chain_path, std::string_view address);
// address, confirmed_balance_satoshi, confirmed_balance_qeln, utxo_count,
// utxos (txid, vout, value, block_height, coinbase), activity (the wallet
// activity with limit 50).
// The summary from a chain source (activity_routes.h): the index in the
// route, a walk of the whole chain as the reference.
std::string address_summary_json(const AddressSource& source, MempoolFile& mempool, std::string_view address);
std::string handle_address_summary(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                                   std::string_view address);
std::string handle_address_summary(const VerifiedChains& chains, const std::string& chain_path,
                                   const std::string& mempool_path, std::string_view address);
// address, balance_satoshi, balance_qeln, utxo_count, then the part of the
// balance the next block may not spend yet (coinbase outputs not mature):
// immature_satoshi, immature_qeln, and immature_spendable_at_height, the
// chain height from which the earliest of it may be spent (null when
// nothing is immature).
std::string handle_wallet_summary(const VerifiedChains& chains, const std::string& chain_path,
                                  std::string_view address);

// One {"outpoint":..,"value":..} row per entry of the address.
std::vector<std::string> collect_utxo_outpoint_rows(const UtxoSet& utxos, std::string_view address);
// One {"txid":..,"vout":..,"value":..,"block_height":..,"coinbase":..} row
// per entry of the address.
std::vector<std::string> collect_address_utxo_rows(const UtxoSet& utxos, std::string_view address);

}  // namespace qeln
