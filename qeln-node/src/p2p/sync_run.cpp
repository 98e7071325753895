/*
 * Makes one request of a sync run and decides whose fault a failure is. The request's error is
 * sorted by kind and text; a reply that did arrive is still counted against the run's shared pace,
 * which can fail the run as too slow.
 */
#include "p2p/sync_run.h"

#include <fmt/core.h>

#include "ledger/u128.h"
#include "p2p/outbound.h"
#include "p2p/settings.h"

namespace qeln::p2p {

// A time-out is told apart by its message prefix alone, so rewording those messages changes who is
// blamed.
bool is_peers_failure(const NetError& error) {
  if (error.kind == NetErrorKind::invalid_data) return true;
  return error.kind == NetErrorKind::timed_out && error.message.starts_with("p2p frame ");
}

SyncPace::SyncPace()
    : window_(std::chrono::milliseconds(kPaceWindowReadTimeouts * read_timeout_ms())),
      min_rate_(p2p_policy().min_sync_bytes_per_second) {}

std::optional<std::string> SyncPace::delivered(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  bytes_ += bytes;
  const Clock::time_point now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  // Checked only when a reply lands, so a window may run longer than window_; the real elapsed
  // time is used.
  if (elapsed < window_) return std::nullopt;
  const auto ms = static_cast<std::uint64_t>(elapsed.count());
  // Cross-multiplied in 128 bits to avoid rounding and overflow: at a minimum of 1000 over 20000
  // ms, 19999 bytes fail and 20000 pass.
  if (u128{bytes_} * 1000 < u128{min_rate_} * ms) {
    return fmt::format("sync too slow: {} bytes in {} ms, below min_sync_bytes_per_second={}", bytes_, ms,
                       min_rate_);
  }
  // Each window starts from zero, so an early burst cannot pay for a later stall.
  start_ = now;
  bytes_ = 0;
  return std::nullopt;
}

boost::asio::awaitable<Judged<std::string>> sync_request(std::string peer, P2PMessage message, std::string what,
                                                         SyncPace& pace, std::chrono::steady_clock::time_point until) {
  FrameAdmission any;
  auto reply = co_await send_request(std::move(peer), std::move(message), kSocksConnectTimeoutMs, std::move(any),
                                     kSyncRequestRetry, until);
  if (!reply) {
    std::string text = what + " failed: " + reply.error().message;
    co_return is_peers_failure(reply.error()) ? peers_failure(std::move(text)) : other_failure(std::move(text));
  }
  if (auto slow = pace.delivered(reply->size())) co_return peers_failure(std::move(*slow));
  co_return std::move(*reply);
}

}  // namespace qeln::p2p
