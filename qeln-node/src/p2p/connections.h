#pragma once
// The listener's table of the inbound connections being served. It holds at
// most max_peers of them and at most a per-address share from one address
// (loopback, which carries every Tor hidden-service peer, gets a larger
// one). When the table is full, the slowest connection is closed to make
// room: the oldest one that has not sent its whole request yet, whether it
// has sent nothing or part of its frame, so that connections that only wait
// or drip cannot lock peers out; failing that, the one whose reply has gone
// unread longest, once past kUnreadReplyDeadline. One whose bytes wait
// unread in its socket is spared (it is sending now), and a connection
// whose request has been read and whose reply is being taken (or is not
// built yet) keeps its place. An address whose connection was closed for
// room may not close another one for room until its first-byte deadline has
// passed: an address that opens connections as fast as it can would
// otherwise close every newer connection before its first bytes are there.
//
// The shared address (is_shared_peer_key) is many peers, and a peer behind
// it (an onion peer) sends its first byte a whole circuit round trip after
// its connection. Its connections therefore take a place only once their
// first byte has come; until then they wait apart, never closed for a newer
// one: each has its whole first-byte deadline. A newcomer that finds that
// waiting room full is refused instead. A connection that has nothing to
// send costs a descriptor and a timer, so the room is much larger than the
// table (shared_waiting_room). Once placed, a full share closes its own
// slowest connection for the newcomer, and in a full table it may always
// close one of its own.
//
// Beside that the table counts the reply bytes its connections hold until
// their peers have taken them, and bounds them as the HTTP server does:
// kReplyBytesBudget in all and, for any address but the shared one, a
// quarter of it. A reply that would pass either waits (try_hold_reply) while
// the reply unread longest past kUnreadReplyDeadline is closed to make room,
// so that peers that never read cannot hold the node's memory, and one that
// does not read cannot starve others on the shared address.
//
// Safe from any thread: admissions, holds and releases take one mutex
// (never held while a socket is closed); a connection's own state and reply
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

namespace qeln::p2p {

// A reply of which the peer has taken nothing for this long may be closed
// for room (a place, or reply bytes). A peer reading, even through a Tor
// circuit, takes some far sooner.
inline constexpr std::chrono::seconds kUnreadReplyDeadline{2};
// Reply bytes held for peers that have not taken them yet, in all; never
// less than four of the largest frames (replies_budget()).
inline constexpr std::uint64_t kReplyBytesBudget = 64ull << 20;

class InboundConnections;

// One place in the table, shared by the table and the connection's task.
class InboundConnection {
 public:
  // `fd`: the accepted socket's descriptor, to see whether bytes wait in it.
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
  // to make room, unless its reply then goes unread. False when it was
  // chosen first.
  bool mark_serving();
  bool evicted() const;
  // Still in the shared address's waiting room (InboundConnections::place).
  bool waiting() const { return waiting_.load(); }

  // The peer took some of the reply now.
  void reply_taken(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::uint64_t reply_bytes() const { return reply_bytes_.load(); }

  const std::string& address() const { return address_; }
  bool loopback() const { return loopback_; }

 private:
  friend class InboundConnections;
  enum State : int { idle, active, serving, closed };
  // Chooses this connection to make room, unless its request has been read
  // or bytes of it wait in the socket; returns the state it was chosen in
  // (idle or active), or serving when it was not chosen.
  State try_evict();
  // Whether its reply is being written and the peer has taken none of it
  // since `before` or earlier.
  bool unread_since(std::chrono::steady_clock::time_point before) const;
  // Chooses it when its reply has gone unread so.
  bool try_evict_unread(std::chrono::steady_clock::time_point unread_before);
  // Closes the socket on its strand, so that whatever the task waits for or
  // tries next fails; it sees its place taken and ends without a reply or a
  // score.
  void close_socket(const std::shared_ptr<InboundConnection>& self);

  const std::string address_;
  const bool loopback_;
  const int fd_;
  const std::uint64_t max_peers_;
  std::atomic<int> state_{idle};
  std::atomic<bool> waiting_;
  std::atomic<std::uint64_t> reply_bytes_{0};
  std::atomic<bool> writing_{false};  // its reply is built and being written
  // When it last saw its reply taken (or began holding it).
  std::atomic<std::chrono::steady_clock::rep> reply_since_{0};
  std::mutex mutex_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
};

class InboundConnections {
 public:
  struct Admission {
    std::shared_ptr<InboundConnection> connection;  // null when refused
    std::string refusal;                            // the refusal's line
    std::optional<std::string> evicted;             // the address of the connection closed for it
    bool evicted_mid_request = false;               // that one had sent part of its request
    bool evicted_unread = false;                    // that one's reply had gone unread
    std::string limit;                              // the one reached then: "max_peers=8"
  };

