/*
 * Gives the ledger records named entry points to the generic JSON code. The compact functions and
 * the chain writer start a fresh writer at depth 0 and append to the caller's string without
 * clearing it. The other pretty functions use the writer they are handed, so nesting and commas
 * carry on from its state.
 */
#include "ledger/ledger_json.h"

namespace qeln {
namespace {

template <class T>
void append_compact(const T& value, std::string& out) {
  json::Writer w(out, json::Style::compact);
  json::write(w, value);
}

}  // namespace

// Mempool admission hashes this text into the transaction id and takes its length as the size, so
// changing a field's name, order or form changes ids.
void serialize_transaction_compact(const Transaction& tx, std::string& out) { append_compact(tx, out); }
void serialize_tx_input_compact(const TxInput& input, std::string& out) { append_compact(input, out); }
void serialize_tx_output_compact(const TxOutput& output, std::string& out) { append_compact(output, out); }
void serialize_block_compact(const Block& block, std::string& out) { append_compact(block, out); }

// The layout comes from w, not from the function's name: a writer set to another style yields that
// style.
void serialize_transaction_pretty(const Transaction& tx, json::Writer& w) { json::write(w, tx); }
void serialize_block_pretty(const Block& block, json::Writer& w) { json::write(w, block); }
void serialize_block_header_pretty(const BlockHeader& header, json::Writer& w) { json::write(w, header); }
void serialize_tx_input_pretty(const TxInput& input, json::Writer& w) { json::write(w, input); }
void serialize_tx_output_pretty(const TxOutput& output, json::Writer& w) { json::write(w, output); }
void serialize_outpoint_pretty(const OutPoint& outpoint, json::Writer& w) { json::write(w, outpoint); }
void serialize_utxo_pretty(const Utxo& utxo, json::Writer& w) { json::write(w, utxo); }
void serialize_utxo_set_pretty(const UtxoSet& set, json::Writer& w) { json::write(w, set); }

void serialize_chain_pretty(const Chain& chain, std::string& out) {
  json::Writer w(out, json::Style::pretty);
  json::write(w, chain);
}

Result<Chain> parse_chain_json(std::string_view text) { return json::parse<Chain>(text); }
Result<Block> parse_block_json(std::string_view text) { return json::parse<Block>(text); }
Result<Transaction> parse_transaction_json(std::string_view text) { return json::parse<Transaction>(text); }

}  // namespace qeln
