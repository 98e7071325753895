#pragma once
// Independent peer requests run side by side, their results used in list
// order: the relay offers a transaction to every known peer at once and
// prints its lines in list order; the sync downloads several blocks at once
// and checks them in height order. With limits of 1 this is exactly the
// one-after-another loop. Needs the current AsyncRuntime.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async.h"

namespace qeln::p2p {

struct FanOutLimits {
  std::size_t in_flight = 1;  // started and not finished
  std::size_t ahead = std::numeric_limits<std::size_t>::max();  // started and not yet used
};

namespace detail {

template <class T>
struct FanOutState {
  template <class Executor>
  FanOutState(const Executor& strand, std::size_t count)
      : wake(strand, boost::asio::steady_timer::time_point::max()), done(count) {}
  boost::asio::steady_timer wake;  // cancelled whenever a task finishes
  std::vector<std::optional<std::pair<std::exception_ptr, T>>> done;
  std::size_t finished = 0;
};

template <class T, class Start, class Use>
boost::asio::awaitable<void> fan_out_on_strand(std::size_t count, FanOutLimits limits, Start start, Use use) {
  namespace asio = boost::asio;
  const auto strand = co_await asio::this_coro::executor;
  asio::io_context& io = current_runtime().io();
  auto state = std::make_shared<FanOutState<T>>(strand, count);
  const std::size_t in_flight = std::max<std::size_t>(limits.in_flight, 1);
  const std::size_t ahead = std::max<std::size_t>(limits.ahead, 1);
  std::size_t started = 0;
  std::size_t used = 0;
  while (used < count) {
    while (started < count && started - state->finished < in_flight && started - used < ahead) {
      const std::size_t i = started++;
      // Each task on a strand of its own, so their work runs in parallel;
      // the results come back to this strand.
      asio::co_spawn(asio::make_strand(io), start(i),
                     asio::bind_executor(strand, [state, i](std::exception_ptr error, T value) {
                       state->done[i].emplace(error, std::move(value));
                       ++state->finished;
                       state->wake.cancel();
                     }));
    }
    if (!state->done[used]) {
      co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [error, value] = std::move(*state->done[used]);
    state->done[used].reset();
    if (error) std::rethrow_exception(error);
    // Tasks still running after a stop finish on their own; their results go
    // nowhere.
    if (!use(used++, std::move(value))) co_return;
  }
}

}  // namespace detail

// Starts start(i) (an awaitable owning what it needs) for i = 0 .. count-1
// within `limits`, and calls use(i, result) for each in index order, as soon
// as it and all before it are there; use returns false to stop (nothing new
// starts). An exception of a task is rethrown when its turn comes.
// Completes after the last use.
template <class Start, class Use>
boost::asio::awaitable<void> fan_out_in_order(std::size_t count, FanOutLimits limits, Start start, Use use) {
  namespace asio = boost::asio;
  using T = typename decltype(start(std::size_t{0}))::value_type;
  if (count == 0) co_return;
  auto strand = asio::make_strand(current_runtime().io());
  auto body = detail::fan_out_on_strand<T>(count, limits, std::move(start), std::move(use));
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace qeln::p2p
