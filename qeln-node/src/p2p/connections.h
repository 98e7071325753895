#pragma once
// The listener's table of the inbound connections being served: at most
// max_peers of them, each address within its share. Who may be closed for
// whom when it is full is p2p/place_rules.h; the shared address's
// connections wait for their first byte in p2p/waiting_room.h before they
// ask for a place. Beside the places the table counts the reply bytes its
// connections hold until their peers have taken them, and bounds them as
// the HTTP server does: kP2PReplyBytesBudget in all and, for any address
// but the shared one, a quarter of it. A reply that would pass either waits
// (try_hold_reply) while a reply that gives way by the rules is closed to
// make room, so that peers that never read cannot hold the node's memory,
// and one that does not read cannot starve others on the shared address.
//
// Safe from any thread: admissions, holds and releases take one mutex,
// never held across a socket call (a look at the bytes waiting in a
// candidate's socket, a close); a connection's own state and reply
// progress are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "p2p/place_rules.h"
#include "p2p/waiting_room.h"

namespace qeln::p2p {

// Reply bytes held for peers that have not taken them yet, in all; never
// less than four of the largest frames (replies_budget()).
inline constexpr std::uint64_t kP2PReplyBytesBudget = 64ull << 20;

class InboundConnections;

// One place in the table, shared by the table and the connection's task.
class InboundConnection {
 public:
  // `fd`: the accepted socket's descriptor, to see whether bytes wait in it.
  // `max_peers`: the table's size, which the readers' bound follows.
  // `waiting`: in the shared address's waiting room, without a place yet.
  InboundConnection(std::string address, bool loopback, int fd, std::uint64_t max_peers = 1, bool waiting = false);

  // Gives the table the task's socket, so that closing the connection can
  // cancel what the task waits for. Called on the socket's strand; false when
  // the connection was closed before its task started.
  bool attach(boost::asio::ip::tcp::socket& socket);
  // Before the socket goes (on its strand).
  void detach();

  // The first byte arrived. False when the connection was chosen to make
  // room first (the task then ends quietly).
  bool mark_active();
  // The whole request has been read: the connection can no longer be chosen
  // to make room, unless its reply then goes unread or is read past the
  // readers' bound. False when it was chosen first.
  bool mark_serving();
  bool evicted() const;
  ClosedFor closed_for() const { return closed_for_.load(); }
  // Still in the shared address's waiting room (InboundConnections::place).
  bool waiting() const { return waiting_.load(); }

  // Its peer has taken `total` bytes of the reply by `now`, and whether it
  // showed it reads (ReplyPace::reading).
  void reply_taken(std::uint64_t total, bool reading,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::uint64_t reply_bytes() const { return reply_bytes_.load(); }

  const std::string& address() const { return address_; }
  bool loopback() const { return loopback_; }

 private:
  friend class InboundConnections;
  enum State : int { idle, active, serving, closed };
  using Rep = std::chrono::steady_clock::rep;

  // What the rules see of it now (under the table's lock).
  PlaceView view() const;
  // Closes it for room when it is still in the state it was seen in.
  bool close_for_room(State seen, ClosedFor why);
  // Closes the socket on its strand, so that whatever the task waits for or
  // tries next fails; it sees its place taken and ends without a reply or a
  // score.
  void close_socket(const std::shared_ptr<InboundConnection>& self);

  const std::string address_;
  const bool loopback_;
  const int fd_;
  const std::uint64_t max_peers_;
  std::atomic<int> state_{idle};
  std::atomic<ClosedFor> closed_for_{ClosedFor::none};
  std::atomic<bool> waiting_;
  std::atomic<std::uint64_t> reply_bytes_{0};
  std::atomic<bool> writing_{false};  // its reply is built and being written
  std::atomic<Rep> reply_began_{0};
  std::atomic<Rep> reply_since_{0};  // when its peer last took some (or it began)
  std::atomic<std::uint64_t> reply_taken_{0};
  std::atomic<bool> reading_{false};
  std::mutex mutex_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
};

class InboundConnections {
 public:
  struct Admission {
    std::shared_ptr<InboundConnection> connection;  // null when refused
    std::string refusal;                            // the refusal's line
    std::optional<std::string> evicted;             // the address of the connection closed for it
    ClosedFor evicted_for = ClosedFor::none;        // and why that one
    std::string limit;                              // the one reached then: "max_peers=8"
  };

