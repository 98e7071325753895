#pragma once
// The chain-side steps of header sync: describing a chain by a block locator,
// finding where another chain's locator meets ours, answering with a page of
// headers carrying cumulative work, and checking a named common ancestor.
// Pure functions of a Chain whose block positions equal their heights (every
// chain that loaded). Hashes are block_hash_hex texts, compared byte for byte.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/header_table.h"
#include "ledger/records.h"
#include "p2p/messages.h"

namespace qeln::p2p {

// The largest page a GetHeaders is served (a larger max_headers is cut).
inline constexpr std::uint64_t kMaxHeadersPage = 2048;

// Hash texts from the tip down: the tip and the 11 blocks below it, then
// steps of 2, 4, 8, ... (never beyond the chain length), ending with the
// genesis block exactly once. Empty only for a chain without blocks.
std::vector<std::string> build_block_locator(const Chain& chain);

// Position of the first locator hash found in the chain (later ones are not
// looked at); when none is, min(last position, from_height). The chain must
// hold at least one block.
std::uint64_t find_locator_fork_index(const Chain& chain, std::span<const std::string> locator_hashes,
                                      std::uint64_t from_height);

// Entries for the blocks after `fork_index`, at most max_headers of them
// (2048 when 0, and never more than kMaxHeadersPage); empty when the fork
// index is at or past the tip. Work sums from genesis, saturating.
std::vector<HeaderSyncEntry> build_headers_page(const Chain& chain, std::uint64_t fork_index,
                                                std::uint64_t max_headers);

HeaderSyncEntry header_sync_entry_for_block(const Block& block, u128 cumulative_work);

// The reply to a GetHeaders: ancestor = the block at the fork index, headers
// = build_headers_page from there, heights = the entries' heights.
HeadersMessage headers_reply(const Chain& chain, const GetHeadersMessage& request);

// The pages of a chain that answers many GetHeaders (a sync asks a page per
// 2048 blocks) come from its header table (ledger/header_table.h), kept
// with the chain: the answers of find_locator_fork_index and
// build_headers_page without hashing the whole chain for each page.
std::vector<HeaderSyncEntry> headers_page(const Chain& chain, const HeaderTable& table, std::uint64_t fork_index,
                                          std::uint64_t max_headers);

// headers_reply of the chain `table` was built from: the same reply.
HeadersMessage headers_reply(const Chain& chain, const HeaderTable& table, const GetHeadersMessage& request);

// The height when the chain's block at `height` has exactly `remote_hash`.
// Errors: "common ancestor bulunamadı: height={}" (no such block), "common
// ancestor hash uyuşmuyor: height={} local={} remote={}".
Result<std::uint64_t> verify_common_ancestor(const Chain& chain, std::string_view remote_hash, std::uint64_t height);

}  // namespace qeln::p2p
