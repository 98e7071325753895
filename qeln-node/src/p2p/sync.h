#pragma once
// Header sync and block download from one peer: the peer's height, header
// pages from the fork point of our locator, a check of the common ancestor,
// and, only when the peer's last header claims strictly more cumulative work
// than our chain has, the announced blocks one by one, each checked against
// its header and its predecessor. The downloaded branch goes to fork choice,
// which alone decides by the blocks' real work; an adopted branch is written
// with the mempool (displaced transactions back in) and the stored orphans
// that now connect.
//
// One request per connection, one after another (p2p/outbound.h). Nothing
// is written unless a branch is adopted; the adoption runs under the chain
// and mempool files' locks on a fresh load of the chain, so blocks imported
// meanwhile by other writers are weighed too, never dropped. No output, no
// reputation change: callers print or log.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ledger/error.h"
#include "ledger/u128.h"

namespace qeln::p2p {

// One run holds at most this many headers and this many bytes of block
// replies; a longer branch is synced in part (a run that stops at the cap
// reports what it downloaded, and the next run goes on from there).
inline constexpr std::size_t kMaxSyncHeaders = 20'000;
inline constexpr std::size_t kMaxSyncBlockBytes = 256u * 1024 * 1024;
// The page size asked for; a page this full means more may follow.
inline constexpr std::uint64_t kSyncPageHeaders = 2048;

struct SyncResult {
  std::uint64_t peer_height = 0;        // max(reported height, last header's height or ancestor)
  std::uint64_t local_before = 0;       // local tip height at the start
  std::uint64_t local_after = 0;        // after adoption and orphan import; local_before otherwise
  bool adopted = false;
  std::uint64_t ancestor = 0;           // fork height when adopted, else the first page's ancestor
  std::uint64_t downloaded_blocks = 0;  // blocks downloaded (0 when none was requested)
  u128 remote_work = 0;                 // last header's claim; local work when no header came
  u128 local_work_before = 0;
  u128 local_work_after = 0;
  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// The nine fields as "peer_height={} local_before={} local_after={}
// adopted={} ancestor={} downloaded_blocks={} remote_work={}
// local_work_before={} local_work_after={}" (decimal, adopted true/false).
std::string format_sync_fields(const SyncResult& result);

// Runs one sync. Errors, in the order of the run: "local chain load failed:
// {}", "hello failed: {}", the HelloAck check's text, "getheaders failed:
// {}", the header page check's text, "headers paging ancestor mismatch:
// expected {}@{} got {}@{}", the common-ancestor check's text, "getblock
// failed at height {}: {}", the block reply check's text, "downloaded block
// hash mismatch at height={}: expected={} got={}", "downloaded branch
// prev_hash mismatch at height={}: expected={} got={}", "local chain load
// failed: {}" (the reload before adoption), fork choice's text, "chain save
// failed: {}", "mempool save failed: {}", the orphan import's text, "chain
// save failed after orphan import: {}". Texts may hold what the peer sent:
// escape them before printing.
boost::asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path,
                                                          std::string mempool_path, std::string orphans_path);

}  // namespace qeln::p2p
