// Which connection a full table closes to make room for a new client.

#include "rpc/connection_table.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// Past the connections that owe something, a full table closes the one
// whose reply has waited unread longest, once past the unread deadline; a
// reply being read, or a request waiting its turn, keeps its place.
TEST(ConnectionTable, AReplyLeftUnreadPastItsDeadlineMakesRoomAfterTheOwing) {
  const struct {
    const char* name;
    std::vector<Held> open;  // capacity is 3; writing ages count from the client's last take
    std::optional<int> closed;
  } cases[] = {
      {"owing first, however fresh", {{Phase::writing, 50}, {Phase::idle, 1}, {Phase::writing, 60}}, 1},
      {"the reply unread longest", {{Phase::writing, 5}, {Phase::writing, 9}, {Phase::busy, 1}}, 1},
      {"unread, but not yet past the deadline", {{Phase::writing, 1}, {Phase::busy, 9}, {Phase::writing, 1}},
       std::nullopt},
      {"waiting for a turn is being answered", {{Phase::waiting, 90}, {Phase::waiting, 80}, {Phase::busy, 1}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionTable table(ConnectionTable::Limits{.capacity = 3, .unread_reply_deadline = 2s});
    const Clock::time_point now = Clock::now();
    std::vector<int> closed;
    std::vector<ConnectionTable::Slot> slots;
    for (std::size_t i = 0; i < c.open.size(); ++i) {
      slots.push_back(table.admit("127.0.0.1", now));
      table.set_closer(slots.back(), [&closed, i] { closed.push_back(static_cast<int>(i)); });
      table.enter(slots.back(), c.open[i].phase, now - std::chrono::seconds(c.open[i].age_s));
    }
    const ConnectionTable::Slot fresh = table.admit("127.0.0.1", now);
    EXPECT_EQ(static_cast<bool>(fresh), c.closed.has_value()) << c.name;
    EXPECT_EQ(closed, c.closed ? std::vector<int>{*c.closed} : std::vector<int>{}) << c.name;
  }
}

// Opens a connection of each address in the phase it has been in for its
// age; closing one appends its index to `closed`.
std::vector<ConnectionTable::Slot> fill(ConnectionTable& table, const std::vector<std::pair<std::string, Held>>& open,
                                        Clock::time_point now, std::vector<int>* closed) {
  std::vector<ConnectionTable::Slot> slots;
  for (std::size_t i = 0; i < open.size(); ++i) {
    slots.push_back(table.admit(open[i].first, now));
    table.set_closer(slots.back(), [closed, i] { closed->push_back(static_cast<int>(i)); });
    table.enter(slots.back(), open[i].second.phase, now - std::chrono::seconds(open[i].second.age_s));
  }
  return slots;
}

// Of the connections that may make room, those of the address holding the
// most connections go first: a client reconnecting as fast as it is closed
// cannot push out another's fresh connection.
TEST(ConnectionTable, TheAddressHoldingTheMostConnectionsGivesWayFirst) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Held>> open;  // capacity is 4
    int closed;
  } cases[] = {
      {"the many, however fresh",
       {{"10.0.0.1", {Phase::idle, 1}}, {"10.0.0.1", {Phase::header, 2}}, {"10.0.0.1", {Phase::idle, 1}},
        {"10.0.0.2", {Phase::idle, 9}}},
       1},
      {"as many: the slowest",
       {{"10.0.0.1", {Phase::idle, 1}}, {"10.0.0.1", {Phase::busy, 2}}, {"10.0.0.2", {Phase::idle, 9}},
        {"10.0.0.2", {Phase::busy, 1}}},
       2},
      {"the many own nothing that may go",
       {{"10.0.0.1", {Phase::busy, 1}}, {"10.0.0.1", {Phase::busy, 2}}, {"10.0.0.1", {Phase::waiting, 1}},
        {"10.0.0.2", {Phase::idle, 1}}},
       3},
      {"unread replies too",
       {{"10.0.0.1", {Phase::writing, 3}}, {"10.0.0.1", {Phase::writing, 4}}, {"10.0.0.2", {Phase::writing, 50}},
        {"10.0.0.1", {Phase::busy, 1}}},
       1},
  };
  for (const auto& c : cases) {
    ConnectionTable table(ConnectionTable::Limits{.capacity = 4, .unread_reply_deadline = 2s});
    const Clock::time_point now = Clock::now();
    std::vector<int> closed;
    const std::vector<ConnectionTable::Slot> slots = fill(table, c.open, now, &closed);
    EXPECT_TRUE(table.admit("10.0.0.3", now)) << c.name;
    EXPECT_EQ(closed, std::vector<int>{c.closed}) << c.name;
  }
}

