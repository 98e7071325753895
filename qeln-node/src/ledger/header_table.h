#pragma once
// Every block's header hash, the cumulative work up to it, and the position
// of each hash: what peers ask of a chain by hash (header pages, locators,
// whether a pushed block's parent is known, which orphans the chain holds)
// answered without hashing the chain again. Made from a verified chain,
// whose block positions equal their heights, and kept with it by the
// verified-chain cache (verified_chain.h), which has it follow the chain's
// changes. Holds copies, no reference into the chain.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/records.h"
#include "ledger/sha256.h"
#include "ledger/u128.h"

namespace qeln {

class HeaderTable {
 public:
  HeaderTable() = default;
  explicit HeaderTable(const Chain& chain);

  // Makes this the table of `chain`, a chain whose first blocks are those
  // of the chain the table was made for (that chain appended to, or changed
  // by fork choice above some block): the blocks above the highest one
  // still the same are hashed, and that one; nothing below it.
  void follow(const Chain& chain);

  std::size_t size() const { return hashes_.size(); }
  const Hash32& hash(std::uint64_t position) const { return hashes_[position]; }
  // block_hash_hex of the block at `position`.
  std::string hash_text(std::uint64_t position) const;
  // The work of the blocks from genesis up to and including `position`,
  // saturating at 2^128 - 1.
  u128 work(std::uint64_t position) const { return work_[position]; }

  // The first position whose block hash is written `hash_text`, as
  // block_hash_hex writes it (64 lowercase hex digits; any other text, an
  // upper-case one too, names none).
  std::optional<std::uint64_t> position_of(std::string_view hash_text) const;
  // Whether the block at `height` has the hash written `hash_text`.
  bool holds(std::string_view hash_text, std::uint64_t height) const;
  // find_locator_fork_index of the chain: the position of the first locator
  // hash found, else min(last position, from_height).
  std::uint64_t fork_index(std::span<const std::string> locator_hashes, std::uint64_t from_height) const;

  // The same hashes and work (what a table is made of; the lookup follows).
  friend bool operator==(const HeaderTable& a, const HeaderTable& b) {
    return a.hashes_ == b.hashes_ && a.work_ == b.work_;
  }

 private:
  void sort_lookup();

  std::vector<Hash32> hashes_;
  std::vector<u128> work_;
  // (first 8 bytes of the hash, position), sorted: the lookup by hash
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash_;
};

}  // namespace qeln