  // `waiting_room`: connections of the shared address waiting for their
  // first byte at once (0 counts as 1).
  explicit InboundConnections(std::size_t waiting_room = WaitingRoom::default_capacity());

  // Admits a connection from `address` (its peer key) by the rules of
  // p2p/place_rules.h, or refuses it: past its address's share ("inbound
  // connection refused: max_connections_per_address={} reached | peer={}",
  // max_loopback_connections_per_address for loopback, or max_peers={} when
  // the share is the table's three quarters), or with no connection it may
  // close ("inbound connection refused: max_peers={} reached | peer={}"). A
  // connection of the shared address goes to the waiting room instead, or
  // is refused when it is full ("inbound connection refused:
  // waiting_connections={} reached | peer={}"); it asks for its place with
  // place(). The shares and deadlines are read from the P2P policy at each
  // call; max_peers of 0 counts as 1.
  Admission admit(const std::string& address, bool loopback, std::uint64_t max_peers, int fd,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // A connection of the waiting room whose first byte has come: a place by
  // the rules of admit() (the admission names it), or a refusal, after
  // which its task ends without a reply or a score.
  Admission place(const std::shared_ptr<InboundConnection>& connection,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Holds `bytes` of reply for the connection (in place of what it held)
  // when they fit the budget: kP2PReplyBytesBudget in all and a quarter of
  // it per address but the shared one. When they do not, closes the first
  // reply that gives way (of the same address when only its quarter is
  // short), if any, and returns false: ask again a moment later.
  bool try_hold_reply(const std::shared_ptr<InboundConnection>& connection, std::uint64_t bytes,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Holds `bytes` whatever the budget (a reply built already, no larger than
  // what was held for it, or a small one); its reply begins now.
  void hold_reply(const std::shared_ptr<InboundConnection>& connection, std::uint64_t bytes,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void drop_reply(const std::shared_ptr<InboundConnection>& connection);
  // Reply bytes held in all, evicted connections' included until dropped.
  std::uint64_t reply_bytes() const { return reply_bytes_.load(); }

  // Gives the place (or the room's) back when the connection's task has
  // ended; drops its reply bytes.
  void release(const std::shared_ptr<InboundConnection>& connection);

  // Connections holding a place.
  std::size_t size() const;
  // Connections of the shared address waiting for their first byte.
  std::size_t waiting() const { return room_.size(); }

  // The reply budget in all, and per address: never too small for the
  // largest frame.
  static std::uint64_t replies_budget();
  static std::uint64_t address_replies_budget();

 private:
  using Entry = std::shared_ptr<InboundConnection>;
  struct Step;

  // A place for the connection by the rules, closing one for it if need
  // be; the sockets of candidates are looked at with the lock let go.
  Admission take_place(const Entry& connection, std::chrono::steady_clock::time_point now);
  // Under the lock: one step of take_place.
  Step take_place_locked(const Entry& connection, std::chrono::steady_clock::time_point now,
                         const std::vector<Entry>& looked_at, const std::vector<Entry>& spared);
  // Under the lock: the views of open_, in its order.
  std::vector<PlaceView> views_locked() const;

  mutable std::mutex mutex_;
  WaitingRoom room_;
  std::vector<Entry> open_;  // in admission order: oldest first
  // Per address, until when it may not close another address's connection
  // for room (the barred addresses of p2p/place_rules.h).
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> no_room_until_;
  std::atomic<std::uint64_t> reply_bytes_{0};
};

// The listener's line for an admission: the refusal, or the connection
// closed for it ("idle inbound connection closed for a new one: {} reached |
// peer={}", "slow ..." when it had sent part of its frame, "unread ..." when
// its reply had gone unread, "slow-reading ..." when its reply was read past
// the readers' bound), on standard error; nothing else.
void report_admission(const InboundConnections::Admission& admission, std::string_view address);

}  // namespace qeln::p2p