// The closer learns what the connection was chosen for: its owner answers
// a request read since, and closes at once only what was chosen for owing
// the start of a request or leaving its reply unread.
TEST(ConnectionTable, AClosedConnectionIsToldThePhaseItWasChosenIn) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Held>> open;  // capacity is 2
    Phase chosen;
  } cases[] = {
      {"a body owed", {{"10.0.0.1", {Phase::body, 5}}, {"10.0.0.1", {Phase::busy, 1}}}, Phase::body},
      {"a first byte owed", {{"10.0.0.1", {Phase::idle, 5}}, {"10.0.0.1", {Phase::busy, 1}}}, Phase::idle},
      {"a reply unread", {{"10.0.0.1", {Phase::writing, 5}}, {"10.0.0.1", {Phase::busy, 1}}}, Phase::writing},
      {"a turn awaited", {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 1}}}, Phase::waiting},
  };
  for (const auto& c : cases) {
    ConnectionTable table(ConnectionTable::Limits{.capacity = 2, .unread_reply_deadline = 2s});
    const Clock::time_point now = Clock::now();
    std::vector<Phase> told;
    for (const auto& [address, held] : c.open) {
      const ConnectionTable::Slot slot = table.admit(address, now);
      table.set_closer(slot, [&told](Phase chosen) { told.push_back(chosen); });
      if (held.phase == Phase::body) table.enter(slot, Phase::header, now - std::chrono::seconds(held.age_s));
      table.enter(slot, held.phase, now - std::chrono::seconds(held.age_s));
    }
    ASSERT_TRUE(table.admit("10.0.0.2", now)) << c.name;
    EXPECT_EQ(told, std::vector<Phase>{c.chosen}) << c.name;
  }
  // Chosen before its closer was set: told as it is set.
  ConnectionTable table(1);
  const ConnectionTable::Slot first = table.admit("10.0.0.1", Clock::now() - 5s);
  ASSERT_TRUE(table.admit("10.0.0.2"));
  std::optional<Phase> told;
  table.set_closer(first, [&told](Phase chosen) { told = chosen; });
  EXPECT_EQ(told, Phase::idle);
}

// Between addresses holding as many connections the newcomer is refused
// rather than an established client closed; its own address's slowest, or
// one of an address holding more, still makes room. A connection already
// chosen no longer counts for its address.
TEST(ConnectionTable, BetweenAddressesHoldingAsManyTheNewcomerIsRefused) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Held>> open;  // capacity is 4
    std::vector<std::string> newcomers;              // in turn
    std::vector<int> closed;
    bool last_admitted;
  } cases[] = {
      {"one each: a newcomer of an address holding one",
       {{"10.0.0.1", {Phase::idle, 9}}, {"10.0.0.2", {Phase::busy, 1}}, {"10.0.0.3", {Phase::body, 5}},
        {"10.0.0.4", {Phase::busy, 1}}},
       {"10.0.0.2"}, {}, false},
      {"its own slowest",
       {{"10.0.0.1", {Phase::idle, 9}}, {"10.0.0.2", {Phase::idle, 1}}, {"10.0.0.3", {Phase::busy, 1}},
        {"10.0.0.4", {Phase::busy, 1}}},
       {"10.0.0.2"}, {1}, true},
      {"a newcomer of an address holding none",
       {{"10.0.0.1", {Phase::idle, 9}}, {"10.0.0.2", {Phase::busy, 1}}, {"10.0.0.3", {Phase::body, 5}},
        {"10.0.0.4", {Phase::busy, 1}}},
       {"10.0.0.5"}, {0}, true},
      {"an unread reply of an address holding as many",
       {{"10.0.0.1", {Phase::writing, 50}}, {"10.0.0.2", {Phase::busy, 1}}, {"10.0.0.3", {Phase::busy, 1}},
        {"10.0.0.4", {Phase::busy, 1}}},
       {"10.0.0.2"}, {}, false},
      {"a chosen connection no longer counts",
       {{"10.0.0.1", {Phase::idle, 9}}, {"10.0.0.1", {Phase::idle, 8}}, {"10.0.0.2", {Phase::busy, 1}},
        {"10.0.0.3", {Phase::busy, 1}}},
       {"10.0.0.4", "10.0.0.2"}, {0}, false},
      // A normal client's connection opened a moment ago, its request not
      // yet come: not slow yet when its address holds one more than the
      // newcomer's; an address holding more gives way at once.
      {"one just opened of an address holding one",
       {{"10.0.0.1", {Phase::idle, 0}}, {"10.0.0.2", {Phase::busy, 1}}, {"10.0.0.3", {Phase::busy, 1}},
        {"10.0.0.4", {Phase::busy, 1}}},
       {"10.0.0.5"}, {}, false},
      {"one just opened of an address holding two",
       {{"10.0.0.1", {Phase::idle, 0}}, {"10.0.0.1", {Phase::idle, 0}}, {"10.0.0.2", {Phase::busy, 1}},
        {"10.0.0.3", {Phase::busy, 1}}},
       {"10.0.0.5"}, {0}, true},
  };
  for (const auto& c : cases) {
    ConnectionTable table(ConnectionTable::Limits{.capacity = 4, .unread_reply_deadline = 2s});
    const Clock::time_point now = Clock::now();
    std::vector<int> closed;
    const std::vector<ConnectionTable::Slot> slots = fill(table, c.open, now, &closed);
    bool admitted = false;
    for (const std::string& newcomer : c.newcomers) admitted = static_cast<bool>(table.admit(newcomer, now));
    EXPECT_EQ(admitted, c.last_admitted) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
  }
}

