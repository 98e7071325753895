#pragma once
// The UTXO set: entries keyed "{txid}:{vout}" (outpoint_key), each built
// from its own outpoint. The set walks its entries in the order they came
// (utxo_map.h): the replay's order once a chain file is read (the file's
// own, for every file this program writes), new outputs last, and an entry
// a fork's undo puts back in the place it held. Nothing decides on that
// order; it keeps the chain file's text stable between writes and every
// listing of the set the same for a kept chain and a fresh load.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

// A copy of some entry paying exactly `address` (which one, when several
// do, is unspecified), or nothing. Ignores maturity and the coinbase flag.
std::optional<Utxo> find_utxo_by_address(const UtxoSet& utxos, std::string_view address);

// One entry per output of `tx` (its id computed once), at `height`, with the
// coinbase flag; an entry under the same key is replaced.
void add_tx_outputs_to_utxos(UtxoSet& utxos, const Transaction& tx, std::uint64_t height, bool coinbase);
// The same with the id text already computed (compute_txid_hex of tx).
void add_tx_outputs_to_utxos(UtxoSet& utxos, const Transaction& tx, const std::string& txid, std::uint64_t height,
                             bool coinbase);

inline constexpr std::string_view kUtxoMissing = "UTXO bulunamadı veya zaten harcanmış";

// Removes and returns the entry of `outpoint`, or kUtxoMissing.
Result<Utxo> spend_utxo(UtxoSet& utxos, const OutPoint& outpoint);

// Success when both sets hold the same keys with equal entries; else the
// count, missing-key or detail message (the first found).
Status compare_utxo_sets(const UtxoSet& recomputed, const UtxoSet& stored);

}  // namespace qeln
