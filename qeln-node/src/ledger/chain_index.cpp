#include "ledger/chain_index.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ledger/transaction.h"

namespace qeln {
namespace {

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
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

ChainIndex::ChainIndex(ChainHandle chain, const ParallelFor& run) : chain_(std::move(chain)) {
  const std::vector<Block>& blocks = chain_->blocks;
  block_start_.reserve(blocks.size() + 1);
  std::size_t total = 0;
  for (const Block& b : blocks) {
    block_start_.push_back(total);
    total += b.transactions.size();
  }
  block_start_.push_back(total);
  txids_.resize(total);
  run(blocks.size(), [&](std::size_t b) {
    for (std::size_t t = 0; t < blocks[b].transactions.size(); ++t) {
      txids_[block_start_[b] + t] = compute_txid(blocks[b].transactions[t]);
    }
  });

  by_id_.reserve(total);
  for (std::size_t i = 0; i < total; ++i) by_id_.emplace_back(prefix_of(txids_[i]), static_cast<std::uint32_t>(i));
  std::sort(by_id_.begin(), by_id_.end());

  const auto note = [this](const std::string& address, TxRef ref) {
    std::vector<TxRef>& txs = addresses_[address].txs;
    if (txs.empty() || txs.back() != ref) txs.push_back(ref);
  };
  for (std::uint32_t b = 0; b < blocks.size(); ++b) {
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
}

TxRef ChainIndex::ref_of(std::size_t flat) const {
  const auto next = std::upper_bound(block_start_.begin(), block_start_.end(), flat);
  const auto block = static_cast<std::uint32_t>(next - block_start_.begin() - 1);
  return TxRef{block, static_cast<std::uint32_t>(flat - block_start_[block])};
}

const TxOutput* ChainIndex::find_output(std::string_view txid, std::uint32_t vout) const& {
  const std::optional<Hash32> id = txid_from_text(txid);
  if (!id) return nullptr;
  const std::uint64_t prefix = prefix_of(*id);
  auto it = std::upper_bound(by_id_.begin(), by_id_.end(), std::make_pair(prefix, UINT32_MAX));
  // The last transaction of that id in chain order: walk back over equal prefixes.
  while (it != by_id_.begin()) {
    --it;
    if (it->first != prefix) break;
    if (txids_[it->second] != *id) continue;
    const TxRef ref = ref_of(it->second);
    const std::vector<TxOutput>& outputs = chain_->blocks[ref.block].transactions[ref.tx].outputs;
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

std::span<const TxRef> ChainIndex::touching(std::string_view address) const& {
  const auto it = addresses_.find(std::string(address));
  return it == addresses_.end() ? std::span<const TxRef>() : std::span<const TxRef>(it->second.txs);
}

std::span<const Utxo* const> ChainIndex::unspent(std::string_view address) const& {
  const auto it = addresses_.find(std::string(address));
  return it == addresses_.end() ? std::span<const Utxo* const>() : std::span<const Utxo* const>(it->second.utxos);
}

}  // namespace qeln
