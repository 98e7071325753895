#pragma once
// Block and transaction explorer: the legacy block and transaction replies
// (fixed member order) and the dashboard's explorer replies (members in
// ascending key order, coin amounts as shortest doubles). Each handler
// answers from the verified chain the chain file loads as, a transaction
// from the chain's kept index (its place, and the outputs its inputs spend),
// a block by hash from the chain's kept header table, and keeps nothing
// itself; a transaction the chain lacks is looked for in the pool the
// mempool file's owner hands out (a path: an owner of the call's own). A
// pool file that exists and does not load is the reply's error, "mempool
// load failed" with its details, not a transaction not found.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/chain_index.h"
#include "ledger/json.h"
#include "ledger/records.h"
#include "ledger/verified_chain.h"

namespace qeln {

class MempoolFile;

// Every output ever created in the chain, spent ones included, keyed like
// the UTXO set ("<txid>:<vout>"); a later equal key replaces an earlier one.
struct IndexedOutput {
  std::string address;
  std::uint64_t value = 0;
};
using OutputIndex = std::unordered_map<std::string, IndexedOutput>;
OutputIndex build_output_index(const Chain& chain);

std::vector<std::string> collect_txid_hex(std::span<const Transaction> transactions);

// Exactly one input, output index 4294967295 and the all-zero txid.
bool is_explorer_coinbase(const Transaction& tx);
// Inputs valued through the index (an unknown one counts 0) minus the
// outputs, 0 when negative; plain 64-bit sums.
std::uint64_t fee_from_index(const Transaction& tx, const OutputIndex& index);
// The same through the chain's index: the same fee for the chain the index
// was made of as through its output index.
std::uint64_t fee_from_index(const Transaction& tx, const ChainIndex& index);
// Blocks from the one at `height` to the tip, counting both; 1 when the
// height is above the tip.
std::uint64_t confirmation_count(std::size_t block_count, std::uint64_t height);

// The explorer block row: difficulty, hash, height, reward_qeln,
// reward_satoshi, timestamp, tx_count.
json::Value explorer_block_row(const Block& block);
// At most `count` rows from the tip down (newest first).
json::Value explorer_block_rows(std::span<const Block> blocks, std::size_t count);
json::Value explorer_input_rows(std::span<const TxInput> inputs, const OutputIndex& index);
json::Value explorer_input_rows(std::span<const TxInput> inputs, const ChainIndex& index);
json::Value explorer_output_rows(std::span<const TxOutput> outputs);

// Where a looked-up transaction stands: in a block, or pending.
struct ExplorerTxContext {
  std::optional<std::uint64_t> block_height;
  std::optional<std::uint64_t> timestamp;
  std::string_view status;  // "Confirmed" or "Pending"
  std::optional<std::string> block_hash;
  std::uint64_t confirmations = 0;
};
std::string explorer_tx_detail_json(std::string_view txid, const Transaction& tx, const ExplorerTxContext& context,
                                    const OutputIndex& index);
std::string explorer_tx_detail_json(std::string_view txid, const Transaction& tx, const ExplorerTxContext& context,
                                    const ChainIndex& index);

// Legacy routes. "block not found" with the height; "tx not found" with the
// txid (exact, case-sensitive match, chain first, then the mempool).
std::string handle_block_by_height(const VerifiedChains& chains, const std::string& chain_path, std::uint64_t height);
std::string handle_block_txids(const VerifiedChains& chains, const std::string& chain_path, std::uint64_t height);
std::string handle_tx_lookup(const VerifiedChains& chains, const std::string& chain_path,
                             const std::string& mempool_path, std::string_view txid);
std::string handle_tx_lookup(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                             std::string_view txid);
// The parameter of /block/: "<height>" or "<height>/txs"; a height that is
// not an unsigned 64-bit decimal gives {"error":"invalid block height"}.
std::string handle_block_route(const VerifiedChains& chains, const std::string& chain_path, std::string_view param);

// Explorer routes. The block query is a height when it reads as an unsigned
// decimal, else a hash compared ignoring ASCII case; transaction ids are
// compared ignoring ASCII case too.
std::string handle_explorer_blocks(const VerifiedChains& chains, const std::string& chain_path);
std::string handle_explorer_block(const VerifiedChains& chains, const std::string& chain_path, std::string_view query);
std::string handle_explorer_tx(const VerifiedChains& chains, const std::string& chain_path,
                               const std::string& mempool_path, std::string_view txid);
std::string handle_explorer_tx(const VerifiedChains& chains, const std::string& chain_path, MempoolFile& mempool,
                               std::string_view txid);

}  // namespace qeln
