/*
 * Finds where two chains part and serves the headers that follow. A locator samples block hashes
 * from the tip down; the fork search turns such a list back into a position, and the page builders
 * start one block after it. The reply builders run these two steps in that order and name the
 * block at the fork as common ancestor. One set of functions hashes and sums the chain on each
 * call, the other reads the same values from a header table. No state is kept between calls.
 */
#include "p2p/locator.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>

#include "ledger/block.h"
#include "p2p/settings.h"

namespace qeln::p2p {

std::vector<std::string> build_block_locator(const Chain& chain) {
  std::vector<std::string> locator;
  const std::uint64_t count = chain.blocks.size();
  if (count == 0) return locator;
  std::uint64_t position = count - 1;
  std::uint64_t step = 1;
  std::uint64_t moves = 0;
  for (;;) {
    locator.push_back(block_hash_hex(chain.blocks[position].header));
    if (position == 0) break;
    // Stops at 0 instead of wrapping the unsigned position, so the walk ends on genesis. With 100
    // blocks it lists 99 down to 88, then 86, 82, 74, 58, 26 and 0.
    position = position > step ? position - step : 0;
    ++moves;
    if (moves >= 11) step = std::min(step * 2, count);
  }
  return locator;
}

std::uint64_t find_locator_fork_index(const Chain& chain, std::span<const std::string> locator_hashes,
                                      std::uint64_t from_height) {
  std::unordered_map<std::string, std::uint64_t> positions;
  positions.reserve(chain.blocks.size());
  // emplace keeps the first position should a hash occur twice.
  for (std::uint64_t i = 0; i < chain.blocks.size(); ++i) positions.emplace(block_hash_hex(chain.blocks[i].header), i);
  // The order of the locator decides: sent tip first, its first match is the highest listed block
  // both chains hold.
  for (const std::string& hash : locator_hashes) {
    if (auto it = positions.find(hash); it != positions.end()) return it->second;
  }
  const std::uint64_t last = chain.blocks.empty() ? 0 : chain.blocks.size() - 1;
  // No hash matched here, so the position is only the requested height cut to the tip. An empty
  // chain gives 0, which callers must check against the size.
  return std::min(last, from_height);
}

HeaderSyncEntry header_sync_entry_for_block(const Block& block, u128 cumulative_work) {
  const BlockHeader& h = block.header;
  return HeaderSyncEntry{h.height, block_hash_hex(h), h.prev_hash, h.timestamp, h.difficulty, cumulative_work};
}

std::vector<HeaderSyncEntry> build_headers_page(const Chain& chain, std::uint64_t fork_index,
                                                std::uint64_t max_headers) {
  std::vector<HeaderSyncEntry> page;
  const std::uint64_t count = chain.blocks.size();
  // The first test also keeps fork_index + 1 from wrapping to 0 at the largest value.
  if (fork_index >= count || fork_index + 1 >= count) return page;
  const std::uint64_t start = fork_index + 1;
  const std::uint64_t limit = std::min(max_headers == 0 ? kDefaultMaxHeaders : max_headers, kMaxHeadersPage);
  // Cutting the limit to the blocks left before adding keeps the sum within count: 5000 blocks,
  // fork 2999 and a limit of 500 give positions 3000 to 3499.
  const std::uint64_t end = start + std::min(limit, count - start);
  page.reserve(end - start);
  u128 work = 0;
  // Starts at genesis, not at start, because each entry's work includes all blocks below it.
  for (std::uint64_t i = 0; i < end; ++i) {
    work = saturating_add(work, block_work(chain.blocks[i].header));
    if (i >= start) page.push_back(header_sync_entry_for_block(chain.blocks[i], work));
  }
  return page;
}

HeadersMessage headers_reply(const Chain& chain, const GetHeadersMessage& request) {
  const std::uint64_t fork = find_locator_fork_index(chain, request.locator_hashes, request.from_height);
  HeadersMessage reply;
  reply.network_magic = network_magic();
  // False only for an empty chain; at the tip the ancestor is still named, with no headers after
  // it.
  if (fork < chain.blocks.size()) {
    reply.common_ancestor_hash = block_hash_hex(chain.blocks[fork].header);
    reply.common_ancestor_height = chain.blocks[fork].header.height;
  }
  reply.headers = build_headers_page(chain, fork, request.max_headers);
  reply.heights.reserve(reply.headers.size());
  for (const HeaderSyncEntry& e : reply.headers) reply.heights.push_back(e.height);
  return reply;
}

// The count comes from the table while headers come from the chain, so the table must not cover
// more blocks than the chain holds. Work is read per position, which lets the loop begin at start.
std::vector<HeaderSyncEntry> headers_page(const Chain& chain, const HeaderTable& table, std::uint64_t fork_index,
                                          std::uint64_t max_headers) {
  std::vector<HeaderSyncEntry> page;
  const std::uint64_t count = table.size();
  if (fork_index >= count || fork_index + 1 >= count) return page;
  const std::uint64_t start = fork_index + 1;
  const std::uint64_t limit = std::min(max_headers == 0 ? kDefaultMaxHeaders : max_headers, kMaxHeadersPage);
  const std::uint64_t end = start + std::min(limit, count - start);
  page.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) {
    const BlockHeader& h = chain.blocks[i].header;
    page.push_back(
        HeaderSyncEntry{h.height, table.hash_text(i), h.prev_hash, h.timestamp, h.difficulty, table.work(i)});
  }
  return page;
}

HeadersMessage headers_reply(const Chain& chain, const HeaderTable& table, const GetHeadersMessage& request) {
  const std::uint64_t fork = table.fork_index(request.locator_hashes, request.from_height);
  HeadersMessage reply;
  reply.network_magic = network_magic();
  if (fork < chain.blocks.size()) {
    reply.common_ancestor_hash = table.hash_text(fork);
    reply.common_ancestor_height = chain.blocks[fork].header.height;
  }
  reply.headers = headers_page(chain, table, fork, request.max_headers);
  reply.heights.reserve(reply.headers.size());
  for (const HeaderSyncEntry& e : reply.headers) reply.heights.push_back(e.height);
  return reply;
}

Result<std::uint64_t> verify_common_ancestor(const Chain& chain, std::string_view remote_hash, std::uint64_t height) {
  // Must precede the lookup, since height is used directly as a position: a chain of 10 blocks
  // accepts 0 to 9.
  if (height >= chain.blocks.size()) return std::unexpected(fmt::format("common ancestor bulunamadı: height={}", height));
  const std::string local = block_hash_hex(chain.blocks[height].header);
  if (local != remote_hash) {
    return std::unexpected(
        fmt::format("common ancestor hash uyuşmuyor: height={} local={} remote={}", height, local, remote_hash));
  }
  return height;
}

}  // namespace qeln::p2p
