/*
 * Builds and answers the lookups over one chain's transactions by id and by address. A build
 * hashes each transaction into a flat array in chain order, sorts pairs of id prefix and flat
 * index over it, then walks the blocks to list what touches each address. That order matters,
 * because the address walk resolves spent outputs through the id lookup just made. When an earlier
 * index is given, the leading blocks with equal merkle roots are copied from it and only the rest
 * is hashed. The queries afterwards just read these tables.
 */
#include "ledger/chain_index.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ledger/transaction.h"

namespace qeln {
namespace {

// The value depends on the machine's byte order, which is harmless: it only has to sort and
// compare consistently within one process.
std::uint64_t prefix_of(const Hash32& id) {
  std::uint64_t p = 0;
  std::memcpy(&p, id.data(), sizeof p);
  return p;
}

int lowercase_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<Hash32> txid_from_text(std::string_view text) {
  Hash32 id;
  if (text.size() != 2 * id.size()) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = lowercase_digit(text[2 * i]);
    const int low = lowercase_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the upper half of the byte: "a7" gives 10 << 4 | 7 = 167.
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

ChainIndex::ChainIndex(ChainHandle chain, const ParallelFor& run) : chain_(std::move(chain)) { build(nullptr, run); }

ChainIndex::ChainIndex(ChainHandle chain, const ChainIndex& before, const ParallelFor& run)
    : chain_(std::move(chain)) {
  // The failed attempt leaves its tables filled, so build must reset every member it fills before
  // use.
  if (!build(&before, run)) build(nullptr, run);
}

bool ChainIndex::build(const ChainIndex* before, const ParallelFor& run) {
  const std::vector<Block>& blocks = chain_->blocks;
  roots_.clear();
  roots_.reserve(blocks.size());
  for (const Block& b : blocks) roots_.push_back(txid_from_text(b.header.merkle_root));
  // The blocks taken over. An earlier chain with two transactions of one id
  // may have had its inputs find an output of a block now gone: built whole.
  std::size_t same = 0;
  if (before != nullptr && !before->duplicate_ids_) {
    const std::size_t both = std::min(before->roots_.size(), blocks.size());
    while (same < both && roots_[same] && roots_[same] == before->roots_[same]) ++same;
  }

  block_start_.clear();
  block_start_.reserve(blocks.size() + 1);
  std::size_t total = 0;
  for (const Block& b : blocks) {
    block_start_.push_back(total);
    total += b.transactions.size();
  }
  // The closing entry lets block_start_[same] be read even when all blocks are taken over. Blocks
  // of 2, 3 and 1 transactions give 0, 2, 5, 6.
  block_start_.push_back(total);
  const std::size_t kept = block_start_[same];
  txids_.assign(total, Hash32{});
  if (same > 0) std::copy_n(before->txids_.begin(), kept, txids_.begin());
  // Each job writes only its own block's slots of the array sized above, so jobs need no lock
  // between them.
  run(blocks.size() - same, [&](std::size_t i) {
    const std::size_t b = same + i;
    for (std::size_t t = 0; t < blocks[b].transactions.size(); ++t) {
      txids_[block_start_[b] + t] = compute_txid(blocks[b].transactions[t]);
    }
  });

  by_id_.clear();
  by_id_.reserve(total);
  if (same > 0) {
    // Still sorted once the entries of the blocks not taken over are gone.
    for (const auto& entry : before->by_id_) {
      // Shared blocks come first in both chains, so their flat indexes stay valid unchanged.
      if (entry.second < kept) by_id_.push_back(entry);
    }
  }
  const auto taken = static_cast<std::ptrdiff_t>(by_id_.size());
  // Pairs with equal prefixes sort by flat index, that is in chain order, which find_output and
  // first_tx rely on.
  for (std::size_t i = kept; i < total; ++i) by_id_.emplace_back(prefix_of(txids_[i]), static_cast<std::uint32_t>(i));
  std::sort(by_id_.begin() + taken, by_id_.end());
  std::inplace_merge(by_id_.begin(), by_id_.begin() + taken, by_id_.end());
  duplicate_ids_ = holds_duplicate_ids();
  // A new id equal to one taken over would change what the blocks taken
  // over find (the last transaction of an id).
  if (same > 0 && duplicate_ids_) return false;

  addresses_.clear();
  if (same > 0) {
    addresses_ = before->addresses_;
    for (auto& [address, entry] : addresses_) {
      // These pointers lead into the earlier chain's entries; the list is refilled from this chain
      // below.
      entry.utxos.clear();
      while (!entry.txs.empty() && entry.txs.back().block >= same) entry.txs.pop_back();
    }
  }
  const auto note = [this](const std::string& address, TxRef ref) {
    // Comparing with the last entry is enough, since one transaction's notes all come before the
    // next one's. A transaction that spends two outputs of an address and pays change back to it
    // is listed once.
    std::vector<TxRef>& txs = addresses_[address].txs;
    if (txs.empty() || txs.back() != ref) txs.push_back(ref);
  };
  for (auto b = static_cast<std::uint32_t>(same); b < blocks.size(); ++b) {
    for (std::uint32_t t = 0; t < blocks[b].transactions.size(); ++t) {
      const Transaction& tx = blocks[b].transactions[t];
      const TxRef ref{b, t};
      // Spends first, then payments: the list stays in chain order either way.
      for (const TxInput& in : tx.inputs) {
        if (const TxOutput* spent = find_output(in.prev_txid, in.prev_vout)) note(spent->address, ref);
      }
      for (const TxOutput& out : tx.outputs) note(out.address, ref);
    }
  }
  for (const auto& [key, utxo] : chain_->utxos.entries) addresses_[utxo.output.address].utxos.push_back(&utxo);
  if (same > 0) {
    // An address seen only in blocks no longer in the chain would otherwise stay as an empty
    // entry.
    std::erase_if(addresses_, [](const auto& entry) { return entry.second.txs.empty() && entry.second.utxos.empty(); });
  }
  return true;
}

bool ChainIndex::holds_duplicate_ids() const {
  // Equal ids have equal prefixes, so they sit in one run of the sorted lookup.
  for (std::size_t i = 1; i < by_id_.size(); ++i) {
    for (std::size_t j = i; j > 0 && by_id_[j - 1].first == by_id_[i].first; --j) {
      if (txids_[by_id_[j - 1].second] == txids_[by_id_[i].second]) return true;
    }
  }
  return false;
}

// The flat index must be below the transaction total. With starts 0, 2, 5, 6, flat index 3 finds
// the 5, so it is block 1, transaction 3 - 2 = 1. Blocks without transactions are stepped over, as
// their start equals the next one.
TxRef ChainIndex::ref_of(std::size_t flat) const {
  const auto next = std::upper_bound(block_start_.begin(), block_start_.end(), flat);
  const auto block = static_cast<std::uint32_t>(next - block_start_.begin() - 1);
  return TxRef{block, static_cast<std::uint32_t>(flat - block_start_[block])};
}

const TxOutput* ChainIndex::find_output(std::string_view txid, std::uint32_t vout) const& {
  const std::optional<Hash32> id = txid_from_text(txid);
  if (!id) return nullptr;
  const std::uint64_t prefix = prefix_of(*id);
  // The largest second value puts the search past every entry with this prefix.
  auto it = std::upper_bound(by_id_.begin(), by_id_.end(), std::make_pair(prefix, UINT32_MAX));
  // The last transaction of that id in chain order: walk back over equal prefixes.
  while (it != by_id_.begin()) {
    --it;
    if (it->first != prefix) break;
    if (txids_[it->second] != *id) continue;
    const TxRef ref = ref_of(it->second);
    const std::vector<TxOutput>& outputs = chain_->blocks[ref.block].transactions[ref.tx].outputs;
    // An output number out of range ends the search; an earlier transaction with the same id is
    // not tried.
    return vout < outputs.size() ? &outputs[vout] : nullptr;
  }
  return nullptr;
}

std::optional<TxRef> ChainIndex::first_tx(const Hash32& id) const {
  const std::uint64_t prefix = prefix_of(id);
  // Equal prefixes come in chain order: the first full match is the first.
  for (auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::make_pair(prefix, std::uint32_t{0}));
       it != by_id_.end() && it->first == prefix; ++it) {
    if (txids_[it->second] == id) return ref_of(it->second);
  }
  return std::nullopt;
}

// An address the chain never mentions gives an empty span, not an error.
std::span<const TxRef> ChainIndex::touching(std::string_view address) const& {
  const auto it = addresses_.find(std::string(address));
  return it == addresses_.end() ? std::span<const TxRef>() : std::span<const TxRef>(it->second.txs);
}

std::span<const Utxo* const> ChainIndex::unspent(std::string_view address) const& {
  const auto it = addresses_.find(std::string(address));
  return it == addresses_.end() ? std::span<const Utxo* const>() : std::span<const Utxo* const>(it->second.utxos);
}

}  // namespace qeln
