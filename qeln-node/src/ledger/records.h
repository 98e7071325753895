#pragma once
// The nine ledger records (and the undo kept beside a chain). Plain values: every record owns its texts, lists
// and maps, and copies are deep. Field order is the order of their JSON
// forms (ledger_json.h).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/u128.h"
#include "ledger/utxo_map.h"

namespace qeln {

// 64 "0": the genesis block's prev_hash, a coinbase input's prev_txid and the
// merkle root of no transactions.
inline constexpr std::string_view ZERO_HASH_HEX = "0000000000000000000000000000000000000000000000000000000000000000";

struct BlockHeader {
  std::uint32_t version = 0;
  std::string prev_hash;
  std::string merkle_root;
  std::uint64_t timestamp = 0;   // Unix seconds
  std::uint32_t difficulty = 0;  // leading zero bits the header hash needs
  std::uint64_t nonce = 0;
  std::uint64_t height = 0;
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct TxInput {
  std::string prev_txid;
  std::uint32_t prev_vout = 0;
  std::string signature;   // DER hex, or "coinbase:{height}"
  std::string public_key;  // compressed hex; empty in coinbases and legacy inputs
  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxOutput {
  std::uint64_t value = 0;  // base units
  std::string address;
  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

struct Transaction {
  std::uint32_t version = 0;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::uint32_t locktime = 0;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;  // the first is the coinbase
  friend bool operator==(const Block&, const Block&) = default;
};

struct OutPoint {
  std::string txid;
  std::uint32_t vout = 0;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

struct Utxo {
  OutPoint outpoint;
  TxOutput output;
  std::uint64_t block_height = 0;
  bool coinbase = false;
  friend bool operator==(const Utxo&, const Utxo&) = default;
};

struct UtxoSet {
  // Key: the creating transaction's id text, ":" and the output index.
  InsertionOrderedMap<Utxo> entries;
  friend bool operator==(const UtxoSet&, const UtxoSet&) = default;
};

// Kept beside the records, not one of them (no JSON form): what each block
// of a chain took from its UTXO set and wrote over in it, so that fork
// choice can step the set back from the tip to a fork point instead of
// replaying the chain from genesis (chain_undo.h).
struct EntryId {
  std::array<std::uint8_t, 32> txid{};
  std::uint32_t vout = 0;
};

// An entry one input spent, as a block's connection notes it. Its outpoint
// is the input's.
struct TakenEntry {
  TxOutput output;
  std::uint64_t block_height = 0;
  bool coinbase = false;
  bool was_last = false;  // it was the last entry in the set's order
  EntryId next;           // else: the entry it stood before
};

// An output whose key an entry held already: the entry it replaced.
struct WrittenOver {
  std::uint32_t tx = 0;
  std::uint32_t vout = 0;
  Utxo before;
};

// What one block's connection changes in the set, while it is noted.
struct BlockUndo {
  std::uint64_t supply_before = 0;
  u128 work_before = 0;
  std::vector<TakenEntry> taken;          // in the order the block's inputs spent them
  std::vector<WrittenOver> written_over;  // mostly none
};

// A TakenEntry as the chain keeps it: its address in the chain's one text
// of addresses (no allocation of its own, so the undo of a long chain does
// not scatter across the heap).
struct KeptTaken {
  std::uint64_t value = 0;
  std::uint64_t block_height = 0;
  std::uint64_t address_at = 0;
  std::uint32_t address_size = 0;
  bool coinbase = false;
  bool was_last = false;
  EntryId next;
};

struct KeptBlockUndo {
  std::uint64_t supply_before = 0;
  u128 work_before = 0;
  std::uint64_t taken_begin = 0;    // its first entry in ChainUndo::taken
  std::uint64_t address_begin = 0;  // and in ChainUndo::addresses
  std::vector<WrittenOver> written_over;
};

struct ChainUndo {
  std::vector<KeptBlockUndo> blocks;  // one per block of the chain
  std::vector<KeptTaken> taken;       // of all blocks, in chain order
  std::string addresses;              // the taken entries' addresses, one after another
  BlockHeader tip;                    // the chain's last header when they were made
  // Heights whose coinbase is not marked with its own height (its first
  // input's signature text): only such coinbases can repeat an id.
  std::vector<std::uint64_t> unmarked_coinbases;
  // Derived from the chain: never part of what makes two chains equal.
  friend bool operator==(const ChainUndo&, const ChainUndo&) { return true; }
};

struct Chain {
  std::vector<Block> blocks;  // genesis first
  std::uint64_t circulating_supply = 0;
  UtxoSet utxos;
  u128 cumulative_work = 0;
  ChainUndo undo;  // see ChainUndo; made by the chain routines, never written
  friend bool operator==(const Chain&, const Chain&) = default;
};

}  // namespace qeln
