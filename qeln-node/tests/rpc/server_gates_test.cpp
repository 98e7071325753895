// Who gets a turn at a gate, who waits and who is refused.

#include "rpc/server_gates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qeln {
namespace {

using State = TurnGate::State;

// Requests of named clients; each client's load is what the test says it
// has in flight, and wakes are counted.
struct Clients {
  std::map<std::string, std::size_t> in_flight;
  std::map<std::string, int> woken;

  TurnGate::Ticket ask(TurnGate& gate, const std::string& who) {
    return gate.enqueue([this, who] { return in_flight[who]; }, [this, who] { ++woken[who]; });
  }
};

TEST(TurnGate, TurnsGoToTheAddressWithFewestInFlightThenInOrder) {
  TurnGate gate(1, 8);
  Clients c;
  c.in_flight = {{"busy", 9}, {"busy2", 9}, {"calm", 1}, {"calm2", 1}};
  const auto first = c.ask(gate, "busy");
  EXPECT_EQ(first->state, State::granted) << "a free turn is taken at once";
  const auto b = c.ask(gate, "busy");
  const auto b2 = c.ask(gate, "busy2");
  const auto calm = c.ask(gate, "calm");
  const auto calm2 = c.ask(gate, "calm2");
  for (const auto& t : {b, b2, calm, calm2}) EXPECT_EQ(t->state, State::waiting);
  EXPECT_EQ(gate.queued(), 4u);

  const std::vector<TurnGate::Ticket> order = {calm, calm2, b, b2};
  for (const auto& next : order) {
    gate.release();
    EXPECT_EQ(next->state, State::granted);
    EXPECT_EQ(gate.active(), 1u);
  }
  EXPECT_EQ(c.woken["calm"], 1);
  EXPECT_EQ(c.woken["busy"], 1);
  EXPECT_EQ(gate.queued(), 0u);
  gate.release();
  EXPECT_EQ(gate.active(), 0u);
}

TEST(TurnGate, AFullQueueGivesAFewerInFlightNewcomerTheWorstPlace) {
  TurnGate gate(1, 2);
  Clients c;
  c.in_flight = {{"a", 5}, {"b", 7}, {"c", 7}, {"d", 1}};
  const auto running = c.ask(gate, "a");
  const auto wa = c.ask(gate, "a");
  const auto wb = c.ask(gate, "b");
  // As loaded as the worst waiter: refused at once, nobody displaced.
  const auto wc = c.ask(gate, "c");
  EXPECT_EQ(wc->state, State::refused);
  EXPECT_EQ(wb->state, State::waiting);
  // Fewer in flight: takes the place of the worst (most in flight, newest).
  const auto wd = c.ask(gate, "d");
  EXPECT_EQ(wd->state, State::waiting);
  EXPECT_EQ(wb->state, State::refused);
  EXPECT_EQ(c.woken["b"], 1);
  EXPECT_EQ(gate.queued(), 2u);
  gate.release();
  EXPECT_EQ(wd->state, State::granted);
  EXPECT_EQ(wa->state, State::waiting);
}

TEST(TurnGate, AWaiterThatGivesUpLeavesTheQueueOrHandsItsTurnOn) {
  TurnGate gate(1, 4);
  Clients c;
  const auto running = c.ask(gate, "x");
  const auto quits = c.ask(gate, "y");
  const auto next = c.ask(gate, "z");
  gate.leave(quits);
  EXPECT_EQ(gate.queued(), 1u);
  gate.leave(quits);  // twice: nothing more
  gate.release();
  EXPECT_EQ(next->state, State::granted);
  EXPECT_EQ(c.woken["y"], 0);
  // Granted but gone before it began: the turn goes on.
  const auto after = c.ask(gate, "w");
  gate.leave(next);
  EXPECT_EQ(after->state, State::granted);
  EXPECT_EQ(gate.active(), 1u);
}

TEST(TurnGate, WithoutRoomNoTurnIsDealtAndRoomIsAskedFor) {
  bool room = false;
  int asked = 0;
  TurnGate gate(4, 4, [&] { return room; }, [&] { ++asked; });
  Clients c;
  const auto t = c.ask(gate, "r");
  EXPECT_EQ(t->state, State::waiting);
  EXPECT_EQ(asked, 1);
  gate.dispatch();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(t->state, State::waiting);
  room = true;
  gate.dispatch();
  EXPECT_EQ(t->state, State::granted);
  EXPECT_EQ(asked, 2);
}

// Threads queueing, giving up and ending turns at once: never more turns
// out than the width, none lost.
TEST(TurnGate, TurnsStayWithinTheWidthUnderManyThreads) {
  TurnGate gate(3, 1000);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto ticket = gate.enqueue([t] { return static_cast<std::size_t>(t); }, [] {});
        if (i % 7 == 0 && ticket->state == State::waiting) {
          gate.leave(ticket);  // gave up; a turn dealt meanwhile goes on
          continue;
        }
        while (ticket->state == State::waiting) std::this_thread::yield();
        if (ticket->state != State::granted) continue;
        const int now = ++holding;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --holding;
        ++served;
        gate.release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(gate.active(), 0u);
  EXPECT_EQ(gate.queued(), 0u);
}

}  // namespace
}  // namespace qeln
