/*
 * Counts block payload bytes against one cap before they are read, so that later replies cannot
 * use up the room of those below them. A request asks admit with its length; decide grants,
 * refuses or defers it, settle records the outcome, and advance moves turn_ past replies already
 * settled. A deferred request sleeps on a timer; a settled one, finished and close take the
 * waiting timers under the mutex and wake them after releasing it, and each then asks decide
 * again. held_ only grows: admitted bytes are not given back.
 */
#include "p2p/reply_budget.h"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/deadline.h"

namespace qeln::p2p {

namespace asio = boost::asio;

ReplyBudget::ReplyBudget(std::size_t count, std::uint64_t cap, std::uint64_t largest_reply,
                         std::chrono::milliseconds turn_wait)
    : state_(count, State::pending), cap_(cap), largest_(largest_reply), turn_wait_(turn_wait) {}

asio::awaitable<bool> ReplyBudget::admit(std::size_t i, std::uint64_t length) {
  auto executor = co_await asio::this_coro::executor;
  // Set once before the loop, so being woken does not extend the wait. A negative turn_wait counts
  // as 0; cast directly it would become a huge unsigned delay.
  const SteadyTime until = deadline_after(static_cast<std::uint64_t>(std::max<std::int64_t>(turn_wait_.count(), 0)));
  for (;;) {
    std::shared_ptr<asio::steady_timer> wait;
    Waiters::Woken woken;
    Decision decision = Decision::wait;
    {
      const std::lock_guard lock(mutex_);
      decision = decide(i, length);
      if (decision == Decision::wait && std::chrono::steady_clock::now() >= until) {
        // Whoever is below it gets its turn as before; it alone is refused.
        decision = settle(i, State::timed_out);
      }
      if (decision == Decision::wait) {
        wait = waiting_.add(executor, until);
      } else {
        woken = waiting_.take();
      }
    }
    if (!wait) {
      Waiters::wake(woken);
      co_return decision == Decision::admit;
    }
    // A wake and the deadline both just lead back to decide; as_tuple returns a cancelled wait's
    // error as a value instead of throwing it.
    co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void ReplyBudget::finished(std::size_t i) {
  Waiters::Woken woken;
  {
    const std::lock_guard lock(mutex_);
    // Only a pending reply changes, so one refused or timed out keeps the reason refusal reports.
    if (state_[i] == State::pending) state_[i] = State::done;
    advance();
    woken = waiting_.take();
  }
  Waiters::wake(woken);
}

void ReplyBudget::close() {
  Waiters::Woken woken;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    woken = waiting_.take();
  }
  Waiters::wake(woken);
}

ReplyBudget::Refusal ReplyBudget::refusal(std::size_t i) {
  const std::lock_guard lock(mutex_);
  if (state_[i] == State::refused) return Refusal::over_cap;
  if (state_[i] == State::timed_out) return Refusal::timed_out;
  return Refusal::none;
}

// Under the lock.
ReplyBudget::Decision ReplyBudget::decide(std::size_t i, std::uint64_t length) {
  if (closed_) return settle(i, State::refused);
  if (i == turn_) {
    // Compared by subtraction, so held_ + length cannot overflow. With a cap of 100 and 70 held,
    // 30 bytes fit and 31 end the download.
    if (length > cap_ - held_) {
      closed_ = true;  // the download stops here; nothing after it is kept
      return settle(i, State::refused);
    }
    held_ += length;
    return settle(i, State::admitted);
  }
  // Ahead of its turn: only with room left for every reply below it still
  // on its way, each as large as a frame may be.
  std::uint64_t below = 0;
  for (std::size_t j = turn_; j < i; ++j) {
    if (state_[j] == State::pending) ++below;
  }
  // With a cap of 100, a largest reply of 40, nothing held and two replies pending below, 15 bytes
  // pass (15 + 80 = 95) and 25 wait (105).
  if (length + below * largest_ <= cap_ - held_) {
    held_ += length;
    return settle(i, State::admitted);
  }
  return Decision::wait;
}

ReplyBudget::Decision ReplyBudget::settle(std::size_t i, State state) {
  state_[i] = state;
  advance();
  return state == State::admitted ? Decision::admit : Decision::refuse;
}

// When replies 1 and 2 were settled early, settling 0 moves turn_ straight to 3; it equals the
// count once all are settled.
void ReplyBudget::advance() {
  while (turn_ < state_.size() && state_[turn_] != State::pending) ++turn_;
}

}  // namespace qeln::p2p
