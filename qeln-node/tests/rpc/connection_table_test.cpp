// Which connection a full table closes to make room for a new client.

#include "rpc/connection_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qeln {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionPhase;
using Clock = ConnectionTable::Clock;

struct Held {
  Phase phase;
  int age_s;  // how long it has owed what it owes in that phase
};

// The slowest to send what it owes: whichever began owing first, a first
// byte, a header or a body; a request being answered stays.
TEST(ConnectionTable, AFullTableClosesTheConnectionSlowestToSendWhatItOwes) {
  const struct {
    const char* name;
    std::vector<Held> open;   // capacity is 3 in every case
    std::optional<int> closed;  // index into `open`; none: nobody closed
    bool admitted;
  } cases[] = {
      {"room left", {{Phase::idle, 50}, {Phase::busy, 1}}, std::nullopt, true},
      {"the longest silent", {{Phase::idle, 10}, {Phase::idle, 20}, {Phase::header, 5}}, 1, true},
      {"a header begun before the oldest idle", {{Phase::header, 90}, {Phase::idle, 10}, {Phase::idle, 20}}, 0, true},
      {"no idle: the header read longest", {{Phase::header, 5}, {Phase::busy, 99}, {Phase::header, 8}}, 2, true},
      {"a body owed longest", {{Phase::idle, 3}, {Phase::body, 12}, {Phase::header, 4}}, 1, true},
      {"a request being answered is never closed", {{Phase::busy, 1}, {Phase::busy, 2}, {Phase::busy, 3}},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    ConnectionTable table(3);
    const Clock::time_point now = Clock::now();
    std::vector<int> closed;
    std::vector<ConnectionTable::Slot> slots;
    for (std::size_t i = 0; i < c.open.size(); ++i) {
      slots.push_back(table.admit(now));
      ASSERT_TRUE(slots.back()) << c.name;
      table.set_closer(slots.back(), [&closed, i] { closed.push_back(static_cast<int>(i)); });
      const Clock::time_point began = now - std::chrono::seconds(c.open[i].age_s);
      // A body is owed from its request's first header byte.
      if (c.open[i].phase == Phase::body) table.enter(slots.back(), Phase::header, began);
      table.enter(slots.back(), c.open[i].phase, began);
    }
    const ConnectionTable::Slot fresh = table.admit(now);
    EXPECT_EQ(static_cast<bool>(fresh), c.admitted) << c.name;
    if (c.closed) {
      EXPECT_EQ(closed, std::vector<int>{*c.closed}) << c.name;
    } else {
      EXPECT_TRUE(closed.empty()) << c.name;
    }
    EXPECT_LE(table.open(), 3u) << c.name;
  }
}

TEST(ConnectionTable, EvictedConnectionsStopCountingAndAreClosedOnce) {
  ConnectionTable table(2);
  const Clock::time_point now = Clock::now();
  std::vector<std::string> closed;
  const ConnectionTable::Slot a = table.admit(now - 3s);
  table.set_closer(a, [&] { closed.push_back("a"); });
  const ConnectionTable::Slot b = table.admit(now - 2s);
  table.set_closer(b, [&] { closed.push_back("b"); });
  table.enter(a, Phase::idle, now - 3s);
  table.enter(b, Phase::idle, now - 2s);

  // c takes a's place; d takes b's, not a's again (a has not ended yet).
  const ConnectionTable::Slot c = table.admit(now);
  const ConnectionTable::Slot d = table.admit(now);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(table.open(), 2u);
  // A connection evicted before it said how to close it is closed at once.
  table.enter(c, Phase::idle, now - 1s);
  table.enter(d, Phase::busy, now);
  const ConnectionTable::Slot e = table.admit(now);
  ASSERT_TRUE(e);
  bool c_closed = false;
  table.set_closer(c, [&] { c_closed = true; });
  EXPECT_TRUE(c_closed);

  // Ended connections free their slots.
  for (const auto& s : {a, b, c}) table.release(s);
  table.release(e);
  EXPECT_EQ(table.open(), 1u);
  EXPECT_TRUE(table.admit(now));
  EXPECT_EQ(closed.size(), 2u);
}

// A body counts from the first byte of its request's header, even past a
// busy spell between them: dripping the header and then the body does not
// make a connection look newer.
TEST(ConnectionTable, ABodyOwesSinceItsRequestBegan) {
  ConnectionTable table(2);
  const Clock::time_point now = Clock::now();
  std::vector<std::string> closed;
  const ConnectionTable::Slot dripping = table.admit(now - 40s);
  table.set_closer(dripping, [&] { closed.push_back("dripping"); });
  const ConnectionTable::Slot waiting = table.admit(now - 10s);
  table.set_closer(waiting, [&] { closed.push_back("waiting"); });
  table.enter(dripping, Phase::header, now - 30s);
  table.enter(dripping, Phase::busy, now - 2s);
  table.enter(dripping, Phase::body, now - 1s);
  table.enter(waiting, Phase::idle, now - 10s);
  ASSERT_TRUE(table.admit(now));
  EXPECT_EQ(closed, std::vector<std::string>{"dripping"});
}

}  // namespace
}  // namespace qeln
