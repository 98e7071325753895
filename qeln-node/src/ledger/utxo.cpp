/*
 * Looks up, adds, spends and compares entries of a UTXO set that the caller owns, keeping no state
 * between calls. Adding and spending both build the map key with outpoint_key, so an output can be
 * spent only under the txid text and index it was added with.
 */
#include "ledger/utxo.h"

#include <fmt/format.h>

#include "ledger/transaction.h"

namespace qeln {

std::optional<Utxo> find_utxo_by_address(const UtxoSet& utxos, std::string_view address) {
  for (const auto& [key, utxo] : utxos.entries) {
    // Entries are keyed by outpoint, not address, so this is a linear walk.
    if (utxo.output.address == address) return utxo;
  }
  return std::nullopt;
}

void add_tx_outputs_to_utxos(UtxoSet& utxos, const Transaction& tx, std::uint64_t height, bool coinbase) {
  add_tx_outputs_to_utxos(utxos, tx, compute_txid_hex(tx), height, coinbase);
}

void add_tx_outputs_to_utxos(UtxoSet& utxos, const Transaction& tx, const std::string& txid, std::uint64_t height,
                             bool coinbase) {
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
    // A transaction has far fewer than 2^32 outputs (its text would not fit
    // any file or frame); the index is a u32 on the wire.
    const auto vout = static_cast<std::uint32_t>(i);
    // Output 1 of txid "ab" goes under "ab:1", and its stored OutPoint repeats both parts.
    utxos.entries.insert_or_assign(outpoint_key(txid, vout), Utxo{OutPoint{txid, vout}, tx.outputs[i], height, coinbase});
  }
}

Result<Utxo> spend_utxo(UtxoSet& utxos, const OutPoint& outpoint) {
  // Taking removes the entry, so a second spend of the same outpoint fails and changes nothing.
  auto spent = utxos.entries.take(outpoint_key(outpoint.txid, outpoint.vout));
  if (!spent) return std::unexpected(std::string(kUtxoMissing));
  return std::move(*spent);
}

Status compare_utxo_sets(const UtxoSet& recomputed, const UtxoSet& stored) {
  if (recomputed.entries.size() != stored.entries.size()) {
    return std::unexpected(fmt::format("UTXO sayısı uyuşmuyor: hesaplanan={}, zincirde={}", recomputed.entries.size(),
                                       stored.entries.size()));
  }
  // Keys are unique and the sizes equal, so one direction is enough: {a, b} against {a, c} already
  // fails at b.
  for (const auto& [key, utxo] : recomputed.entries) {
    const auto found = stored.entries.find(key);
    if (found == stored.entries.end()) return std::unexpected(fmt::format("UTXO eksik: {}", key));
    if (found->second != utxo) return std::unexpected(fmt::format("UTXO detay uyuşmazlığı: {}", key));
  }
  return {};
}

}  // namespace qeln
