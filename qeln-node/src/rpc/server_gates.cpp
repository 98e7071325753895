/*
 * Deals a limited number of turns to waiting requests, lowest load first. A newcomer is granted on
 * the spot only when nobody waits, a turn is free and there is room; otherwise, if the queue takes
 * it, deal_locked picks among the waiters. Giving back a turn and dispatch run that same dealing
 * under the mutex. A shortage of room is only noted there, and make_room_ runs once the lock is
 * dropped.
 */
#include "rpc/server_gates.h"

#include <algorithm>
#include <tuple>

namespace qeln {
namespace {

// Fewest in flight first, then the earliest.
auto rank(const TurnGate::Ticket& t) { return std::make_tuple(t->load(), t->order); }

}  // namespace

TurnGate::TurnGate(std::size_t width, std::size_t queue_limit, std::function<bool()> room,
                   std::function<void()> make_room)
    : width_(std::max<std::size_t>(width, 1)),
      queue_limit_(queue_limit),
      room_(std::move(room)),
      make_room_(std::move(make_room)) {}

TurnGate::Ticket TurnGate::enqueue(std::function<std::size_t()> load, std::function<void()> wake) {
  auto ticket = std::make_shared<Waiter>();
  ticket->load = std::move(load);
  ticket->wake = std::move(wake);
  bool short_of_room = false;
  {
    std::lock_guard lock(mutex_);
    ticket->order = next_order_++;
    // This path never calls wake; the caller sees the grant in the returned ticket.
    if (waiters_.empty() && active_ < width_ && (!room_ || room_())) {
      ticket->state.store(State::granted, std::memory_order_release);
      ++active_;
      return ticket;
    }
    if (waiters_.size() >= queue_limit_) {
      const auto worst = std::max_element(waiters_.begin(), waiters_.end(),
                                          [](const Ticket& a, const Ticket& b) { return rank(a) < rank(b); });
      // Ties go to the waiter: against a worst load of 3, a newcomer with 3 is refused and one
      // with 2 displaces it. A queue limit of 0 leaves no waiter to displace.
      if (worst == waiters_.end() || (*worst)->load() <= ticket->load()) {
        ticket->state.store(State::refused, std::memory_order_release);
        return ticket;
      }
      (*worst)->state.store(State::refused, std::memory_order_release);
      (*worst)->wake();
      waiters_.erase(worst);
    }
    waiters_.push_back(ticket);
    // The newcomer itself may be granted here, so its wake can run before enqueue returns.
    short_of_room = deal_locked();
  }
  if (short_of_room && make_room_) make_room_();
  return ticket;
}

void TurnGate::leave(const Ticket& ticket) {
  bool short_of_room = false;
  {
    std::lock_guard lock(mutex_);
    const State state = ticket->state.load(std::memory_order_acquire);
    if (state == State::waiting) {
      waiters_.remove(ticket);
      // No dealing follows on this path, so the count read without the lock is updated here.
      queued_.store(waiters_.size(), std::memory_order_relaxed);
      ticket->state.store(State::refused, std::memory_order_release);
      return;
    }
    if (state != State::granted) return;
    // With the state changed, a second leave does nothing and the turn is given back once.
    ticket->state.store(State::refused, std::memory_order_release);
    --active_;
    short_of_room = deal_locked();
  }
  if (short_of_room && make_room_) make_room_();
}

void TurnGate::release() {
  bool short_of_room = false;
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    short_of_room = deal_locked();
  }
  if (short_of_room && make_room_) make_room_();
}

void TurnGate::dispatch() {
  bool short_of_room = false;
  {
    std::lock_guard lock(mutex_);
    short_of_room = deal_locked();
  }
  if (short_of_room && make_room_) make_room_();
}

std::size_t TurnGate::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool TurnGate::deal_locked() {
  bool short_of_room = false;
  while (!waiters_.empty() && active_ < width_) {
    if (room_ && !room_()) {
      short_of_room = true;
      break;
    }
    // Loads are read afresh for each turn, since they can change while requests wait.
    const auto best = std::min_element(waiters_.begin(), waiters_.end(),
                                       [](const Ticket& a, const Ticket& b) { return rank(a) < rank(b); });
    (*best)->state.store(State::granted, std::memory_order_release);
    ++active_;
    (*best)->wake();
    waiters_.erase(best);
  }
  queued_.store(waiters_.size(), std::memory_order_relaxed);
  return short_of_room;
}

}  // namespace qeln
