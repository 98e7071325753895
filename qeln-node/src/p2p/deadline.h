#pragma once
// Racing one asynchronous operation against a deadline. The operation is
// cancelled when the deadline passes first; both are awaited to the end, so
// nothing refers to the caller's buffers after return.
//
// The calling coroutine must run on a strand (or a one-thread executor):
// the two completion handlers run on the coroutine's executor.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>

#include "p2p/net_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qeln::p2p {

using SteadyTime = std::chrono::steady_clock::time_point;

// now + ms, stopping at the largest representable time.
inline SteadyTime deadline_after(std::uint64_t ms) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return SteadyTime::max();
  return now + std::chrono::milliseconds(ms);
}

struct RaceOutcome {
  bool timed_out = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// `op` is a deferred operation completing with (error_code) or
// (error_code, size_t).
template <class DeferredOp>
boost::asio::awaitable<RaceOutcome> race_deadline(DeferredOp op, SteadyTime deadline) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto group = asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  RaceOutcome out;
  const std::array<std::size_t, 2>& order = std::get<0>(result);
  out.timed_out = order[0] == 1;
  out.ec = std::get<1>(result);
  if constexpr (std::tuple_size_v<decltype(result)> == 4) out.bytes = std::get<2>(result);
  co_return out;
}

// A read deadline that moves with the bytes: `allowance` for the first byte
// and for each stall, and in all no longer than the allowance plus the time
// the bytes received take at `min_bytes_per_second`, but never before
// `allowance` from the start. A peer that keeps sending at no less than that
// rate is not timed out however long its frame; one that sends a byte now
// and then is, as soon as its average falls below. `until` is a hard end
// past which nothing is waited for.
class PacedDeadline {
 public:
  PacedDeadline(SteadyTime start, std::chrono::milliseconds allowance, std::uint64_t min_bytes_per_second,
                SteadyTime until = SteadyTime::max());

  // `bytes` more arrived at `now`.
  void arrived(std::size_t bytes, SteadyTime now);
  SteadyTime deadline() const;

 private:
  SteadyTime start_;
  SteadyTime last_;
  std::chrono::milliseconds allowance_;
  std::uint64_t min_rate_;
  std::uint64_t received_ = 0;
  SteadyTime until_;
};

// Waits until the socket is ready for `what` before `deadline`. Errors:
// timed out with `timeout_text`, or the wait's own.
boost::asio::awaitable<NetStatus> wait_ready_until(boost::asio::ip::tcp::socket& socket,
                                                   boost::asio::ip::tcp::socket::wait_type what, SteadyTime deadline,
                                                   std::string_view timeout_text);

// The three below, and the paced read, try the socket at once and wait
// (raced against the deadline) only while it is not ready.

// Fills `buffer` before `deadline`. Errors: timed out with `timeout_text`,
// unexpected end of stream "early eof", or the stream's own.
boost::asio::awaitable<NetStatus> read_exact_until(boost::asio::ip::tcp::socket& socket, std::span<char> buffer,
                                                   SteadyTime deadline, std::string_view timeout_text);

// Fills `buffer` before `pace`'s deadline, which each byte moves on. Errors
// as read_exact_until.
boost::asio::awaitable<NetStatus> read_exact_paced(boost::asio::ip::tcp::socket& socket, std::span<char> buffer,
                                                   PacedDeadline& pace, std::string_view timeout_text);

// Waits until the socket has something to read (bytes, or the peer's end)
// before `deadline`; true when bytes are there, false when the peer closed
// (or reset) without sending one. Errors: timed out with `timeout_text`, or
// the wait's own (operation aborted when it was cancelled).
boost::asio::awaitable<NetResult<bool>> wait_readable_until(boost::asio::ip::tcp::socket& socket,
                                                            SteadyTime deadline, std::string_view timeout_text);

// Writes all of `bytes` before `deadline`. Errors: timed out with
// `timeout_text`, write zero when the stream stopped taking bytes, or the
// stream's own.
boost::asio::awaitable<NetStatus> write_all_until(boost::asio::ip::tcp::socket& socket, std::span<const char> bytes,
                                                  SteadyTime deadline, std::string_view timeout_text);

// write_all_until of `head` followed by `body`, sent together (one segment
// where they fit) without joining them into one buffer first.
boost::asio::awaitable<NetStatus> write_all_until(boost::asio::ip::tcp::socket& socket, std::span<const char> head,
                                                  std::span<const char> body, SteadyTime deadline,
                                                  std::string_view timeout_text);
// The same, calling `taken` each time the socket took some of the bytes.
boost::asio::awaitable<NetStatus> write_all_until(boost::asio::ip::tcp::socket& socket, std::span<const char> head,
                                                  std::span<const char> body, SteadyTime deadline,
                                                  std::string_view timeout_text, const std::function<void()>& taken);

}  // namespace qeln::p2p
