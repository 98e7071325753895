#pragma once
// JSON forms of the ledger records. Compact text (no whitespace) is the wire
// form and the input of transaction ids; pretty text (two-space indent, no
// final line feed) is the form of the chain and mempool files. Readers accept
// any member order, unknown members, and the array form of every record; see
// json_record.h for the rules and messages.

#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/json.h"
#include "ledger/records.h"

namespace qeln {

constexpr auto describe(json::Tag<BlockHeader>) {
  using H = BlockHeader;
  return json::record<H>("BlockHeader", json::field("version", &H::version), json::field("prev_hash", &H::prev_hash),
                         json::field("merkle_root", &H::merkle_root), json::field("timestamp", &H::timestamp),
                         json::field("difficulty", &H::difficulty), json::field("nonce", &H::nonce),
                         json::field("height", &H::height));
}

constexpr auto describe(json::Tag<Block>) {
  return json::record<Block>("Block", json::field("header", &Block::header),
                             json::field("transactions", &Block::transactions));
}

constexpr auto describe(json::Tag<Transaction>) {
  using T = Transaction;
  return json::record<T>("Transaction", json::field("version", &T::version), json::field("inputs", &T::inputs),
                         json::field("outputs", &T::outputs), json::field("locktime", &T::locktime));
}

// An empty public_key is left out when written and may be missing on read.
constexpr auto describe(json::Tag<TxInput>) {
  using I = TxInput;
  return json::record<I>("TxInput", json::field("prev_txid", &I::prev_txid), json::field("prev_vout", &I::prev_vout),
                         json::field("signature", &I::signature),
                         json::field("public_key", &I::public_key, json::defaulted | json::omit_empty));
}

constexpr auto describe(json::Tag<TxOutput>) {
  return json::record<TxOutput>("TxOutput", json::field("value", &TxOutput::value),
                                json::field("address", &TxOutput::address));
}

constexpr auto describe(json::Tag<OutPoint>) {
  return json::record<OutPoint>("OutPoint", json::field("txid", &OutPoint::txid), json::field("vout", &OutPoint::vout));
}

constexpr auto describe(json::Tag<Utxo>) {
  return json::record<Utxo>("Utxo", json::field("outpoint", &Utxo::outpoint), json::field("output", &Utxo::output),
                            json::field("block_height", &Utxo::block_height), json::field("coinbase", &Utxo::coinbase));
}

namespace json {

// An object whose members come in the map's order; read in the text's.
template <class V>
struct Codec<InsertionOrderedMap<V>> {
  static bool read(Reader& r, InsertionOrderedMap<V>& out) { return detail::read_string_map(r, out); }
  static void write(Writer& w, const InsertionOrderedMap<V>& m) { detail::write_string_map(w, m); }
};

}  // namespace json

constexpr auto describe(json::Tag<UtxoSet>) {
  return json::record<UtxoSet>("UtxoSet", json::field("entries", &UtxoSet::entries));
}

// A missing cumulative_work reads as 0 (the chain loader recomputes it).
constexpr auto describe(json::Tag<Chain>) {
  return json::record<Chain>("Chain", json::field("blocks", &Chain::blocks),
                             json::field("circulating_supply", &Chain::circulating_supply),
                             json::field("utxos", &Chain::utxos),
                             json::field("cumulative_work", &Chain::cumulative_work, json::defaulted));
}

// ---- writers: append to a buffer, cannot fail

void serialize_transaction_compact(const Transaction& tx, std::string& out);
void serialize_tx_input_compact(const TxInput& input, std::string& out);
void serialize_tx_output_compact(const TxOutput& output, std::string& out);
// The compact block text, each transaction as serialize_transaction_compact
// writes it (peers and the orphan store use this form).
void serialize_block_compact(const Block& block, std::string& out);

// Pretty writers continue at the writer's current depth.
void serialize_transaction_pretty(const Transaction& tx, json::Writer& w);
void serialize_block_pretty(const Block& block, json::Writer& w);
void serialize_block_header_pretty(const BlockHeader& header, json::Writer& w);
void serialize_tx_input_pretty(const TxInput& input, json::Writer& w);
void serialize_tx_output_pretty(const TxOutput& output, json::Writer& w);
void serialize_outpoint_pretty(const OutPoint& outpoint, json::Writer& w);
void serialize_utxo_pretty(const Utxo& utxo, json::Writer& w);
void serialize_utxo_set_pretty(const UtxoSet& set, json::Writer& w);
// The chain file's content: the whole Chain, pretty, at depth 0.
void serialize_chain_pretty(const Chain& chain, std::string& out);

// ---- readers: the whole text into one record, or the reader's message
// ("... at line L column C"); no partial record.

Result<Chain> parse_chain_json(std::string_view text);
Result<Block> parse_block_json(std::string_view text);
Result<Transaction> parse_transaction_json(std::string_view text);

}  // namespace qeln
