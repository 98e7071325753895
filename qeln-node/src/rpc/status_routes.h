#pragma once
// Chain status and mempool queries: the tip, height and supply, the known
// peers, and what the mempool file holds. Each handler loads the files it
// needs (the chain through its cache, the pool through the mempool file's
// owner), answers from them (a compact JSON text, members in a fixed order,
// coin amounts with eight decimals) and keeps nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/mempool.h"
#include "ledger/mempool_file.h"
#include "ledger/records.h"
#include "ledger/verified_chain.h"

namespace qeln {

// Members height, tip_hash, cumulative_work, circulating_supply, utxo_count,
// peer_count, mempool_size; peers and mempool count 0 when unreadable. The
// pool is the one `mempool` hands out; the path forms make an owner of
// their own (a fresh load).
std::string handle_status(const VerifiedChains& chains, const std::string& chain_path,
                          const std::string& known_peers_path, const std::string& mempool_path);
// handle_status, remembering the reply with what stat said of the three
// files just before they were read.
std::string handle_status_remembered(const VerifiedChains& chains, const std::string& chain_path,
                                     const std::string& known_peers_path, MempoolFile& mempool);
std::string handle_status_remembered(const VerifiedChains& chains, const std::string& chain_path,
                                     const std::string& known_peers_path, const std::string& mempool_path);
// The remembered reply, when it is for these files, none of them has
// changed since (and each had been unchanged for a second when it was read)
// and no mempool entry it counted has expired since. Each thread checks the
// stamps once per remembered reply and then watches the files itself (one
// non-blocking read per call, no lock), stat again after any change and at
// least once a second whatever the watch says (a file system may send no
// change events: one written from another host); where no watch can be
// had, a few stat calls. No file reads: it may run on an I/O thread.
std::optional<std::string> remembered_status(const std::string& chain_path, const std::string& known_peers_path,
                                             const std::string& mempool_path);
std::string handle_height(const VerifiedChains& chains, const std::string& chain_path);
// circulating_supply, max_supply, supply_percent.
std::string handle_supply(const VerifiedChains& chains, const std::string& chain_path);
// peer_count and the peers in file order; empty when unreadable.
std::string handle_peers(const std::string& known_peers_path);
std::string handle_mempool_size(MempoolFile& mempool);
std::string handle_mempool_size(const std::string& mempool_path);
// mempool_size and one pending row per pooled transaction.
std::string handle_mempool_txs(MempoolFile& mempool);
std::string handle_mempool_txs(const std::string& mempool_path);
// txid, inputs, outputs, total_output; "mempool not found" when the file does
// not load, "mempool tx not found" for an id not pooled (exact key).
std::string handle_mempool_tx(MempoolFile& mempool, std::string_view txid);
std::string handle_mempool_tx(const std::string& mempool_path, std::string_view txid);
// The newest `count` blocks as summary rows, oldest of them first.
std::string handle_recent_blocks(const VerifiedChains& chains, const std::string& chain_path, std::size_t count);

// {"height":..,"hash":..,"tx_count":..,"difficulty":..,"timestamp":..}
std::string block_summary_json(const Block& block);
// At most `count` rows, walking from the tip down (newest first).
std::vector<std::string> collect_block_summaries(std::span<const Block> blocks, std::size_t count);
// One multi-line row per transaction of the pool, in the order the mempool
// file lists them (mempool_entries_in_file_order).
std::vector<std::string> collect_pending_tx_rows(const Mempool& pool);

// {"error":"chain load failed: <message>"}: the chain error of the status
// and legacy routes.
std::string chain_load_failed_body(std::string_view message);
// A coin amount (or percentage) in fixed notation with eight decimals.
std::string fixed_eight_decimals(double value);

}  // namespace qeln
