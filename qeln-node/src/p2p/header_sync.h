#pragma once
// The header half of a sync run (p2p/sync.h): header pages from the fork
// point of our locator, each header's proof of work checked as its page
// arrives. Internal to the p2p library.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "p2p/messages.h"
#include "p2p/sync_run.h"

namespace qeln::p2p {

// The headers a run collected after the common ancestor the first page
// named, in height order.
struct HeaderRun {
  std::vector<HeaderSyncEntry> headers;
  std::string ancestor_hash;
  std::uint64_t ancestor_height = 0;
};

// Pages of kSyncPageHeaders from the fork point of `locator`, each asked
// from the last header of the one before, until one is not full or the run
// holds kMaxSyncHeaders (the rest is cut). `peer_height` (the peer's claim)
// only sizes the room reserved. Errors, in the order of the run:
// "getheaders failed: {}" (the peer's failure when is_peers_failure), the
// pace's, the header page check's text, "headers proof of work invalid at
// height={}: difficulty={} hash={}" (all the peer's), then "headers paging
// ancestor mismatch: expected {}@{} got {}@{}" (not: the peer's chain may
// have moved between two pages).
// Every request ends at `until` (the run's turn), and no page after the
// first is asked for from `pages_until` on: the headers so far are the
// run's, so a slow peer's turn leaves time for their blocks and the next
// turn goes on from there.
boost::asio::awaitable<Judged<HeaderRun>> collect_headers(const std::string& peer, std::vector<std::string> locator,
                                                         std::uint64_t peer_height, SyncPace& pace,
                                                         std::chrono::steady_clock::time_point until,
                                                         std::chrono::steady_clock::time_point pages_until);

}  // namespace qeln::p2p
