#pragma once
// Who may be closed for whom in the listener's table of inbound connections
// (p2p/connections.h): pure functions of a view of the table taken at one
// moment, so that the rules read, and are tested, apart from the sockets.
//
// In the order they are applied to a newcomer:
// 1. An address holds at most its share: the configured one, and never more
//    than three quarters of the table, so that one address (127.0.0.1 above
//    all, where every Tor peer arrives) never holds every place. An address
//    at its share closes none of another address's connections for its own
//    newcomer; the newcomer is refused, unless the address is the shared
//    one, whose connections are many peers': it may close its own.
// 2. While the table has a free place, the newcomer takes it.
// 3. In a full table the newcomer may close a connection of another address
//    only when that address holds more places than the newcomer's own, and
//    only when its own address has not just had a connection closed for
//    room (rule of the barred addresses, kept by the table); the shared
//    address may close its own.
// 4. Of those it may close, in this order: the oldest connection that still
//    owes its request (nothing sent yet, or part of its frame); then the
//    reply unread longest (its peer has taken nothing for
//    kP2PUnreadReplyDeadline and never showed it reads); then the slowest
//    reader past the readers' bound (rule 5). A connection whose request
//    has been read and whose reply is being built, or taken by a reader
//    within the bound, keeps its place.
// 5. The readers' bound: replies under way for kP2PSlowReplyAfter or longer
//    whose peers take them are slow readers. Ranked by the bytes their peers
//    took per second, fastest first, each address keeps at most an eighth of
//    the table and all addresses together at most half; those within the
//    bound are never closed for room while they keep their pace, the others
//    may be, slowest first.
//
// Reply bytes (InboundConnections::try_hold_reply) give way by rule 4's two
// reply classes: the unread first, then the slowest reader past the bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qeln::p2p {

// A reply of which the peer has taken nothing for this long, and which it
// never showed it reads, may be closed for room (a place, or reply bytes).
// A peer reading, even through a Tor circuit, takes some far sooner.
inline constexpr std::chrono::seconds kP2PUnreadReplyDeadline{2};
// A reply under way this long is a slow reader's (rule 5).
inline constexpr std::chrono::seconds kP2PSlowReplyAfter{2};

using PlaceClock = std::chrono::steady_clock;

// Why a connection is, or was, closed for room.
enum class ClosedFor {
  none,
  idle,         // it had sent nothing
  slow,         // it had sent part of its frame
  unread,       // its reply had gone unread
  slow_reader,  // its reply was being read past the readers' bound
};

// One that may be closed: its position in the table, and why.
struct RoomCandidate {
  std::size_t position = 0;
  ClosedFor why = ClosedFor::none;
  bool operator==(const RoomCandidate&) const = default;
};

// What the rules see of one connection.
struct PlaceView {
  enum class Stage {
    owes_request,  // nothing sent yet
    sending,       // part of its frame sent
    served,        // request read, reply not built yet
    replying,      // reply being written
  };
  std::string address;
  Stage stage = Stage::owes_request;
  // Of a reply being written: when it began, the bytes its peer took and
  // when it last took some, whether it showed it reads, the bytes held.
  PlaceClock::time_point reply_began{};
  PlaceClock::time_point reply_last_taken{};
  std::uint64_t reply_taken = 0;
  bool reading = false;
  std::uint64_t reply_bytes = 0;
};

// The places one address may hold in a table of `capacity` under a
// configured share: at least one.
std::uint64_t address_share(std::uint64_t configured, std::uint64_t capacity);
// Slow readers kept per address and in all (rule 5): at least one each.
std::uint64_t readers_per_address(std::uint64_t capacity);
std::uint64_t readers_in_all(std::uint64_t capacity);

// Rule 4's reply classes, as positions in `table`, in the order they give
// way: unread longest first.
std::vector<std::size_t> unread_replies(const std::vector<PlaceView>& table, PlaceClock::time_point now);
// The slow readers past the bound of a table of `capacity`, slowest first.
std::vector<std::size_t> readers_past_bound(const std::vector<PlaceView>& table, std::uint64_t capacity,
                                            PlaceClock::time_point now);

struct Newcomer {
  std::string address;
  bool shared = false;             // the shared address (is_shared_peer_key)
  std::uint64_t configured_share;  // its address's share as configured
  std::string share_name;          // its setting: "max_connections_per_address"
  bool barred = false;             // may not close another address's for room now
};

struct RoomPlan {
  enum class Kind { take_free_place, close_one, refuse };
  Kind kind = Kind::take_free_place;
  // The limit reached ("max_peers=32") when it is not a free place.
  std::string limit;
  // Whom it may close, in the order tried; the first that can be closed is
  // (those that still owe their request are spared while bytes of theirs
  // wait in the socket).
  std::vector<RoomCandidate> candidates;
};

// Rules 1 to 4 for `newcomer` in a table of `capacity` places (at least 1).
RoomPlan plan_room(const std::vector<PlaceView>& table, const Newcomer& newcomer, std::uint64_t capacity,
                   PlaceClock::time_point now);

// The replies that may give way for reply bytes asked by the connection at
// position `asker` (the table's size when it holds none), in the order they
// give way; of its own address only when `own_address_only`.
std::vector<RoomCandidate> replies_giving_way(const std::vector<PlaceView>& table, std::size_t asker,
                                            bool own_address_only, std::uint64_t capacity,
                                            PlaceClock::time_point now);

}  // namespace qeln::p2p
