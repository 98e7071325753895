#pragma once
// Header sync and block download from one peer: the peer's height, header
// pages from the fork point of our locator, a check of the common ancestor,
// and, only when the peer's last header claims strictly more cumulative work
// than our chain has, the announced blocks, each checked against its header,
// its own proof of work and its predecessor. The downloaded branch goes to
// fork choice, which alone decides by the blocks' real work; an adopted
// branch is written with the mempool (displaced transactions back in) and
// the stored orphans that now connect.
//
// A lying peer costs little: each header's hash must meet the difficulty it
// names as the pages arrive, the work claimed must not exceed what the
// headers' own difficulties and hashes give from the common ancestor before
// any block is asked for, each block must have that hash and meet its own
// difficulty as it arrives, and one run holds at most
// max_sync_memory_bytes of block replies (p2p/settings.h), counted as each
// reply's length is read, before its payload is; fork choice takes the
// blocks over rather than copying them. A peer whose blocks do not deliver
// the work its headers claimed is named for a penalty (SyncVerdict).
//
// One request per connection (p2p/outbound.h), closed as soon as its reply
// is read, so a run holds no more connections than requests in flight; a
// request the peer refused or reset before replying is made again a few
// times after a short pause (its share for our address may be full for a
// moment). Block requests run several at once, each worker on a
// single-thread context of its own, checked in height order, so the first
// failure is the one a download one block after another would meet.
//
// A slow peer cannot hold a run: over each window of four read time-outs,
// the replies must come to min_sync_bytes_per_second (p2p/settings.h), or
// the run ends; a run given a turn (SyncOptions) ends with it. A reply that
// keeps arriving at kFrameMinBytesPerSecond (p2p/frame.h) is not timed out,
// so a peer behind a slow link syncs. Their signatures are checked on every core while the
// download goes on, and fork choice reuses the verdicts. Nothing is written
// unless a branch is adopted; the adoption runs under the chain and mempool
// files' locks on a fresh load of the chain, so blocks imported meanwhile by
// other writers are weighed too, never dropped. No output, no reputation
// change: callers print or log.
//
// Where it is: the run in sync.cpp; the header pages in header_sync.h, the
// block download in download.h (its memory budget in reply_budget.h), the
// adoption in adoption.h, and what the steps share (the pace, the run's
// failure, the retry) in sync_run.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ledger/error.h"
#include "ledger/u128.h"
#include "ledger/verified_chain.h"

namespace qeln::p2p {

// One run holds at most this many headers, and at most
// max_sync_memory_bytes of block replies: a longer branch is synced in part
// when that part already claims more work than our chain (a run that stops
// at a cap reports what it downloaded, and the next run goes on from
// there); otherwise it is refused.
inline constexpr std::size_t kMaxSyncHeaders = 20'000;
// Block requests in flight at once, each on its own connection: half of
// what a serving node grants one address by default
// (max_connections_per_address, 8), so that two syncs through one address
// (two nodes behind one router) fit it.
inline constexpr std::size_t kSyncParallelDownloads = 4;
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

struct SyncOptions {
  std::size_t parallel_downloads = kSyncParallelDownloads;  // 1: one block after another
  // The run's turn: nothing of it waits past this from its start (0: no
  // end). A download cut short keeps its blocks so far as a branch capped
  // at max_sync_memory_bytes is kept: adopted when they outweigh our chain
  // by their claim (and then by fork choice), so the next turn goes on from
  // there.
  std::chrono::milliseconds turn{0};
  // The owner of the chain file the run reads and changes (one of the run's own
  // when none), outliving the run. A pointer, not a handle: the options stay
  // trivially copyable, since GCC 12 may destroy a by-value coroutine
  // argument's temporary twice.
  const VerifiedChains* chains = nullptr;
};

// Runs one sync. Errors, in the order of the run: "local chain load failed:
// {}", "hello failed: {}", the HelloAck check's text, "getheaders failed:
// {}", the header page check's text, "headers proof of work invalid at
// height={}: difficulty={} hash={}", "headers paging ancestor mismatch:
// expected {}@{} got {}@{}", the common-ancestor check's text, "headers
// claim more work than their difficulties give: height={} claimed={}
// given={}", then per
// block in height order "getblock failed at height {}: {}", the block reply
// check's text, "downloaded block hash mismatch at height={}: expected={}
// got={}", "downloaded block proof of work invalid at height={}:
// difficulty={} hash={}", "downloaded branch prev_hash mismatch at
// height={}: expected={} got={}"; at any reply from the Hello on, "sync too
// slow: {} bytes in {} ms, below min_sync_bytes_per_second={}"; at any
// request, "{what} failed: request out of time" past the turn (Hello,
// GetHeaders), the download being kept as said above; then "sync branch
// refused: the blocks up to height={} need more than
// max_sync_memory_bytes={} and do not outweigh the local chain", "sync turn
// over after {} ms at height={}: the blocks kept do not outweigh the local
// chain", "local chain load failed: {}" (the reload before
// adoption), fork choice's text, "chain save failed: {}", "mempool save
// failed: {}", the orphan import's text, "chain save failed after orphan
// import: {}". Texts may hold what the peer sent: escape them before
// printing.
boost::asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path,
                                                          std::string mempool_path, std::string orphans_path);
boost::asio::awaitable<Result<SyncResult>> sync_with_peer(std::string peer, std::string chain_path,
                                                          std::string mempool_path, std::string orphans_path,
                                                          SyncOptions options);

// A run and what it says of the peer: `penalty`, when set, is the reason to
// penalize it: "headers claim more work than their difficulties give: ..."
// (the run's failure too), or "sync blocks do not deliver the claimed work:
// height={} claimed={} delivered={}": the last block kept claimed more
// cumulative work than the local chain up to the ancestor and the kept
// blocks' own headers make (a header naming a higher difficulty than its
// block carries). Honest claims are exact, so only a lie is caught; the
// second is judged on the blocks kept, whether the run then adopts, refuses
// or fails.
// `failed_by_peer`: the run failed by the peer's doing: too slow, a frame
// deadline passed while it owed bytes, a frame too large or otherwise
// invalid, a reply that is not the one asked for, a header or block that is
// wrong or makes no valid branch. Not a connection refused, reset or closed
// early, a chain that moved between pages or has another genesis, a branch
// past max_sync_memory_bytes, a block reply that waited for room longer
// than the requests below it could take, the end of the run's turn, nor a
// failure of the local files.
struct SyncVerdict {
  Result<SyncResult> outcome;
  std::optional<std::string> penalty;
  bool failed_by_peer = false;
};
boost::asio::awaitable<SyncVerdict> sync_with_peer_judged(std::string peer, std::string chain_path,
                                                          std::string mempool_path, std::string orphans_path,
                                                          SyncOptions options);

}  // namespace qeln::p2p
