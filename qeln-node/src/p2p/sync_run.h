#pragma once
// What every step of one sync run (p2p/sync.h) shares: the pace the peer
// must keep, the run's failure with whether it is the peer's doing, and the
// retry of a request the peer turned away. Internal to the p2p library.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "p2p/messages.h"
#include "p2p/net_error.h"
#include "p2p/outbound.h"

namespace qeln::p2p {

// A request the peer refused or reset before replying (its place for our
// address may be full for a moment) is made again, three times, after
// 200, 400 and 800 ms.
inline constexpr RequestRetry kSyncRequestRetry{3, std::chrono::milliseconds(200)};

// A run's failure, and whether it is the peer's doing (SyncVerdict).
struct Failure {
  std::string text;
  bool by_peer = false;
};

template <class T>
using Judged = std::expected<T, Failure>;

inline std::unexpected<Failure> peers_failure(std::string text) {
  return std::unexpected(Failure{std::move(text), true});
}
inline std::unexpected<Failure> other_failure(std::string text) {
  return std::unexpected(Failure{std::move(text), false});
}

// Whether a request's failure is the peer's doing: it let a frame deadline
// pass while it owed bytes (a stall), or what it sent was no valid frame
// (too large, of another network, not text). A connection refused, reset
// or closed early, or one that could not be made in time, is not held
// against it: the peer may only be away.
bool is_peers_failure(const NetError& error);

// The pace a run must keep: over each window of kPaceWindowReadTimeouts
// read time-outs, the replies it read must come to min_sync_bytes_per_second.
// A reply may take two frame deadlines, so a window sees several of them
// from a peer that sends at all; one that answers each request just inside
// its deadlines, or a byte now and then, falls below, and the run ends
// rather than hold every other peer's turn. Shared by the requests of one
// run, on any thread.
inline constexpr std::uint64_t kPaceWindowReadTimeouts = 4;

class SyncPace {
 public:
  SyncPace();

  // A reply of `bytes` was read; the failure when the window it ends fell
  // short: "sync too slow: {} bytes in {} ms, below
  // min_sync_bytes_per_second={}".
  std::optional<std::string> delivered(std::uint64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds window_;
  const std::uint64_t min_rate_;
  std::mutex mutex_;
  Clock::time_point start_ = Clock::now();
  std::uint64_t bytes_ = 0;
};

// One of the run's requests other than a block's: `message` sent to `peer`
// with kSyncRequestRetry, ended at `until` (the run's turn), its reply's
// payload counted for `pace`. Errors: "{what} failed: {}" (the peer's when
// is_peers_failure; kRequestOutOfTimeText past `until`, not the peer's),
// then the pace's (the peer's).
boost::asio::awaitable<Judged<std::string>> sync_request(std::string peer, P2PMessage message, std::string what,
                                                         SyncPace& pace, std::chrono::steady_clock::time_point until);

}  // namespace qeln::p2p
