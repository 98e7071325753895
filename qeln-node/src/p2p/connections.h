#pragma once
// The listener's table of the inbound connections being served. It holds at
// most max_peers of them and at most a per-address share from one address
// (loopback, which carries every Tor hidden-service peer, gets a larger
// one). When the table is full, the slowest connection is closed to make
// room: the oldest one that has not sent its whole request yet, whether it
// has sent nothing or part of its frame, so that connections that only wait
// or drip cannot lock peers out. One whose bytes wait unread in its socket
// is spared (it is sending now), and a connection whose request has been
// read keeps its place. An address whose connection was closed for room may
// not close another one for room until its first-byte deadline has passed:
// an address that opens connections as fast as it can would otherwise close
// every newer connection before its first bytes are there.
//
// The shared address (is_shared_peer_key) is many peers, so one of them
// must not lock the others out: its full share closes its own slowest
// connection for the new one, and in a full table it may always close one
// of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace qeln::p2p {

// One place in the table, shared by the table and the connection's task.
class InboundConnection {
 public:
  // `fd`: the accepted socket's descriptor, to see whether bytes wait in it.
  InboundConnection(std::string address, bool loopback, int fd);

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
  // to make room. False when it was chosen first.
  bool mark_serving();
  bool evicted() const;

  const std::string& address() const { return address_; }
  bool loopback() const { return loopback_; }

 private:
  friend class InboundConnections;
  enum State : int { idle, active, serving, closed };
  // Chooses this connection to make room, unless its request has been read
  // or bytes of it wait in the socket; returns the state it was chosen in
  // (idle or active), or serving when it was not chosen.
  State try_evict();
  // Closes the socket on its strand, so that whatever the task waits for or
  // tries next fails; it sees its place taken and ends without a reply or a
  // score.
  void close_socket(const std::shared_ptr<InboundConnection>& self);

  const std::string address_;
  const bool loopback_;
  const int fd_;
  std::atomic<int> state_{idle};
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
    std::string limit;                              // the one reached then: "max_peers=8"
  };

  // Admits a connection from `address` (its peer key), or refuses it: past
  // its address's share ("inbound connection refused:
  // max_connections_per_address={} reached | peer={}", or
  // max_loopback_connections_per_address for loopback; the shared address
  // refused so only when none of its own can make room), or with the table
  // full of connections whose requests have all been read or are arriving
  // ("inbound connection refused: max_peers={} reached | peer={}", also when
  // the address may not close a connection for room yet). The shares and
  // deadlines are read from the P2P policy at each call; max_peers of 0
  // counts as 1.
  Admission admit(const std::string& address, bool loopback, std::uint64_t max_peers, int fd,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Gives the place back when the connection's task has ended.
  void release(const std::shared_ptr<InboundConnection>& connection);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<InboundConnection>> open_;  // in admission order: oldest first
  // Per address, until when it may not close a connection for room.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> no_room_until_;
};

}  // namespace qeln::p2p
