#pragma once
// The HTTP server's open connections and what each is doing, so that a full
// table makes room for a new client instead of refusing it. The clients are
// all local, so no per-address cap on connections can tell a stalled client
// from the dashboard; what a connection does can. To make room, the table
// closes the connection that has been slowest to send what it owes: the one
// that has waited longest for the first byte of a request, or spent longest
// on a request it has not finished sending (header or body), whichever
// began first, unless what it owes has come and waits to be read here.
// Failing that, the connection whose reply has waited unread
// longest, once past the unread deadline. Either is taken from the address
// holding the most connections first, so that a client opening connections
// as fast as they close cannot push out one that opens a few, and only from
// the new client's own address or one holding more connections than it:
// between addresses holding as many, the new client is refused rather than
// an established one closed. Failing both,
// a request waiting for its turn makes room when its address holds at
// least two connections more than the new client's: that address is beyond
// its share of the table (its closer answers the request 503 "server busy").
// A connection whose request is being answered, or waits its turn from an
// address within its share, is never closed for another. An address holds
// the connections not yet evicted: one whose closer has yet to run no
// longer counts against it.
//
// Beside that the table counts, per client address, the requests in flight
// (from a whole header to the end of its reply), so that one address cannot
// hold more than its share of the server; and the reply bytes held for
// clients that have not read them yet, which the server bounds in all.
//
// Safe from any thread: admitting, closers and releases take one mutex
// (never held while a closer runs); a connection's own moves from phase to
// phase, several per request, and its request and reply counts take none,
// so the I/O threads do not queue on each other for them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/string_map.h"

namespace qeln {

enum class ConnectionPhase : std::uint8_t {
  idle,     // waiting for the first byte of a request
  header,   // part of a header has come
  busy,     // the request is answered
  body,     // the handler waits for the body (after a 100 Continue, if asked)
  waiting,  // the request waits its turn (key stretching, building a reply)
  writing,  // its reply is written; since the client last took some of it
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;
  using Slot = std::shared_ptr<Entry>;

  struct Limits {
    std::size_t capacity = 512;
    // Requests one address may have in flight at once.
    std::size_t requests_per_address = 16;
    // A reply the client has taken nothing of for this long may be closed
    // for room.
    Clock::duration unread_reply_deadline = std::chrono::seconds(2);
  };

  explicit ConnectionTable(std::size_t capacity);
  explicit ConnectionTable(const Limits& limits);

  // A slot for a new connection (idle, since `now`) of the client at
  // `address`, making room when the table is full; none when every
  // connection is busy. The evicted one's closer runs on this thread: it
  // must only hand the close to its owner.
  Slot admit(Clock::time_point now = Clock::now());
  Slot admit(std::string_view address, Clock::time_point now = Clock::now());
  // How the connection is closed when evicted, told the phase it was seen
  // in when chosen: the connection may have moved on since (its request
  // read meanwhile is its owner's to answer). Evicted before it was set:
  // the closer runs at once.
  using Closer = std::function<void(ConnectionPhase chosen)>;
  void set_closer(const Slot& slot, Closer close);
  void set_closer(const Slot& slot, std::function<void()> close);
  // The connection's socket, -1 before it closes it. A connection that
  // seems to owe its request is looked at before it is closed for room:
  // bytes that have come and wait for this server to read them are not
  // owed (a busy server is slow to read, not the client to send).
  void set_socket(const Slot& slot, int socket);
  // Entering idle or header starts what the connection owes at `now`, and
  // waiting and writing start their own spell; busy and body keep the time
  // its request began, so a body dripped after a dripped header counts from
  // the header's first byte.
  void enter(const Slot& slot, ConnectionPhase phase, Clock::time_point now);
  // The same now; the clock is read only for the phases that start a spell.
  void enter(const Slot& slot, ConnectionPhase phase);
  // The connection has ended; its slot is free (its request and reply, if
  // any, end with it).
  void release(const Slot& slot);

  // A request of the connection begins (once its header has come).
  void begin_request(const Slot& slot);
  // Its reply was sent or dropped.
  void end_request(const Slot& slot);
  // The requests its address has in flight now.
  std::size_t requests_in_flight(const Slot& slot) const;
  // Its address has no more than requests_per_address in flight.
  bool within_share(const Slot& slot) const;

  // The connection holds a reply of `bytes` that it writes from now on
  // (enter writing as the client takes some); dropped when written.
  void hold_reply(const Slot& slot, std::size_t bytes, Clock::time_point now = Clock::now());
  void drop_reply(const Slot& slot);
  // Reply bytes held in all, evicted connections' included until dropped.
  std::size_t reply_bytes() const { return reply_bytes_.load(std::memory_order_relaxed); }
  // When the connections not yet evicted hold `budget` reply bytes or more,
  // closes the one whose reply has waited unread longest past the deadline;
  // true when it closed one.
  bool close_unread_reply(std::size_t budget, Clock::time_point now = Clock::now());

  // Connections counted against the capacity (evicted ones no longer are).
  std::size_t open() const;

 private:
  struct AddressLoad;
  // A victim's closer and what it was chosen for, run once the mutex is let go.
  struct Eviction {
    Closer close;
    ConnectionPhase chosen = ConnectionPhase::idle;
    void run();
  };
  // Under the mutex: the entry stops counting for its address and the table.
  Eviction evict(Entry& victim, ConnectionPhase chosen);

  mutable std::mutex mutex_;
  Limits limits_;
  std::vector<Slot> slots_;
  TextMap<std::shared_ptr<AddressLoad>> addresses_;
  std::atomic<std::size_t> reply_bytes_{0};
};

}  // namespace qeln
