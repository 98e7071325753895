#pragma once
// Turns at the HTTP server's heavy work, so that requests wait in a queue
// instead of each taking a thread of the blocking pool: the key stretching
// of the profile routes, and building a reply on the blocking pool (held
// back while the replies written to slow readers hold too many bytes).
//
// A gate hands out at most `width` turns at once, first to the waiter whose
// client address has the fewest requests in flight, then in arrival order:
// an address that sends many requests at once waits behind one that sends
// few. Its queue is bounded; when it is full, a newcomer whose address has
// fewer requests in flight than the worst waiter (most in flight, newest)
// takes that one's place, and the displaced one, or else the newcomer, is
// refused. Safe from any thread; one mutex, never held while anything but
// the gate's own state and the waiters' load and wake functions are used.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace qeln {

class TurnGate {
 public:
  enum class State : std::uint8_t { waiting, granted, refused };
  struct Waiter {
    // The requests its address has in flight, read whenever turns are dealt.
    std::function<std::size_t()> load;
    // Told when its state leaves waiting; called under the gate's lock, so
    // it must only hand the news to the waiter's own thread.
    std::function<void()> wake;
    std::atomic<State> state{State::waiting};
    std::uint64_t order = 0;
  };
  using Ticket = std::shared_ptr<Waiter>;

  // `room`, when given, must hold for a turn to be dealt; when it does not,
  // `make_room` is asked (outside the lock) to free some.
  TurnGate(std::size_t width, std::size_t queue_limit, std::function<bool()> room = {},
           std::function<void()> make_room = {});

  // Queues a request; its ticket may be granted or refused at once.
  Ticket enqueue(std::function<std::size_t()> load, std::function<void()> wake);
  // The waiter gives up: out of the queue, or its turn given back.
  void leave(const Ticket& ticket);
  // A granted turn has ended.
  void release();
  // Deals the turns that are free, while there is room.
  void dispatch();

  bool has_waiters() const { return queued_.load(std::memory_order_relaxed) > 0; }
  std::size_t active() const;
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  // Under the lock; true when a turn should have been dealt but room was
  // missing.
  bool deal_locked();

  mutable std::mutex mutex_;
  std::size_t width_;
  std::size_t queue_limit_;
  std::function<bool()> room_;
  std::function<void()> make_room_;
  std::size_t active_ = 0;
  std::uint64_t next_order_ = 0;
  std::list<Ticket> waiters_;
  std::atomic<std::size_t> queued_{0};
};

}  // namespace qeln
