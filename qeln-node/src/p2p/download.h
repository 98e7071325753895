#pragma once
// The block download of one sync run (p2p/sync.h): the blocks of the
// headers collected, fetched several at once from one peer and checked in
// height order. Internal to the p2p library.
//
// Order. A block is kept only when every block below it was, and when it
// has its header's hash, meets its own proof of work and names the block
// before it (the first: the ancestor) as its parent. The first failure in
// height order ends the download, exactly as one request after another
// would; what came above it is dropped.
//
// Memory. A ReplyBudget of max_sync_memory_bytes (p2p/reply_budget.h)
// admits the replies as their lengths are read, before their payloads are,
// as if one after another: the first reply that the blocks kept before it
// leave no room for ends the download (`capped`). A reply that waits for
// its turn longer than `turn_wait` ends it at its block, as a failure that
// is not the peer's doing.
//
// Stops at the first of: a failure in height order, the cap, the end of the
// run's turn (`until`: every request in flight ends then, and the first
// block in height order not yet kept is where it stopped, `out_of_time`),
// the pace (SyncPace, the peer's doing), an exception (rethrown).
//
// Room. A lane takes block `next_start` only while
//   next_start - next_check - held < ahead    (ahead = 2 * parallel)
// next_check being the lowest block not yet checked and `held` the small
// replies the lanes hold undecoded. A lane holds at most one and finishes
// it before it waits for room or ends, so a held reply never holds up the
// checks; blocks started and not checked are at most ahead + lanes, and one
// slow reply does not stop the other lanes at once.
//
// Threads. Up to `parallel` lanes, each a coroutine on one of the
// single-thread contexts of current_runtime().connection_executor(): a lane
// requests one block at a time on a connection of its own and, while the
// peer answers, finishes its reply before: decodes it and, under the
// download's lock, checks what is then next in height order. A reply under
// 256 KiB is decoded on its lane's thread, a larger one on the blocking
// pool, from where it comes back to its lane: no reply goes to another
// lane. A job on the blocking pool runs the kept blocks' block-alone checks
// (signatures, ids, merkle root) in batches while the download goes on;
// fork choice then reuses them.
//
// Lifetime. The lanes and the checker job share the download's state; the
// download returns only once all of them have ended, so `headers` and
// `pace` (the caller's) are only borrowed for the call.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ledger/block.h"
#include "ledger/block_checks.h"
#include "ledger/u128.h"
#include "p2p/messages.h"
#include "p2p/sync_run.h"

namespace qeln::p2p {

struct Download {
  std::vector<Block> blocks;        // the blocks kept, in height order: those of headers[0 .. size)
  std::vector<BlockChecks> checks;  // check_block_alone of each kept block
  u128 delivered_work = 0;          // the work of the kept blocks' own headers
  std::optional<std::string> error;  // what ended the download at block blocks.size(), if anything did
  bool error_by_peer = false;        // with `error`: it is the peer's doing (SyncVerdict)
  bool capped = false;               // stopped at max_sync_memory_bytes at block blocks.size()
  bool out_of_time = false;          // stopped at the end of the run's turn at block blocks.size()
};

struct DownloadLimits {
  std::size_t parallel = 1;  // lanes (requests in flight); 0 counts as 1
  std::chrono::milliseconds turn_wait;  // a reply's wait for its turn in the memory budget, at most
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();  // the run's turn
};

// The longest the requests below a block reply could take under their own
// deadlines, for `peer`: each of kSyncRequestRetry's attempts a connect
// (write_timeout_ms, or kSocksConnectTimeoutMs through the proxy), a write
// (write_timeout_ms) and a wait for the reply's header (read_timeout_ms),
// the pauses between them, and a second for the reply its lane finishes in
// that wait. A reply's turn comes within this unless something is stuck.
std::chrono::milliseconds reply_turn_wait(const std::string& peer);

// The blocks of `headers` (after the block `ancestor_hash`) from `peer`,
// kept and stopped as above; each reply read counts for `pace`, whose
// failure ends the download as the peer's. Errors, per block in height
// order: "getblock failed at height {}: {}" (the request's text, or "block
// reply timed out after {} ms waiting for room within
// max_sync_memory_bytes={}"), the block reply check's text, "downloaded
// block hash mismatch at height={}: expected={} got={}", "downloaded block
// proof of work invalid at height={}: difficulty={} hash={}", "downloaded
// branch prev_hash mismatch at height={}: expected={} got={}"; the pace's
// "sync too slow: ...". An exception of a lane or of the checks ends the
// download and is rethrown.
boost::asio::awaitable<Download> download_blocks(const std::string& peer, const std::vector<HeaderSyncEntry>& headers,
                                                 std::string ancestor_hash, DownloadLimits limits, SyncPace& pace);

}  // namespace qeln::p2p
