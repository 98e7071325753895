#include "ledger/header_table.h"

#include <algorithm>
#include <cstring>

#include "ledger/block.h"
#include "ledger/chain_index.h"
#include "ledger/hex.h"

namespace qeln {
namespace {

std::uint64_t prefix_of(const Hash32& hash) {
  std::uint64_t p = 0;
  std::memcpy(&p, hash.data(), sizeof p);
  return p;
}

// Above this many changed positions the lookup is sorted again whole rather
// than changed entry by entry (each a shift of the vector).
constexpr std::size_t kLookupEdits = 64;

}  // namespace

HeaderTable::HeaderTable(const Chain& chain) { follow(chain); }

void HeaderTable::follow(const Chain& chain) {
  const std::vector<Block>& blocks = chain.blocks;
  // The blocks link (each names its parent's hash), so the highest position
  // whose hash is the table's has every one below it the same too.
  std::size_t same = std::min(hashes_.size(), blocks.size());
  while (same > 0 && header_hash(blocks[same - 1].header) != hashes_[same - 1]) --same;
  if (same == hashes_.size() && same == blocks.size()) return;

  const std::size_t edits = (hashes_.size() - same) + (blocks.size() - same);
  hashes_.resize(same);
  work_.resize(same);
  u128 work = same == 0 ? 0 : work_.back();
  hashes_.reserve(blocks.size());
  work_.reserve(blocks.size());
  for (std::size_t i = same; i < blocks.size(); ++i) {
    const Hash32 hash = header_hash(blocks[i].header);
    work = saturating_add(work, block_work(blocks[i].header, hash));
    hashes_.push_back(hash);
    work_.push_back(work);
  }

  if (edits > kLookupEdits) {
    sort_lookup();
    return;
  }
  std::erase_if(by_hash_, [same](const auto& entry) { return entry.second >= same; });
  for (std::size_t i = same; i < hashes_.size(); ++i) {
    const std::pair<std::uint64_t, std::uint32_t> entry{prefix_of(hashes_[i]), static_cast<std::uint32_t>(i)};
    by_hash_.insert(std::upper_bound(by_hash_.begin(), by_hash_.end(), entry), entry);
  }
}

void HeaderTable::sort_lookup() {
  by_hash_.clear();
  by_hash_.reserve(hashes_.size());
  for (std::size_t i = 0; i < hashes_.size(); ++i) {
    by_hash_.emplace_back(prefix_of(hashes_[i]), static_cast<std::uint32_t>(i));
  }
  std::sort(by_hash_.begin(), by_hash_.end());
}

std::string HeaderTable::hash_text(std::uint64_t position) const { return to_hex(hashes_[position]); }

std::optional<std::uint64_t> HeaderTable::position_of(std::string_view hash_text) const {
  const std::optional<Hash32> hash = txid_from_text(hash_text);
  if (!hash) return std::nullopt;
  const std::uint64_t prefix = prefix_of(*hash);
  // Equal prefixes come by position: the first full match is the lowest.
  for (auto it = std::lower_bound(by_hash_.begin(), by_hash_.end(), std::make_pair(prefix, std::uint32_t{0}));
       it != by_hash_.end() && it->first == prefix; ++it) {
    if (hashes_[it->second] == *hash) return it->second;
  }
  return std::nullopt;
}

bool HeaderTable::holds(std::string_view hash_text, std::uint64_t height) const {
  if (height >= hashes_.size()) return false;
  const std::optional<Hash32> hash = txid_from_text(hash_text);
  return hash && *hash == hashes_[height];
}

std::uint64_t HeaderTable::fork_index(std::span<const std::string> locator_hashes, std::uint64_t from_height) const {
  for (const std::string& hash : locator_hashes) {
    if (const auto position = position_of(hash)) return *position;
  }
  const std::uint64_t last = hashes_.empty() ? 0 : hashes_.size() - 1;
  return std::min(last, from_height);
}

}  // namespace qeln
