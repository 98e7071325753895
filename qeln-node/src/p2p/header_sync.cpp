#include "p2p/header_sync.h"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "ledger/block.h"
#include "ledger/hex.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/settings.h"
#include "p2p/sync.h"
#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;

namespace {

// The hash each header names must meet the difficulty it names: a page of
// made-up heavy headers ends here, before any block is asked for (the block
// itself must then have that very hash).
Status check_headers_pow(const std::vector<HeaderSyncEntry>& headers) {
  for (const HeaderSyncEntry& h : headers) {
    Hash32 hash{};
    const bool readable = hex_decode_exact(h.hash, hash);
    if (!readable || !hash_below_target(hash, pow_target(h.difficulty))) {
      return std::unexpected(fmt::format("headers proof of work invalid at height={}: difficulty={} hash={}",
                                         h.height, h.difficulty, h.hash));
    }
  }
  return {};
}

}  // namespace

asio::awaitable<Judged<HeaderRun>> collect_headers(const std::string& peer, std::vector<std::string> locator,
                                                  std::uint64_t peer_height, SyncPace& pace,
                                                  std::chrono::steady_clock::time_point until,
                                                  std::chrono::steady_clock::time_point pages_until) {
  HeaderRun run;
  for (;;) {
    std::string to = peer;
    P2PMessage request{GetHeadersMessage{network_magic(), 0, std::move(locator), kSyncPageHeaders}};
    std::string what = "getheaders";
    Judged<std::string> reply = co_await sync_request(std::move(to), std::move(request), std::move(what), pace, until);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto check = [text = std::move(*reply)] { return parse_headers_response(text); };
    Result<HeadersPage> page = co_await run_blocking(std::move(check));
    if (!page) co_return peers_failure(std::move(page.error()));
    if (auto pow = check_headers_pow(page->headers); !pow) co_return peers_failure(std::move(pow.error()));
    if (run.headers.empty()) {
      run.ancestor_hash = page->common_ancestor_hash;
      run.ancestor_height = page->common_ancestor_height;
      // Room for the pages the peer's height says are coming, so the run is
      // not moved as it grows; a peer's claim buys no more than the cap.
      if (peer_height > run.ancestor_height) {
        run.headers.reserve(std::min<std::uint64_t>(peer_height - run.ancestor_height, kMaxSyncHeaders));
      }
    } else {
      const HeaderSyncEntry& last = run.headers.back();
      if (page->common_ancestor_hash != last.hash || page->common_ancestor_height != last.height) {
        // The peer's chain may have moved between two pages.
        co_return other_failure(fmt::format("headers paging ancestor mismatch: expected {}@{} got {}@{}", last.hash,
                                            last.height, page->common_ancestor_hash,
                                            page->common_ancestor_height));
      }
    }
    const bool full = page->headers.size() >= kSyncPageHeaders;
    const std::size_t room = kMaxSyncHeaders - run.headers.size();
    const bool capped = page->headers.size() >= room;
    if (capped) page->headers.resize(room);
    run.headers.insert(run.headers.end(), std::make_move_iterator(page->headers.begin()),
                       std::make_move_iterator(page->headers.end()));
    if (!full || capped || std::chrono::steady_clock::now() >= pages_until) co_return run;
    locator = {run.headers.back().hash};
  }
}

}  // namespace qeln::p2p
