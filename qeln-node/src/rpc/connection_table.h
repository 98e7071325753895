#pragma once
// The HTTP server's open connections and what each is doing, so that a full
// table makes room for a new client instead of refusing it. The clients are
// all local, so no per-address cap can tell a stalled client from the
// dashboard; what a connection does can. To make room, the table closes the
// connection that has been slowest to send what it owes: the one that has
// waited longest for the first byte of a request, or spent longest on a
// request it has not finished sending (header or body), whichever began
// first. A connection whose request is being answered is never closed for
// another. Safe from any thread: admitting, closers and releases take one
// mutex (never held while a closer runs); a connection's own moves from
// phase to phase, several per request, take none, so the I/O threads do not
// queue on each other for them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qeln {

enum class ConnectionPhase : std::uint8_t {
  idle,    // waiting for the first byte of a request
  header,  // part of a header has come
  busy,    // the request is answered or its reply written
  body,    // the handler waits for the body (after a 100 Continue, if asked)
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;
  using Slot = std::shared_ptr<Entry>;

  explicit ConnectionTable(std::size_t capacity);

  // A slot for a new connection (idle, since `now`), making room when the
  // table is full; none when every connection is busy. The evicted one's
  // closer runs on this thread: it must only hand the close to its owner.
  Slot admit(Clock::time_point now = Clock::now());
  // How the connection is closed when evicted. Evicted before it was set:
  // the closer runs at once.
  void set_closer(const Slot& slot, std::function<void()> close);
  // Entering idle or header starts what the connection owes at `now`; busy
  // and body keep the time its request began, so a body dripped after a
  // dripped header counts from the header's first byte.
  void enter(const Slot& slot, ConnectionPhase phase, Clock::time_point now);
  // The same now; the clock is read only for idle and header.
  void enter(const Slot& slot, ConnectionPhase phase);
  // The connection has ended; its slot is free.
  void release(const Slot& slot);

  // Connections counted against the capacity (evicted ones no longer are).
  std::size_t open() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::vector<Slot> slots_;
};

}  // namespace qeln
