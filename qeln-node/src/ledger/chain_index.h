#pragma once
// An index of a verified chain for the address views: every transaction's
// id, where a transaction of a given id sits, and for every address the
// transactions that pay it or spend one of its outputs and its unspent
// entries. Built once per verified chain (the verified-chain cache keeps it
// beside the chain) instead of walking the whole chain per request.
//
// The index shares ownership of the chain it was built from, and is itself
// handed out shared, through an IndexedChain: every view below points into
// the index or its chain and holds exactly as long as the handle it was
// taken from. The cache may drop its own reference at any moment (another
// thread loads a changed file), so views are never taken from a temporary
// handle; those overloads are deleted.

#include <cstdint>
#include <memory>
#include <optional>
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

// The bytes of an id written as exactly 64 lowercase hex digits, the form
// ids are written in; none for any other text.
std::optional<Hash32> txid_from_text(std::string_view text);

// A verified chain, shared and read-only.
using ChainHandle = std::shared_ptr<const Chain>;

class ChainIndex {
 public:
  // `run` spreads the id computation (one job per block). The index keeps
  // `chain` alive.
  ChainIndex(ChainHandle chain, const ParallelFor& run);
  // The same index, made from `before`, the index of an earlier chain (that
  // chain appended to, or changed above some block by fork choice): what it
  // holds of the first blocks both chains share (the same merkle roots, so
  // the same transactions) is taken over, only the other blocks'
  // transactions are hashed, and the unspent entries are listed anew. Reads
  // nothing of `before`'s chain, which may have been changed in place since.
  ChainIndex(ChainHandle chain, const ChainIndex& before, const ParallelFor& run);
  ChainIndex(const ChainIndex&) = delete;
  ChainIndex& operator=(const ChainIndex&) = delete;

  const Chain& chain() const& { return *chain_; }
  const Chain& chain() const&& = delete;

  // The id of a transaction of the chain.
  const Hash32& txid(TxRef ref) const& { return txids_[block_start_[ref.block] + ref.tx]; }
  const Hash32& txid(TxRef ref) const&& = delete;

  // The output `vout` of the last transaction in chain order whose id text
  // is `txid` (64 lowercase hex digits; any other text names none), as the
  // explorer's output index keyed "txid:vout" finds it.
  const TxOutput* find_output(std::string_view txid, std::uint32_t vout) const&;
  const TxOutput* find_output(std::string_view txid, std::uint32_t vout) const&& = delete;

  // The first transaction in chain order whose id is `id`, or none.
  std::optional<TxRef> first_tx(const Hash32& id) const;

  // The transactions that pay `address` (byte for byte) or spend an output
  // that pays it, once each, in chain order.
  std::span<const TxRef> touching(std::string_view address) const&;
  std::span<const TxRef> touching(std::string_view address) const&& = delete;
  // The chain's UTXO entries paying `address`, in no fixed order.
  std::span<const Utxo* const> unspent(std::string_view address) const&;
  std::span<const Utxo* const> unspent(std::string_view address) const&& = delete;

 private:
  struct AddressEntry {
    std::vector<TxRef> txs;
    std::vector<const Utxo*> utxos;
  };
  TxRef ref_of(std::size_t flat) const;
  // Fills the index, taking over the blocks `before` shares with the chain
  // (none without it); false when that is not to be had exactly (an id of
  // the new blocks is also one of the blocks taken over), nothing taken then.
  bool build(const ChainIndex* before, const ParallelFor& run);
  bool holds_duplicate_ids() const;

  ChainHandle chain_;
  std::vector<std::optional<Hash32>> roots_;  // each block's merkle root, when written as ids are
  bool duplicate_ids_ = false;                // two transactions share an id
  std::vector<std::size_t> block_start_;  // flat index of each block's first transaction
  std::vector<Hash32> txids_;             // flat, in chain order
  // (first 8 bytes of the id, flat index), sorted: the lookup by id
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id_;
  std::unordered_map<std::string, AddressEntry> addresses_;
};

// A shared chain index (and through it its chain). Copies share the same
// index. The index is reached only through a named handle: a temporary
// one, such as a function's result, would let the index go at the end of
// the expression while its views are still in use.
class IndexedChain {
 public:
  IndexedChain() = default;
  explicit IndexedChain(std::shared_ptr<const ChainIndex> index) : index_(std::move(index)) {}

  explicit operator bool() const { return index_ != nullptr; }
  const ChainIndex& operator*() const& { return *index_; }
  const ChainIndex& operator*() const&& = delete;
  const ChainIndex* operator->() const& { return index_.get(); }
  const ChainIndex* operator->() const&& = delete;

  // Whether both handles share one index.
  friend bool operator==(const IndexedChain& a, const IndexedChain& b) { return a.index_ == b.index_; }

 private:
  std::shared_ptr<const ChainIndex> index_;
};

}  // namespace qeln