// With nothing owed and no reply unread past its deadline, a request waiting
// for its turn makes room only when its address holds two connections more
// than the newcomer's: the one that began waiting last, of the address
// holding the most. A newcomer never closes the connection of an address
// holding fewer than its own.
TEST(ConnectionTable, AWaitingRequestMakesRoomOnlyFromAnAddressBeyondItsShare) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Held>> open;  // capacity is 4
    std::string newcomer;
    std::optional<int> closed;  // none: refused
  } cases[] = {
      {"three waiting, a newcomer with none",
       {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 1}}, {"10.0.0.1", {Phase::waiting, 3}},
        {"10.0.0.2", {Phase::busy, 1}}},
       "10.0.0.3", 1},
      {"two each, a newcomer with none: the later waiter",
       {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 4}}, {"10.0.0.2", {Phase::waiting, 2}},
        {"10.0.0.2", {Phase::waiting, 3}}},
       "10.0.0.3", 2},
      {"two each, a newcomer of an address holding one",
       {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 4}}, {"10.0.0.2", {Phase::waiting, 2}},
        {"10.0.0.3", {Phase::waiting, 3}}},
       "10.0.0.3", std::nullopt},
      {"one address alone", {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 4}},
                             {"10.0.0.1", {Phase::waiting, 2}}, {"10.0.0.1", {Phase::waiting, 3}}},
       "10.0.0.1", std::nullopt},
      {"an idle connection goes first",
       {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 4}}, {"10.0.0.1", {Phase::waiting, 2}},
        {"10.0.0.2", {Phase::idle, 1}}},
       "10.0.0.3", 3},
      {"but not for a newcomer whose address holds more",
       {{"10.0.0.1", {Phase::waiting, 5}}, {"10.0.0.1", {Phase::waiting, 4}}, {"10.0.0.1", {Phase::waiting, 2}},
        {"10.0.0.2", {Phase::idle, 1}}},
       "10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionTable table(ConnectionTable::Limits{.capacity = 4, .unread_reply_deadline = 2s});
    const Clock::time_point now = Clock::now();
    std::vector<int> closed;
    const std::vector<ConnectionTable::Slot> slots = fill(table, c.open, now, &closed);
    EXPECT_EQ(static_cast<bool>(table.admit(c.newcomer, now)), c.closed.has_value()) << c.name;
    EXPECT_EQ(closed, c.closed ? std::vector<int>{*c.closed} : std::vector<int>{}) << c.name;
  }
}

// A client whose request has come while this server is too busy to read it
// owes nothing: the one that has sent nothing is closed, though it began
// owing later; when every owing connection's request waits here, none is.
TEST(ConnectionTable, ARequestThatHasComeAndWaitsToBeReadIsNotOwed) {
  struct Pair {
    std::array<int, 2> fd{-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd.data()), 0); }
    ~Pair() {
      for (int f : fd) ::close(f);
    }
    void send_request() const { ASSERT_EQ(::write(fd[1], "POST / HTTP/1.1\r\n", 17), 17); }
  };
  const auto own = [](Phase phase, int age_s) { return std::pair<std::string, Held>{"10.0.0.1", {phase, age_s}}; };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Held>> open;  // capacity is 3
    std::vector<bool> sent;                          // its request waits in its socket
    std::optional<int> closed;                       // none: refused
  } cases[] = {
      {"the oldest has sent its request", {own(Phase::idle, 30), own(Phase::idle, 10), own(Phase::busy, 1)},
       {true, false, false}, 1},
      {"a body that has come", {own(Phase::body, 30), own(Phase::header, 10), own(Phase::busy, 1)},
       {true, false, false}, 1},
      {"every owing request has come", {own(Phase::idle, 30), own(Phase::body, 10), own(Phase::busy, 1)},
       {true, true, false}, std::nullopt},
      {"nothing has come", {own(Phase::idle, 30), own(Phase::idle, 10), own(Phase::busy, 1)}, {false, false, false},
       0},
  };
  for (const auto& c : cases) {
    ConnectionTable table(3);
    const Clock::time_point now = Clock::now();
    std::vector<int> closed;
    std::vector<Pair> pairs(c.open.size());
    const std::vector<ConnectionTable::Slot> slots = fill(table, c.open, now, &closed);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      table.set_socket(slots[i], pairs[i].fd[0]);
      if (c.sent[i]) pairs[i].send_request();
    }
    EXPECT_EQ(static_cast<bool>(table.admit("10.0.0.1", now)), c.closed.has_value()) << c.name;
    EXPECT_EQ(closed, c.closed ? std::vector<int>{*c.closed} : std::vector<int>{}) << c.name;
  }
}

