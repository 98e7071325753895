#pragma once
// An index of a verified chain for the address views: every transaction's
// id, where a transaction of a given id sits, and for every address the
// transactions that pay it or spend one of its outputs and its unspent
// entries. Built once per verified chain (the verified-chain cache keeps it
// beside the chain) instead of walking the whole chain per request.
//
// It refers into the chain it was built from: keep that chain alive (the
// ChainHandle) while the index is used.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/parallel.h"
#include "ledger/records.h"
#include "ledger/sha256.h"

namespace qeln {

// A transaction of the chain: blocks[block].transactions[tx].
struct TxRef {
  std::uint32_t block = 0;
  std::uint32_t tx = 0;
  friend bool operator==(const TxRef&, const TxRef&) = default;
};

class ChainIndex {
 public:
  // `run` spreads the id computation (one job per block).
  ChainIndex(const Chain& chain, const ParallelFor& run);

  const Chain& chain() const { return *chain_; }

  // The id of a transaction of the chain.
  const Hash32& txid(TxRef ref) const { return txids_[block_start_[ref.block] + ref.tx]; }

  // The output `vout` of the last transaction in chain order whose id text
  // is `txid` (64 lowercase hex digits; any other text names none), as the
  // explorer's output index keyed "txid:vout" finds it.
  const TxOutput* find_output(std::string_view txid, std::uint32_t vout) const;

  // The transactions that pay `address` (byte for byte) or spend an output
  // that pays it, once each, in chain order.
  std::span<const TxRef> touching(std::string_view address) const;
  // The chain's UTXO entries paying `address`, in no fixed order.
  std::span<const Utxo* const> unspent(std::string_view address) const;

 private:
  struct AddressEntry {
    std::vector<TxRef> txs;
    std::vector<const Utxo*> utxos;
  };
  const TxRef* find_tx(const Hash32& id) const;
  TxRef ref_of(std::size_t flat) const;

  const Chain* chain_;
  std::vector<std::size_t> block_start_;  // flat index of each block's first transaction
  std::vector<Hash32> txids_;             // flat, in chain order
  // (first 8 bytes of the id, flat index), sorted: the lookup by id
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id_;
  std::unordered_map<std::string, AddressEntry> addresses_;
};

}  // namespace qeln
