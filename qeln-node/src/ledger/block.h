#pragma once
// Block identity and proof of work: the header hash, the target of a
// difficulty, the nonce search, block timestamps and work, the merkle root
// and the structural check every block passes first. Pure functions; only
// next_block_timestamp reads the clock. (The compact block writer,
// serialize_block_compact, is in ledger_json.h.)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger/error.h"
#include "ledger/ledger_json.h"
#include "ledger/records.h"
#include "ledger/sha256.h"
#include "ledger/u128.h"

namespace qeln {

// "version:prev_hash:merkle_root:timestamp:difficulty:nonce:height", the two
// texts exactly as stored.
std::string header_text(const BlockHeader& header);
// Double SHA-256 of header_text; block_hash_hex is its lowercase hex, the
// block's identifier everywhere.
Hash32 header_hash(const BlockHeader& header);
std::string block_hash_hex(const BlockHeader& header);

// 2^(256-d) - 1 as 32 big-endian bytes (all zero for d >= 256).
Hash32 pow_target(std::uint32_t difficulty);
// Whether the hash, read big-endian, is strictly below the target.
bool hash_below_target(const Hash32& hash, const Hash32& target);
bool meets_pow(const BlockHeader& header);
// The same for a header whose hash is already known.
bool meets_pow(const BlockHeader& header, const Hash32& hash);
// Whether the header's difficulty is one the rules can ask for (1..250) and
// its hash meets it: only then is the work it claims real. Error: "proof of
// work invalid: difficulty={} hash={}".
Status check_own_pow(const BlockHeader& header);

// Searches nonces from the header's current one (wrapping; each wrap adds one
// to the timestamp) until the header meets its target; returns the nonce,
// which is also left in the header. Never gives up: callers only mine
// difficulties below 256.
std::uint64_t mine_nonce(BlockHeader& header);

// The same search cut into ranges, so that callers may search several at
// once. A try is numbered by its offset from the header's current nonce in
// mine_nonce's order (the nonce counts up and wraps, each wrap adding one to
// the timestamp): the lowest offset that meets the target is the try
// mine_nonce stops at.
//
// advance_nonce moves the header `offset` tries on; search_nonces gives the
// lowest offset in [first, first + count) that meets the target, or none,
// and leaves the header as it is.
void advance_nonce(BlockHeader& header, std::uint64_t offset);
std::optional<std::uint64_t> search_nonces(const BlockHeader& header, std::uint64_t first, std::uint64_t count);

// max(now, previous + 1), saturating at 2^64 - 1.
std::uint64_t next_block_timestamp(std::uint64_t previous_timestamp);

// Leading zero bits of a hash (256 for the all-zero hash).
unsigned leading_zero_bits(const Hash32& hash);
// 2^d (2^128 - 1 from d = 127 on), plus 2^min(z-d,126) - 1 when the hash has
// z > d leading zero bits; saturating.
u128 block_work(const BlockHeader& header);
u128 block_work(const BlockHeader& header, const Hash32& hash);

// SHA-256 twice over left || right.
Hash32 merkle_pair_hash(const Hash32& left, const Hash32& right);
// One merkle level up: pairs of consecutive values, the last one paired with
// itself when the count is odd.
std::vector<Hash32> merkle_pair_hashes(std::span<const Hash32> level);
// Hex of the merkle root over the transaction ids; the zero hash text for no
// transactions.
std::string compute_merkle_root(std::span<const Transaction> transactions);
// The same from the transaction ids (the leaves, in block order).
std::string merkle_root_of_ids(std::vector<Hash32> leaves);

// Non-empty, coinbase first, merkle root equal (exact text), every
// transaction with inputs and outputs; the first failure's text otherwise.
Status check_block_structure(const Block& block);
// The same with the merkle root over the block's transactions already
// computed (compute_merkle_root of them).
Status check_block_structure(const Block& block, std::string_view computed_merkle_root);

}  // namespace qeln
