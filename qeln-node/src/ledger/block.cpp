/*
 * Turns block headers into hashes, tests and searches for proof of work, measures work, and checks
 * merkle roots and block structure. A header passes through header_text and header_hash, and the
 * resulting hash feeds meets_pow, check_own_pow and block_work. mine_nonce calls search_nonces
 * range by range; that search builds the header text itself and must match header_text byte for
 * byte, or it would return nonces that header_hash does not confirm. Overloads taking a hash or
 * merkle root rely on the caller to pass the one belonging to that block.
 */
#include "ledger/block.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ledger/clock.h"
#include "ledger/consensus.h"
#include "ledger/hex.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

// The largest 64-bit value has 20 digits, so the buffer suffices; to_chars writes no terminator,
// hence the append up to its end pointer.
void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// "version:prev_hash:merkle_root:timestamp:difficulty:", the part of the
// header text that stays fixed while the nonce changes.
std::string header_prefix(const BlockHeader& h) {
  std::string text;
  text.reserve(h.prev_hash.size() + h.merkle_root.size() + 64);
  append_number(text, h.version);
  text.push_back(':');
  text.append(h.prev_hash);
  text.push_back(':');
  text.append(h.merkle_root);
  text.push_back(':');
  append_number(text, h.timestamp);
  text.push_back(':');
  append_number(text, h.difficulty);
  text.push_back(':');
  return text;
}

}  // namespace

std::string header_text(const BlockHeader& h) {
  std::string text = header_prefix(h);
  append_number(text, h.nonce);
  text.push_back(':');
  append_number(text, h.height);
  return text;
}

Hash32 header_hash(const BlockHeader& header) { return sha256d(header_text(header)); }

std::string block_hash_hex(const BlockHeader& header) { return to_hex(header_hash(header)); }

Hash32 pow_target(std::uint32_t difficulty) {
  Hash32 target;
  target.fill(0xFF);
  // Difficulty 12 gives one zero byte, then 0xFF >> 4 = 0x0F, then 0xFF to the end. From 256 on
  // all 32 bytes are zero, and the test below keeps the index inside the array.
  const std::size_t zero_bytes = std::min<std::size_t>(difficulty / 8, 32);
  std::fill_n(target.begin(), zero_bytes, 0x00);
  if (difficulty < 256 && difficulty % 8 != 0) target[difficulty / 8] = static_cast<std::uint8_t>(0xFF >> (difficulty % 8));
  return target;
}

bool hash_below_target(const Hash32& hash, const Hash32& target) {
  // memcmp compares unsigned bytes from the first one, which is big-endian number order. An equal
  // hash fails, so nothing meets the all-zero target.
  return std::memcmp(hash.data(), target.data(), hash.size()) < 0;
}

bool meets_pow(const BlockHeader& header) { return meets_pow(header, header_hash(header)); }

bool meets_pow(const BlockHeader& header, const Hash32& hash) {
  return hash_below_target(hash, pow_target(header.difficulty));
}

Status check_own_pow(const BlockHeader& header) {
  const Hash32 hash = header_hash(header);
  // The range test is needed beside meets_pow: difficulty 0 has a target of all 0xFF bytes, which
  // nearly every hash meets.
  if (header.difficulty >= MIN_DIFFICULTY && header.difficulty <= MAX_DIFFICULTY && meets_pow(header, hash)) return {};
  return std::unexpected(fmt::format("proof of work invalid: difficulty={} hash={}", header.difficulty, to_hex(hash)));
}

std::uint64_t mine_nonce(BlockHeader& header) {
  constexpr std::uint64_t kRange = 1 << 20;
  for (std::uint64_t first = 0;; first += kRange) {
    // The header stays unchanged between ranges, so `first` keeps counting from the original nonce
    // and the hit is applied once.
    if (const auto hit = search_nonces(header, first, kRange)) {
      advance_nonce(header, *hit);
      return header.nonce;
    }
  }
}

// With nonce 2^64 - 1 and offset 3, the nonce becomes 2 and the timestamp grows by one.
void advance_nonce(BlockHeader& header, std::uint64_t offset) {
  const std::uint64_t nonce = header.nonce + offset;
  if (nonce < header.nonce) ++header.timestamp;  // wrapped (offsets stay below 2^64: once at most)
  header.nonce = nonce;
}

