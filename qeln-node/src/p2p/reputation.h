#pragma once
// Peer scores and bans. The inbound handler rewards (+1) or penalizes (-1)
// the peer of each connection; a peer whose score falls to
// bad_peer_ban_threshold or below is banned for ban_duration_seconds, and
// the listener refuses its new connections. Peers are keyed by their IP
// (reputation_peer_key), so a ban holds whatever source port they use;
// the shared loopback address is the exception (is_shared_peer_address).
//
// The store lives in memory behind SharedPeerReputation and is written to
// peer_reputation.json behind every change; the file is read when the
// listener starts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ledger/clock.h"
#include "ledger/error.h"
#include "runtime/write_behind.h"

namespace qeln::p2p {

struct PeerReputationStore {
  std::unordered_map<std::string, std::int32_t> scores;   // no entry counts as 0
  std::unordered_set<std::string> banned;
  std::unordered_map<std::string, std::uint64_t> banned_until;  // Unix seconds
  friend bool operator==(const PeerReputationStore&, const PeerReputationStore&) = default;
};

// The key of a remote address: its IP text, an IPv4-mapped IPv6 address as
// the IPv4 address.
std::string reputation_peer_key(const boost::asio::ip::address& address);

// 127.0.0.1 or ::1 (IPv4-mapped too): the address every connection to a
// loopback address comes from unless its client binds another, so many
// peers share it. A Tor hidden service forwards every onion peer so, and
// one of them must not cost the others their address: a connection from it
// is scored alone (penalize_connection) and the address is never banned.
bool is_shared_peer_address(const boost::asio::ip::address& address);
// The same for a key made by reputation_peer_key ("127.0.0.1", "::1").
bool is_shared_peer_key(std::string_view key);

// A connection's own text: "127.0.0.1:port", "[::1]:port".
std::string connection_peer_text(const boost::asio::ip::tcp::endpoint& remote);

// The key of a peer we connect to ("host:port"): the IP key of an IP address
// (reputation_peer_key), so a ban meets its inbound connections too; on the
// shared address (or "localhost"), where each port is another peer, the
// host and port ("127.0.0.1:28333", "[::1]:28333", "localhost:28333"),
// which the listener's ban check never meets; else the host as written (a
// name, an onion service).
std::string outbound_peer_key(std::string_view peer);

// Reads the file and normalizes it. Errors: the read error unchanged, or
// invalid data "peer reputation parse failed: {}". "scores" is required;
// "banned" and "banned_until" default to empty.
IoResult<PeerReputationStore> load_peer_reputation(const std::filesystem::path& path);

// The file's text: {"scores":{..},"banned":[..],"banned_until":{..}}, pretty.
std::string peer_reputation_json(const PeerReputationStore& store);

// Writes the whole store through write_file_atomic.
IoStatus save_peer_reputation(const PeerReputationStore& store, const std::filesystem::path& path);

// Drops the entries of a bare shared address ("127.0.0.1", "::1", written by
// earlier releases): nothing is scored under it any more. Then gives every
// banned peer without an end the end now + ban duration, brings scores
// above max_peer_score down to it, and expires bans.
void normalize_peer_reputation(PeerReputationStore& store, std::uint64_t now = unix_now());

// Lifts every ban whose end is at or before now.
void expire_peer_bans(PeerReputationStore& store, std::uint64_t now = unix_now());

// The highest score a peer can earn: the ban threshold's size (3 for -3), so
// good behaviour buys only as much credit as the penalties that lead to a ban.
std::int32_t max_peer_score();

// Score + 1 (stops at max_peer_score); a score above the threshold lifts a
// ban at once. Returns the new score.
std::int32_t increase_peer_score(PeerReputationStore& store, std::string_view peer);

// Score - 1 (stops at the smallest i32); at or below the threshold the peer
// is banned until now + ban duration (saturating), a ban in force restarting.
// Returns the new score.
std::int32_t decrease_peer_score(PeerReputationStore& store, std::string_view peer, std::uint64_t now = unix_now());

// Banned while now is before its end; without an end, while listed as banned.
bool is_peer_banned(const PeerReputationStore& store, std::string_view peer, std::uint64_t now = unix_now());

// The listener's store at start-up: the file's content; empty when the file
// is missing or cannot be read; an unparsable file is set aside first so the
// next save does not silently replace it (p2p/state_file.h). Blocking.
PeerReputationStore open_peer_reputation(const std::filesystem::path& path);

// penalize_peer for a process without a listener (the command line): the
// same change and line, made on the file under its lock (an unparsable file
// set aside first) and saved before it returns. Blocking.
void penalize_peer_in_file(const std::filesystem::path& path, std::string_view peer, std::string_view reason);

// One store shared by the listener and its connection tasks. The lock is
// held only for in-memory work and never across a suspension, so a plain
// mutex is enough. Copies share the store.
class SharedPeerReputation {
 public:
  explicit SharedPeerReputation(PeerReputationStore store = {});

  // Runs fn(store) under the lock and returns its result. fn must not
  // suspend or block.
  template <class F>
  auto with_store(F fn) {
    std::lock_guard lock(state_->mutex);
    return fn(state_->store);
  }

  // Expiry, then the ban check, for a new connection.
  bool check_banned(std::string_view peer);

 private:
  friend boost::asio::awaitable<void> reward_peer(SharedPeerReputation, std::filesystem::path, std::string);
  friend boost::asio::awaitable<void> penalize_peer(SharedPeerReputation, std::filesystem::path, std::string,
                                                    std::string);
  struct State {
    std::mutex mutex;
    PeerReputationStore store;
    std::uint64_t version = 0;        // bumped by every change
    std::uint64_t saved_version = 0;  // of the copy last written
  };
  // The writer behind the store's changes (runtime/write_behind.h), made for
  // the file named with the first change.
  struct Writing {
    std::mutex mutex;
    std::shared_ptr<WriteBehind> writer;
  };
  // Has the newest state written behind the caller.
  void save_behind(const std::filesystem::path& path);
  // The writer's work: the newest state when the file lacks it; the bytes
  // written, none when the write failed.
  static std::optional<std::uint64_t> write_newest(State& state, const std::filesystem::path& path);
  std::shared_ptr<State> state_;
  std::shared_ptr<Writing> writing_;
};

// Expiry, score + 1. The store is saved behind the caller: the change counts
// at once (in memory), and one write on the blocking pool, as soon as the
// last one has ended, writes the newest state, so a busy node writes the
// file once per burst of changes instead of once (and one fsync) per
// request; a reward that changes nothing (a peer at the ceiling) writes
// nothing. What is not written yet is written when the runtime ends or the
// process stops early. A failed save prints "peer reputation save failed:
// {}" on standard error and is made again with the next change.
boost::asio::awaitable<void> reward_peer(SharedPeerReputation reputation, std::filesystem::path path,
                                         std::string peer);

// Expiry, score - 1, the line "peer penalized | peer={} score={} reason={}"
// on standard output (the reason with control characters escaped); saved as
// for reward_peer.
boost::asio::awaitable<void> penalize_peer(SharedPeerReputation reputation, std::filesystem::path path,
                                           std::string peer, std::string reason);

// The penalty of one connection from the shared address, counted against
// that connection alone (it carries one request, so its score is -1): the
// same line, with the connection's text (connection_peer_text) as the peer.
// Nothing is stored; the caller closes the connection.
void penalize_connection(std::string_view connection, std::string_view reason);

}  // namespace qeln::p2p