TEST(ConnectionTable, RequestsInFlightAreCountedPerAddressAgainstItsShare) {
  ConnectionTable table(ConnectionTable::Limits{.capacity = 16, .requests_per_address = 2});
  std::vector<ConnectionTable::Slot> a;
  for (int i = 0; i < 4; ++i) a.push_back(table.admit("127.0.0.2"));
  const ConnectionTable::Slot b = table.admit("127.0.0.3");
  table.begin_request(a[0]);
  table.begin_request(a[1]);
  EXPECT_TRUE(table.within_share(a[1]));
  table.begin_request(a[2]);
  EXPECT_FALSE(table.within_share(a[2])) << "a third at once";
  EXPECT_FALSE(table.within_share(a[3])) << "the share is the address's";
  table.begin_request(b);
  EXPECT_TRUE(table.within_share(b)) << "another address has its own share";
  EXPECT_EQ(table.requests_in_flight(a[3]), 3u);
  EXPECT_EQ(table.requests_in_flight(b), 1u);
  table.begin_request(a[0]);  // once per request
  table.end_request(a[0]);
  table.end_request(a[0]);
  EXPECT_EQ(table.requests_in_flight(a[0]), 2u);
  EXPECT_TRUE(table.within_share(a[2]));
  // A connection that ends takes its request with it; the address's count
  // is gone with its last connection and starts afresh.
  for (const auto& s : a) table.release(s);
  const ConnectionTable::Slot again = table.admit("127.0.0.2");
  EXPECT_EQ(table.requests_in_flight(again), 0u);
  table.begin_request(again);
  EXPECT_EQ(table.requests_in_flight(again), 1u);
}

TEST(ConnectionTable, ReplyBytesAreCountedUntilDroppedAndTheUnreadLongestIsClosedForThem) {
  ConnectionTable table(ConnectionTable::Limits{.capacity = 8, .unread_reply_deadline = 2s});
  const Clock::time_point now = Clock::now();
  std::vector<std::string> closed;
  const auto open = [&](const char* name) {
    ConnectionTable::Slot s = table.admit("127.0.0.4", now - 60s);
    table.set_closer(s, [&closed, name] { closed.push_back(name); });
    return s;
  };
  const ConnectionTable::Slot stalled = open("stalled");
  const ConnectionTable::Slot older_but_read = open("read");
  const ConnectionTable::Slot fresh = open("fresh");
  table.hold_reply(stalled, 600, now - 10s);
  table.hold_reply(older_but_read, 300, now - 30s);
  table.enter(older_but_read, Phase::writing, now - 1s);  // the client took some a second ago
  table.hold_reply(fresh, 100, now);
  EXPECT_EQ(table.reply_bytes(), 1000u);

  EXPECT_FALSE(table.close_unread_reply(1001, now)) << "under the budget: nobody";
  EXPECT_TRUE(table.close_unread_reply(1000, now));
  EXPECT_EQ(closed, std::vector<std::string>{"stalled"});
  // Its bytes count until its connection drops them; the others, within the
  // deadline, stay whatever they hold.
  EXPECT_EQ(table.reply_bytes(), 1000u);
  EXPECT_FALSE(table.close_unread_reply(1, now));
  table.release(stalled);
  EXPECT_EQ(table.reply_bytes(), 400u);
  table.drop_reply(fresh);
  table.drop_reply(fresh);
  EXPECT_EQ(table.reply_bytes(), 300u);
  EXPECT_TRUE(table.close_unread_reply(1, now + 2s)) << "past the deadline now";
  EXPECT_EQ(closed, (std::vector<std::string>{"stalled", "read"}));
}

}  // namespace
}  // namespace qeln