  // `waiting_room`: connections of the shared address waiting for their
  // first byte at once (0 counts as 1).
  explicit InboundConnections(std::size_t waiting_room = shared_waiting_room());

  // Admits a connection from `address` (its peer key), or refuses it: past
  // its address's share ("inbound connection refused:
  // max_connections_per_address={} reached | peer={}", or
  // max_loopback_connections_per_address for loopback; the shared address
  // refused so only when none of its own can make room), or with the table
  // full of connections whose requests have all been read or are arriving
  // ("inbound connection refused: max_peers={} reached | peer={}", also when
  // the address may not close a connection for room yet). A connection of
  // the shared address goes to the waiting room instead, or is refused when
  // it is full ("inbound connection refused: waiting_connections={} reached
  // | peer={}"); it asks for its place with place(). The shares and
  // deadlines are read from the P2P policy at each call; max_peers of 0
  // counts as 1.
  Admission admit(const std::string& address, bool loopback, std::uint64_t max_peers, int fd,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // A connection of the waiting room whose first byte has come: a place by
  // the rules of admit() (the admission names it), or a refusal, after
  // which its task ends without a reply or a score.
  Admission place(const std::shared_ptr<InboundConnection>& connection,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Holds `bytes` of reply for the connection (in place of what it held)
  // when they fit the budget: kReplyBytesBudget in all and a quarter of it
  // per address but the shared one. When they do not, closes the reply
  // unread longest past kUnreadReplyDeadline, if any, and returns false:
  // ask again a moment later.
  bool try_hold_reply(const std::shared_ptr<InboundConnection>& connection, std::uint64_t bytes,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Holds `bytes` whatever the budget (a reply built already, no larger than
  // what was held for it, or a small one); its unread time starts now.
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
  std::size_t waiting() const;

  // The room's default: a quarter of the descriptors this process may open,
  // at most 4,096 and at least 64.
  static std::size_t shared_waiting_room();
  // The reply budget in all, and per address: never too small for the
  // largest frame.
  static std::uint64_t replies_budget();
  static std::uint64_t address_replies_budget();

 private:
  using Entry = std::shared_ptr<InboundConnection>;
  // Under the lock: the connection `of` accepts whose reply has gone unread
  // longest past kUnreadReplyDeadline, chosen to make room; open_.end()
  // when there is none.
  template <class Of>
  std::vector<Entry>::iterator choose_unread(Of of, std::chrono::steady_clock::time_point now);
  // Under the lock: the place for a connection by admit()'s rules; the
  // victim to close is left in `victim`.
  Admission place_locked(const Entry& connection, std::chrono::steady_clock::time_point now, Entry& victim);

  mutable std::mutex mutex_;
  const std::size_t waiting_room_;
  std::size_t waiting_ = 0;
  std::vector<Entry> open_;  // in admission order: oldest first
  // Per address, until when it may not close a connection for room.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> no_room_until_;
  std::atomic<std::uint64_t> reply_bytes_{0};
};

// The listener's line for an admission: the refusal, or the connection
// closed for it ("idle inbound connection closed for a new one: {} reached |
// peer={}", "slow ..." when it had sent part of its frame, "unread ..." when
// its reply had gone unread), on standard error; nothing else.
void report_admission(const InboundConnections::Admission& admission, std::string_view address);

}  // namespace qeln::p2p
