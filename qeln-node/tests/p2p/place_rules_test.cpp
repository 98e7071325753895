// Who may be closed for whom in the listener's table, on views of tables
// built by hand: the rules alone, without sockets.

#include "p2p/place_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeln::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Stage = PlaceView::Stage;

const PlaceClock::time_point t0 = PlaceClock::now();

PlaceView at(std::string address, Stage stage) {
  PlaceView v;
  v.address = std::move(address);
  v.stage = stage;
  return v;
}

// A reply begun `began` before t0, of which the peer took `taken` bytes,
// the last of them `quiet` before t0.
PlaceView reply(std::string address, seconds began, std::uint64_t taken, milliseconds quiet, bool reading) {
  PlaceView v = at(std::move(address), Stage::replying);
  v.reply_began = t0 - began;
  v.reply_last_taken = t0 - quiet;
  v.reply_taken = taken;
  v.reading = reading;
  return v;
}

std::vector<PlaceView> many(std::size_t n, const PlaceView& v) { return std::vector<PlaceView>(n, v); }

std::vector<PlaceView> joined(std::vector<std::vector<PlaceView>> parts) {
  std::vector<PlaceView> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Newcomer from(std::string address, std::uint64_t share = 32) {
  const bool shared = address == "127.0.0.1";
  return Newcomer{std::move(address), shared, share, "max_loopback_connections_per_address", false};
}

std::vector<std::size_t> positions(const RoomPlan& plan) {
  std::vector<std::size_t> out;
  for (const RoomCandidate& c : plan.candidates) out.push_back(c.position);
  return out;
}

TEST(PlaceRulesTest, NoAddressHoldsEveryPlaceAndTheShareIsAtLeastOne) {
  struct Case {
    std::uint64_t configured, capacity, share;
  };
  for (const Case& c : {Case{32, 32, 24}, Case{8, 32, 8}, Case{32, 8, 6}, Case{8, 1000, 8}, Case{3, 2, 1},
                        Case{5, 1, 1}, Case{32, 4, 3}, Case{1, 64, 1}}) {
    EXPECT_EQ(address_share(c.configured, c.capacity), c.share) << c.configured << " of " << c.capacity;
  }
  EXPECT_EQ(readers_per_address(32), 4u);
  EXPECT_EQ(readers_in_all(32), 16u);
  EXPECT_EQ(readers_per_address(3), 1u);
  EXPECT_EQ(readers_in_all(1), 1u);
}

// The shared address with requests in service beside another address's
// peer that has not sent its first byte yet (it came through a proxy): at
// its share, or in a full table where the other holds less, the shared
// address's newcomer is refused and the other's connection stays.
TEST(PlaceRulesTest, AnAddressAtItsShareOrHoldingMoreClosesNoOtherAddressesPeer) {
  const PlaceView waiting_peer = at("127.0.0.6", Stage::owes_request);
  const PlaceView in_service = at("127.0.0.1", Stage::served);
  struct Case {
    const char* name;
    std::vector<PlaceView> table;
    Newcomer newcomer;
    std::uint64_t capacity;
    RoomPlan::Kind kind;
    std::string limit;
    std::vector<std::size_t> candidates;
  };
  const std::vector<Case> cases = {
      {"the shared address at three quarters of the table", joined({many(24, in_service), {waiting_peer}}),
       from("127.0.0.1"), 32, RoomPlan::Kind::refuse, "max_peers=32", {}},
      {"the shared address holding more, the table full",
       joined({many(20, in_service), {waiting_peer}, many(11, at("127.0.0.7", Stage::served))}), from("127.0.0.1"),
       32, RoomPlan::Kind::refuse, "max_peers=32", {}},
      {"its own that owe their request it may close",
       joined({many(23, in_service), {waiting_peer}, {at("127.0.0.1", Stage::sending)}}), from("127.0.0.1"), 32,
       RoomPlan::Kind::close_one, "max_peers=32", {24}},
      {"a share as configured names its setting", joined({many(2, in_service), {waiting_peer}}), from("127.0.0.1", 2),
       32, RoomPlan::Kind::refuse, "max_loopback_connections_per_address=2", {}},
      {"another address at its share closes none of its own either",
       joined({many(8, at("127.0.0.9", Stage::owes_request)), {waiting_peer}}), from("127.0.0.9", 8), 32,
       RoomPlan::Kind::refuse, "max_loopback_connections_per_address=8", {}},
      {"the peer on the other address, holding less, may close the shared address's",
       joined({many(23, in_service), {waiting_peer}, many(8, at("127.0.0.1", Stage::owes_request))}),
       from("127.0.0.6"), 32, RoomPlan::Kind::close_one, "max_peers=32", {24, 25, 26, 27, 28, 29, 30, 31}},
      {"a free place is taken", joined({many(24, in_service), {waiting_peer}}), from("127.0.0.6"), 32,
       RoomPlan::Kind::take_free_place, "", {}},
      {"equal holdings: the newcomer is refused",
       {at("192.0.2.1", Stage::owes_request), at("192.0.2.2", Stage::owes_request), at("192.0.2.3", Stage::served),
        at("192.0.2.3", Stage::served)},
       Newcomer{"192.0.2.1", false, 8, "max_connections_per_address", false}, 4, RoomPlan::Kind::refuse,
       "max_peers=4", {}},
      {"an address barred from closing others' is refused",
       {at("192.0.2.1", Stage::owes_request), at("192.0.2.1", Stage::owes_request)},
       Newcomer{"192.0.2.2", false, 8, "max_connections_per_address", true}, 2, RoomPlan::Kind::refuse, "max_peers=2",
       {}},
  };
  for (const Case& c : cases) {
    const RoomPlan plan = plan_room(c.table, c.newcomer, c.capacity, t0);
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    EXPECT_EQ(plan.limit, c.limit) << c.name;
    EXPECT_EQ(positions(plan), c.candidates) << c.name;
  }
}

// Rule 4's order, for a newcomer that may close any of them: the oldest
// that owes its request, the reply unread longest, the slowest reader past
// the bound; a reply being built and a reader within the bound stay.
TEST(PlaceRulesTest, WhoOwesGoesFirstThenTheUnreadThenTheSlowestReaderPastTheBound) {
  std::vector<PlaceView> table = {
      at("127.0.0.1", Stage::served),                                        // 0: being answered
      reply("127.0.0.1", seconds(5), 1000, milliseconds(2500), false),       // 1: unread 2.5 s
      at("127.0.0.1", Stage::sending),                                       // 2: part of a frame
      reply("127.0.0.1", seconds(5), 500, milliseconds(4000), false),        // 3: unread 4 s
      reply("127.0.0.1", seconds(1), 0, milliseconds(1000), false),          // 4: young, not unread yet
      at("127.0.0.1", Stage::owes_request),                                  // 5: nothing sent
  };
  // Readers at 10, 20, ... 60 kB/s over 10 s, shown reading or not: the
  // four fastest are within the bound of 32 places.
  for (int k = 1; k <= 6; ++k) {
    table.push_back(reply("127.0.0.1", seconds(10), 100'000u * k, milliseconds(100), k % 2 == 0));
  }
  table.push_back(reply("127.0.0.1", seconds(60), 60'000, milliseconds(9000), true));  // 12: shown reading, 1 kB/s
  // Its thirteen are its share: it may close its own.
  const RoomPlan plan = plan_room(table, from("127.0.0.1", 13), 32, t0);
  ASSERT_EQ(plan.kind, RoomPlan::Kind::close_one);
  EXPECT_EQ(plan.limit, "max_loopback_connections_per_address=13");
  const std::vector<RoomCandidate> expected = {
      {2, ClosedFor::slow},        {5, ClosedFor::idle},        {3, ClosedFor::unread},
      {1, ClosedFor::unread},      {12, ClosedFor::slow_reader}, {6, ClosedFor::slow_reader},
      {7, ClosedFor::slow_reader},
  };
  EXPECT_EQ(plan.candidates, expected);

  // Reply bytes give way by the two reply classes, the asker's own never.
  const std::vector<RoomCandidate> bytes = replies_giving_way(table, 3, false, 32, t0);
  EXPECT_EQ(bytes, (std::vector<RoomCandidate>(expected.begin() + 3, expected.end())));
  table[12].address = "192.0.2.1";
  EXPECT_EQ(replies_giving_way(table, 12, true, 32, t0), std::vector<RoomCandidate>{});
  EXPECT_EQ(replies_giving_way(table, 0, true, 32, t0),
            (std::vector<RoomCandidate>{{3, ClosedFor::unread}, {1, ClosedFor::unread}, {6, ClosedFor::slow_reader}, {7, ClosedFor::slow_reader}}));
}

// Rule 5: each address keeps an eighth of the table's slow readers and all
// together half, fastest first; a reply that took nothing yet is not a
// reader's, and a reply younger than kP2PSlowReplyAfter is not slow.
TEST(PlaceRulesTest, SlowReadersKeepAnEighthOfTheTablePerAddressAndHalfInAll) {
  std::vector<PlaceView> table;
  // 127.0.0.1: six readers at 6..1 kB/s; 192.0.2.1 to .4: four each at
  // 50 kB/s; 192.0.2.5: one young reply.
  for (int k = 6; k >= 1; --k) table.push_back(reply("127.0.0.1", seconds(10), 10'000u * k, milliseconds(0), true));
  for (int a = 1; a <= 4; ++a) {
    for (int i = 0; i < 4; ++i) {
      table.push_back(reply("192.0.2." + std::to_string(a), seconds(10), 500'000, milliseconds(0), true));
    }
  }
  table.push_back(reply("192.0.2.5", seconds(1), 1, milliseconds(0), true));
  // Sixteen kept: the four addresses' (faster) ones; the shared address's
  // six, all slower, are past the bound in all, slowest first.
  EXPECT_EQ(readers_past_bound(table, 32, t0), (std::vector<std::size_t>{5, 4, 3, 2, 1, 0}));
  // With room in all, the shared address keeps its four fastest.
  table.resize(6);
  EXPECT_EQ(readers_past_bound(table, 32, t0), (std::vector<std::size_t>{5, 4}));
  // A table of eight keeps one per address.
  EXPECT_EQ(readers_past_bound(table, 8, t0), (std::vector<std::size_t>{5, 4, 3, 2, 1}));
  // An unread reply is no reader's: it gives way as unread instead.
  table.push_back(reply("127.0.0.1", seconds(10), 0, milliseconds(10'000), false));
  EXPECT_EQ(unread_replies(table, t0), (std::vector<std::size_t>{6}));
  EXPECT_EQ(readers_past_bound(table, 32, t0), (std::vector<std::size_t>{5, 4}));
}

}  // namespace
}  // namespace qeln::p2p
