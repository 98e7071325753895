#pragma once
// The nine ledger records. Plain values: every record owns its texts, lists
// and maps, and copies are deep. Field order is the order of their JSON
// forms (ledger_json.h).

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

struct Chain {
  std::vector<Block> blocks;  // genesis first
  std::uint64_t circulating_supply = 0;
  UtxoSet utxos;
  u128 cumulative_work = 0;
  friend bool operator==(const Chain&, const Chain&) = default;
};

}  // namespace qeln