std::optional<std::uint64_t> search_nonces(const BlockHeader& header, std::uint64_t first, std::uint64_t count) {
  const Hash32 target = pow_target(header.difficulty);
  const std::string height_tail = fmt::format(":{}", header.height);
  BlockHeader h = header;
  advance_nonce(h, first);
  std::uint64_t done = 0;
  while (done < count) {
    // The text before the nonce stays fixed until the nonce wraps.
    Sha256 prefix_state;
    // The fixed text is hashed once per segment and the state copied for each try. It is rebuilt
    // after a wrap because the timestamp in it has changed.
    prefix_state.update(header_prefix(h));
    // Tries left before the nonce returns to 0, the current one included: 2 for nonce 2^64 - 2.
    // Nonce 0 needs its own case, since 0 - 0 would give an empty segment and the loop would not
    // advance.
    const std::uint64_t until_wrap = h.nonce == 0 ? UINT64_MAX : 0 - h.nonce;
    const std::uint64_t segment = std::min(count - done, until_wrap);
    char suffix[64];
    for (std::uint64_t i = 0; i < segment; ++i, ++h.nonce) {
      char* end = std::to_chars(suffix, suffix + 24, h.nonce).ptr;
      std::memcpy(end, height_tail.data(), height_tail.size());
      end += height_tail.size();
      Sha256 state = prefix_state;
      state.update(std::string_view(suffix, static_cast<std::size_t>(end - suffix)));
      // Hashing the finished digest again gives the same double SHA-256 as header_hash. The result
      // is an offset from the caller's nonce, not a nonce.
      if (hash_below_target(sha256(state.finish()), target)) return first + done + i;
    }
    done += segment;
    if (h.nonce == 0) ++h.timestamp;  // this segment ran to the wrap
  }
  return std::nullopt;
}

std::uint64_t next_block_timestamp(std::uint64_t previous_timestamp) {
  // Without this case the largest timestamp would wrap to 0 and the result would fall back to the
  // clock, before the previous block.
  const std::uint64_t next = previous_timestamp == UINT64_MAX ? UINT64_MAX : previous_timestamp + 1;
  return std::max(unix_now(), next);
}

unsigned leading_zero_bits(const Hash32& hash) {
  unsigned bits = 0;
  for (const std::uint8_t byte : hash) {
    if (byte == 0) {
      bits += 8;
      continue;
    }
    // The builtin counts in 32 bits, so 24 is taken off: byte 0x10 gives 27 - 24 = 3. Zero bytes
    // are handled above because its result for 0 is undefined.
    return bits + static_cast<unsigned>(__builtin_clz(byte)) - 24;
  }
  return bits;
}

u128 block_work(const BlockHeader& header) { return block_work(header, header_hash(header)); }

u128 block_work(const BlockHeader& header, const Hash32& hash) {
  const std::uint32_t d = header.difficulty;
  const u128 base = d <= 126 ? static_cast<u128>(1) << d : U128_MAX;
  const unsigned z = leading_zero_bits(hash);
  if (z <= d) return base;
  // For d = 4 and z = 6 the work is 16 + (2^2 - 1) = 19. The cap keeps the shift inside 128 bits.
  const unsigned extra = std::min<unsigned>(z - d, 126);
  return saturating_add(base, (static_cast<u128>(1) << extra) - 1);
}

Hash32 merkle_pair_hash(const Hash32& left, const Hash32& right) {
  std::uint8_t both[64];
  std::memcpy(both, left.data(), 32);
  std::memcpy(both + 32, right.data(), 32);
  return sha256d(std::span<const std::uint8_t>(both, sizeof both));
}

std::vector<Hash32> merkle_pair_hashes(std::span<const Hash32> level) {
  std::vector<Hash32> next;
  next.reserve((level.size() + 1) / 2);
  for (std::size_t i = 0; i < level.size(); i += 2) {
    // Three ids a, b, c give the pairs ab and cc, and the next level joins those two.
    next.push_back(merkle_pair_hash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
  }
  return next;
}

std::string compute_merkle_root(std::span<const Transaction> transactions) {
  std::vector<Hash32> level;
  level.reserve(transactions.size());
  for (const Transaction& tx : transactions) level.push_back(compute_txid(tx));
  return merkle_root_of_ids(std::move(level));
}

// A single id is its own root: the loop does not run and the id is returned without further
// hashing.
std::string merkle_root_of_ids(std::vector<Hash32> level) {
  if (level.empty()) return std::string(ZERO_HASH_HEX);
  while (level.size() > 1) level = merkle_pair_hashes(level);
  return to_hex(level[0]);
}

Status check_block_structure(const Block& block) {
  // Tested here before the root is computed, and again in the overload because that can be called
  // directly.
  if (block.transactions.empty()) return std::unexpected("Blok boş — en az coinbase işlemi gerekli");
  return check_block_structure(block, compute_merkle_root(block.transactions));
}

Status check_block_structure(const Block& block, std::string_view computed) {
  if (block.transactions.empty()) return std::unexpected("Blok boş — en az coinbase işlemi gerekli");
  if (!is_coinbase_inputs(block.transactions[0].inputs)) return std::unexpected("İlk işlem coinbase değil");
  // The roots are compared as text, so the same value written with upper-case hex letters is
  // refused.
  if (computed != block.header.merkle_root) {
    return std::unexpected(fmt::format("Merkle root uyuşmuyor: header={} hesaplanan={}", block.header.merkle_root, computed));
  }
  // Index 0 is included, so the coinbase needs outputs as well; the error reports this zero-based
  // index.
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    if (tx.inputs.empty() || tx.outputs.empty()) return std::unexpected(fmt::format("İşlem {} geçersiz yapıda", i));
  }
  return {};
}

}  // namespace qeln
