// The listener beside the peers behind one shared address (a Tor hidden
// service forwards every onion peer from 127.0.0.1), and the way it ends a
// connection it has answered.

#include "p2p/listener.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <chrono>
#include <thread>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/transaction.h"
#include "p2p/bootstrap.h"
#include "p2p/connections.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "runtime/async.h"
#include "console_capture.h"
#include "idle_flood.h"
#include "serving_node.h"

namespace qeln::p2p {
namespace {

using namespace testing;

const std::string kPing = msg(PingMessage{kMagic, 7});
const std::string kPong = msg(PongMessage{kMagic, 7});

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- keys

TEST(SharedAddressKeyTest, OnlyTheAddressAForwarderConnectsFromIsShared) {
  namespace ip = boost::asio::ip;
  for (const char* shared : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_shared_peer_address(ip::make_address(shared))) << shared;
  }
  for (const char* own : {"127.0.0.2", "127.1.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "2001:db8::1"}) {
    EXPECT_FALSE(is_shared_peer_address(ip::make_address(own))) << own;
  }
  EXPECT_TRUE(is_shared_peer_key("127.0.0.1"));
  EXPECT_TRUE(is_shared_peer_key("::1"));
  EXPECT_FALSE(is_shared_peer_key("127.0.0.1:28333"));
  EXPECT_FALSE(is_shared_peer_key("127.0.0.2"));
  EXPECT_EQ(connection_peer_text(tcp::endpoint(ip::make_address("::ffff:127.0.0.1"), 5)), "127.0.0.1:5");
  EXPECT_EQ(connection_peer_text(tcp::endpoint(ip::make_address("::1"), 28333)), "[::1]:28333");
}

TEST(SharedAddressKeyTest, OutboundPeersOnTheSharedAddressAreKeyedByHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:28333", "127.0.0.1:28333"},
      {"127.0.0.1:028333", "127.0.0.1:28333"},
      {"[::1]:28333", "[::1]:28333"},
      {"[::ffff:127.0.0.1]:9", "127.0.0.1:9"},
      {"localhost:28333", "localhost:28333"},
      {"LocalHost:1", "localhost:1"},
      // Any other address is one peer, whatever its port.
      {"127.0.0.9:28333", "127.0.0.9"},
      {"10.0.0.1:28333", "10.0.0.1"},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1"},
      {"[2001:db8::1]:28333", "2001:db8::1"},
      {"seed.example.org:28333", "seed.example.org"},
      {"abcdefghij234567.onion:28333", "abcdefghij234567.onion"},
      {"no-port", "no-port"},
  };
  for (const auto& [peer, key] : cases) EXPECT_EQ(outbound_peer_key(peer), key) << peer;
}

// Files of earlier releases scored and banned the bare shared address; such
// an entry names no one now (inbound peers on it are scored per connection,
// outbound ones by host and port), so it is dropped as the file is read and
// is gone from the next save. Every other entry, of either form, stays.
TEST(SharedAddressKeyTest, BareEntriesOfTheSharedAddressFromEarlierFilesNameNoOne) {
  ScratchDir dir;
  const auto path = dir / "peer_reputation.json";
  put_file_bytes(path,
                 R"({"scores": {"127.0.0.1": -6, "::1": -3, "127.0.0.2": -3, "127.0.0.1:28333": -3},
                     "banned": ["127.0.0.1", "::1", "127.0.0.2", "127.0.0.1:28333"],
                     "banned_until": {"127.0.0.1": 18446744073709551615}})");
  auto loaded = load_peer_reputation(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->scores, (std::unordered_map<std::string, std::int32_t>{{"127.0.0.2", -3}, {"127.0.0.1:28333", -3}}));
  EXPECT_EQ(loaded->banned, (std::unordered_set<std::string>{"127.0.0.2", "127.0.0.1:28333"}));
  EXPECT_EQ(loaded->banned_until.size(), 2u);
  EXPECT_FALSE(loaded->banned_until.contains("127.0.0.1"));
  // What this release writes is the same format, read back the same.
  ASSERT_TRUE(save_peer_reputation(*loaded, path));
  auto again = load_peer_reputation(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  EXPECT_EQ(file_bytes(path).find("\"127.0.0.1\""), std::string::npos);
}

// ---- the connection table

using std::chrono::milliseconds;
using std::chrono::seconds;

// Connections alone, descriptor -1: no bytes ever wait in them.
// A connection of the shared address waits apart for its first byte and is
// never closed for a newer one there: a newcomer finding the room full is
// refused instead. Once placed, its address holds at most its share, never
// every place (three quarters of a table), and at its share it closes its
// own slowest, never another address's connection.
TEST(SharedAddressTableTest, TheSharedAddressWaitsApartForItsFirstByteAndIsNeverClosedThere) {
  testing::ScopedP2PPolicy policy(&P2PPolicy::max_loopback_connections_per_address, 3);
  InboundConnections table(4);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<InboundConnection>> room;
  for (int i = 0; i < 4; ++i) {
    InboundConnections::Admission a = table.admit("127.0.0.1", true, 2, -1, t0 + seconds(i));
    ASSERT_TRUE(a.connection) << i;
    EXPECT_TRUE(a.connection->waiting());
    EXPECT_FALSE(a.evicted);
    room.push_back(a.connection);
  }
  // Waiting ones hold no place: the table of two is empty.
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.waiting(), 4u);
  InboundConnections::Admission full = table.admit("127.0.0.1", true, 2, -1, t0 + seconds(60));
  EXPECT_FALSE(full.connection);
  EXPECT_EQ(full.refusal, "inbound connection refused: waiting_connections=4 reached | peer=127.0.0.1");
  for (const auto& c : room) EXPECT_FALSE(c->evicted());
  // Another address still finds the places free.
  auto other = table.admit("192.0.2.1", false, 2, -1, t0).connection;
  ASSERT_TRUE(other && !other->waiting());

  // First bytes: the first takes the last place; the next finds its address
  // at its share (one of two places) and closes its own one still sending,
  // not the other address's that has sent nothing.
  InboundConnections::Admission p0 = table.place(room[0], t0);
  ASSERT_TRUE(p0.connection);
  EXPECT_FALSE(room[0]->waiting());
  EXPECT_FALSE(p0.evicted);
  InboundConnections::Admission p1 = table.place(room[1], t0);
  ASSERT_TRUE(p1.connection);
  EXPECT_EQ(p1.evicted, "127.0.0.1");
  EXPECT_EQ(p1.evicted_for, ClosedFor::slow);
  EXPECT_EQ(p1.limit, "max_peers=2");
  EXPECT_TRUE(room[0]->evicted());
  EXPECT_FALSE(other->evicted());
  EXPECT_EQ(table.waiting(), 2u);
  // A place is taken once.
  EXPECT_EQ(table.place(room[1], t0).connection, room[1]);
  EXPECT_EQ(table.size(), 2u);
  // With its one being answered it is refused, and its task ends; the
  // other address's connection stays.
  ASSERT_TRUE(room[1]->mark_active() && room[1]->mark_serving());
  InboundConnections::Admission p2 = table.place(room[2], t0 + milliseconds(10));
  EXPECT_FALSE(p2.connection);
  EXPECT_EQ(p2.refusal, "inbound connection refused: max_peers=2 reached | peer=127.0.0.1");
  EXPECT_TRUE(room[2]->evicted());
  EXPECT_FALSE(other->evicted());
  EXPECT_EQ(table.waiting(), 1u);

  // Given back, the room and the places are free again.
  for (const auto& c : room) table.release(c);
  table.release(other);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.waiting(), 0u);
  EXPECT_TRUE(table.admit("127.0.0.1", true, 2, -1, t0).connection);
  EXPECT_EQ(table.waiting(), 1u);
  // The share counts placed connections only: past it, one of its own
  // still sending makes room, and none once all are being answered.
  InboundConnections wide(100);
  std::vector<std::shared_ptr<InboundConnection>> placed;
  for (int i = 0; i < 5; ++i) placed.push_back(wide.admit("127.0.0.1", true, 100, -1, t0).connection);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wide.place(placed[i], t0).connection) << i;
  ASSERT_TRUE(placed[0]->mark_serving() && placed[2]->mark_serving());
  InboundConnections::Admission own = wide.place(placed[3], t0);
  ASSERT_TRUE(own.connection);
  EXPECT_EQ(own.limit, "max_loopback_connections_per_address=3");
  EXPECT_EQ(own.evicted, "127.0.0.1");
  EXPECT_TRUE(placed[1]->evicted());
  ASSERT_TRUE(placed[3]->mark_serving());
  EXPECT_EQ(wide.place(placed[4], t0).refusal,
            "inbound connection refused: max_loopback_connections_per_address=3 reached | peer=127.0.0.1");
  EXPECT_EQ(wide.waiting(), 0u);
}

// Requests in service from the shared address at the default sizes (32
// places, a loopback share of 32) beside a peer of another address that
// has not sent its first byte: the shared address stops at 24 places, its
// newcomers are refused, and the other peer keeps its place; the other
// address's next peer finds a place too.
TEST(SharedAddressTableTest, RequestsInServiceFromTheSharedAddressCloseNoOtherAddressesPeer) {
  InboundConnections table(100);
  const auto t0 = std::chrono::steady_clock::now();
  auto peer = table.admit("127.0.0.6", true, 32, -1, t0).connection;
  ASSERT_TRUE(peer);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto c = table.admit("127.0.0.1", true, 32, -1, t0).connection;
    ASSERT_TRUE(c);
    InboundConnections::Admission placed = table.place(c, t0 + milliseconds(i));
    EXPECT_FALSE(placed.evicted) << i;
    if (!placed.connection) {
      EXPECT_EQ(placed.refusal, "inbound connection refused: max_peers=32 reached | peer=127.0.0.1");
      ++refused;
      continue;
    }
    ASSERT_TRUE(c->mark_serving()) << i;
  }
  EXPECT_EQ(refused, 16);
  EXPECT_EQ(table.size(), 25u);
  EXPECT_FALSE(peer->evicted());
  EXPECT_TRUE(table.admit("127.0.0.7", true, 32, -1, t0).connection);
}

// A reply nobody reads: past kP2PUnreadReplyDeadline without the peer taking
// any of it, a full table closes it for a newcomer; one being taken, and
// one still being built, keep their places.
TEST(SharedAddressTableTest, AReplyLeftUnreadGivesItsPlaceToANewcomer) {
  InboundConnections table;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<InboundConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(table.admit(fmt::format("192.0.2.{}", i + 1), false, 3, -1, t0).connection);
    ASSERT_TRUE(held.back() && held.back()->mark_active() && held.back()->mark_serving());
  }
  ASSERT_TRUE(table.try_hold_reply(held[0], 1000, t0));  // being built
  table.hold_reply(held[1], 1000, t0);                   // written, unread
  table.hold_reply(held[2], 1000, t0);                   // written, being read
  held[2]->reply_taken(500, false, t0 + seconds(2));
  EXPECT_EQ(table.reply_bytes(), 3000u);
  EXPECT_EQ(table.admit("192.0.2.9", false, 3, -1, t0 + milliseconds(1999)).refusal,
            "inbound connection refused: max_peers=3 reached | peer=192.0.2.9");
  InboundConnections::Admission a = table.admit("192.0.2.9", false, 3, -1, t0 + seconds(2));
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(a.evicted, "192.0.2.2");
  EXPECT_EQ(a.evicted_for, ClosedFor::unread);
  EXPECT_TRUE(held[1]->evicted());
  EXPECT_FALSE(held[0]->evicted() || held[2]->evicted());
  // Its bytes count until its task has let go of them.
  EXPECT_EQ(table.reply_bytes(), 3000u);
  table.release(held[1]);
  EXPECT_EQ(table.reply_bytes(), 2000u);
}

// Slow readers on the shared address, all taking their replies: a table of
// eight keeps one reader an address within the bound. A newcomer of
// another address closes the slowest past it, then the next, and never the
// fastest, which is not closed for reply bytes either.
TEST(SharedAddressTableTest, SlowReadersPastTheirBoundGiveWaySlowestFirst) {
  InboundConnections table(100);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<InboundConnection>> readers;
  for (int i = 0; i < 6; ++i) {
    auto c = table.admit("127.0.0.1", true, 8, -1, t0).connection;
    ASSERT_TRUE(c && table.place(c, t0).connection && c->mark_serving()) << i;
    table.hold_reply(c, 1'000'000, t0);
    // 10, 20, ... 60 kB/s over 10 s, the fastest last.
    c->reply_taken(100'000u * (i + 1), true, t0 + seconds(10));
    readers.push_back(c);
  }
  for (const char* other : {"192.0.2.1", "192.0.2.2"}) {
    auto c = table.admit(other, false, 8, -1, t0).connection;
    ASSERT_TRUE(c && c->mark_active() && c->mark_serving());
  }
  const auto later = t0 + seconds(10);
  std::shared_ptr<InboundConnection> newest;
  for (int i = 0; i < 5; ++i) {
    InboundConnections::Admission a = table.admit(fmt::format("192.0.2.{}", 10 + i), false, 8, -1, later);
    newest = a.connection;
    ASSERT_TRUE(a.connection) << i;
    EXPECT_EQ(a.evicted, "127.0.0.1");
    EXPECT_EQ(a.evicted_for, ClosedFor::slow_reader);
    EXPECT_TRUE(readers[i]->evicted()) << i;
    ASSERT_TRUE(a.connection->mark_active() && a.connection->mark_serving());
  }
  EXPECT_FALSE(readers[5]->evicted());
  EXPECT_EQ(table.admit("192.0.2.20", false, 8, -1, later).refusal,
            "inbound connection refused: max_peers=8 reached | peer=192.0.2.20");
  EXPECT_FALSE(table.try_hold_reply(newest, kP2PReplyBytesBudget, later));
  EXPECT_FALSE(readers[5]->evicted());
}

// The reply bytes held for peers: kP2PReplyBytesBudget in all and a quarter of
// it per address, the shared address excepted; past either a reply waits,
// and the reply unread longest past its deadline is closed to make room.
TEST(SharedAddressTableTest, RepliesHeldForPeersStayWithinTheBudget) {
  ASSERT_EQ(InboundConnections::replies_budget(), kP2PReplyBytesBudget);
  const std::uint64_t quarter = InboundConnections::address_replies_budget();
  ASSERT_EQ(quarter, kP2PReplyBytesBudget / 4);
  constexpr std::uint64_t kReply = 4u << 20;
  InboundConnections table;
  const auto t0 = std::chrono::steady_clock::now();
  const auto serving = [&](const std::string& address) {
    auto c = table.admit(address, address.starts_with("127."), 100, -1, t0).connection;
    if (c && c->waiting()) c = table.place(c, t0).connection;
    EXPECT_TRUE(c && c->mark_active() && c->mark_serving()) << address;
    return c;
  };
  std::vector<std::shared_ptr<InboundConnection>> one;
  for (int i = 0; i < 5; ++i) one.push_back(serving("192.0.2.1"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(table.try_hold_reply(one[i], kReply, t0)) << i;
    table.hold_reply(one[i], kReply, t0);
  }
  // A fifth from the same address passes its quarter: it waits, and with
  // no reply of the address unread long enough, nothing is closed.
  EXPECT_FALSE(table.try_hold_reply(one[4], kReply, t0 + seconds(1)));
  for (const auto& c : one) EXPECT_FALSE(c->evicted());
  // Another address is not held back by it.
  auto two = serving("192.0.2.2");
  EXPECT_TRUE(table.try_hold_reply(two, kReply, t0 + seconds(1)));
  // Once the address's oldest reply has gone unread past the deadline, it
  // is closed for the waiting one, which gets its room when it is let go.
  one[1]->reply_taken(1000, false, t0 + seconds(1));
  EXPECT_FALSE(table.try_hold_reply(one[4], kReply, t0 + seconds(2)));
  EXPECT_TRUE(one[0]->evicted());
  EXPECT_FALSE(one[1]->evicted() || one[2]->evicted());
  table.release(one[0]);
  EXPECT_TRUE(table.try_hold_reply(one[4], kReply, t0 + seconds(2)));

  // The shared address may use the whole budget, never more: past it, the
  // reply unread longest, of any address, is closed.
  std::vector<std::shared_ptr<InboundConnection>> shared;
  while (table.reply_bytes() + kReply <= kP2PReplyBytesBudget) {
    shared.push_back(serving("127.0.0.1"));
    ASSERT_TRUE(table.try_hold_reply(shared.back(), kReply, t0 + seconds(3)));
    table.hold_reply(shared.back(), kReply, t0 + seconds(3));
  }
  EXPECT_GT(shared.size(), 4u);
  auto late = serving("127.0.0.1");
  EXPECT_FALSE(table.try_hold_reply(late, kReply, t0 + seconds(3)));
  EXPECT_TRUE(one[2]->evicted());  // unread since t0
  EXPECT_FALSE(one[1]->evicted());
  table.release(one[2]);
  EXPECT_TRUE(table.try_hold_reply(late, kReply, t0 + seconds(3)));
  EXPECT_LE(table.reply_bytes(), kP2PReplyBytesBudget);
  // A reply built already is held as it is, and dropped once written.
  table.hold_reply(late, 1000, t0 + seconds(3));
  table.drop_reply(late);
  EXPECT_EQ(late->reply_bytes(), 0u);
}

// ---- serving

class SharedAddressServingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(save_chain(make_chain(2, test_wallet("m")), dir / "chain.json")); }
  ServingNode& start(std::uint64_t max_peers = 64) {
    node.emplace(dir.path(), 0, max_peers);
    return *node;
  }
  ScratchDir dir;
  std::optional<ServingNode> node;
};

TEST_F(SharedAddressServingTest, MisdeedsCostTheirConnectionAndNeverBanTheSharedAddress) {
  ScopedP2PLimits limits({4194304, 8000, 8000, 300, -3});
  // A ban of the bare address from an earlier release no longer holds.
  put_file_bytes(dir / "peer_reputation.json",
                 R"({"scores": {"127.0.0.1": -3}, "banned": ["127.0.0.1"], "banned_until": {}})");
  ServingNode& n = start();
  const Console junk = console_of([&] {
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(exchange_bytes(n.port(), "garbage!garbage!").replied);
    // The address of the six is served at once.
    EXPECT_EQ(exchange(n.port(), kPing).payload, kPong);
  });
  EXPECT_EQ(count_of(junk.out, "peer penalized | peer=127.0.0.1:"), 6u) << junk.out;
  EXPECT_EQ(count_of(junk.out, " score=-1 reason=framed read failed: p2p frame payload too large"), 6u) << junk.out;
  EXPECT_EQ(junk.err.find("banned peer rejected"), std::string::npos) << junk.err;
  // Another loopback address is an address of its own, banned as any.
  const Console other = console_of([&] {
    for (int i = 0; i < 3; ++i) exchange_bytes(n.port(), "garbage!garbage!", "127.0.0.6");
    EXPECT_FALSE(exchange(n.port(), kPing, "127.0.0.6").replied);
  });
  EXPECT_NE(other.out.find("peer penalized | peer=127.0.0.6 score=-3 reason="), std::string::npos) << other.out;
  EXPECT_EQ(other.err, "banned peer rejected: 127.0.0.6\n");
  // Nothing was stored for the shared address, and the old entry is gone.
  std::optional<PeerReputationStore> saved;
  for (int i = 0; i < 100 && !(saved && saved->scores.contains("127.0.0.6")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto loaded = load_peer_reputation(n.path("peer_reputation.json"))) saved = std::move(*loaded);
  }
  ASSERT_TRUE(saved);
  for (const auto& [peer, score] : saved->scores) EXPECT_FALSE(peer.starts_with("127.0.0.1")) << peer;
  EXPECT_EQ(file_bytes(n.path("peer_reputation.json")).find("127.0.0.1"), std::string::npos);
}

// A flood of junk frames from the shared address, and from an address it
// gets banned: the node prints a few lines about each in a window, not one
// per connection (300 each here: a line per connection would be about
// 43 kB).
TEST_F(SharedAddressServingTest, AFloodPrintsAFewLinesAboutEachFlooderNotOnePerConnection) {
  ScopedP2PLimits limits({4194304, 8000, 8000, 300, -3});
  ServingNode& n = start();
  constexpr int kFlood = 300;
  const Console flood = console_of([&] {
    for (int i = 0; i < kFlood; ++i) exchange_bytes(n.port(), "garbage!garbage!");
    for (int i = 0; i < kFlood; ++i) exchange_bytes(n.port(), "garbage!garbage!", "127.0.0.7");
    // Another client of the shared address, with another kind of trouble,
    // still has its line.
    EXPECT_FALSE(exchange_bytes(n.port(), frame_of("not json")).replied);
  });
  const std::size_t shared = count_of(flood.out, "peer penalized | peer=127.0.0.1:");
  EXPECT_GE(shared, 2u) << flood.out;
  EXPECT_LE(shared, 9u) << flood.out;
  EXPECT_EQ(count_of(flood.out, "reason=invalid payload: message parse failed"), 1u) << flood.out;
  EXPECT_EQ(count_of(flood.out, "peer penalized | peer=127.0.0.7 "), 3u) << flood.out;  // then banned
  const std::size_t rejected = count_of(flood.err, "banned peer rejected: 127.0.0.7\n");
  EXPECT_GE(rejected, 1u) << flood.err;
  EXPECT_LE(rejected, 8u) << flood.err;
  EXPECT_LT(flood.out.size() + flood.err.size(), 4'000u) << flood.out << flood.err;
  std::printf("flood of 2 x %d junk connections printed %zu bytes\n", kFlood, flood.out.size() + flood.err.size());
}

// Pushed transactions that the orphan policy refuses and blocks too far
// above the tip to park, again and again from the shared address: a few
// lines about each in a window, not one per push (300 each here: a line per
// push would be about 73 kB).
TEST_F(SharedAddressServingTest, OrphanTransactionsAndBlocksNotParkedPrintAFewLinesNotOnePerPush) {
  testing::ScopedP2PPolicy near(&P2PPolicy::max_orphan_height_above_tip, 1);
  ServingNode& n = start();
  const TestWallet miner = test_wallet("m");
  Chain longer = make_chain(2, miner);
  ASSERT_TRUE(append_block(longer, make_block(longer, {}, miner.address)));
  const Block far = make_block(longer, {}, miner.address);  // at 4, the tip at 2
  const std::string block = msg(BlockMessage{kMagic, 4, block_hash_hex(far.header), 1, compact_text(far)});
  Transaction orphan;
  orphan.version = 1;
  orphan.inputs.push_back(TxInput{std::string(64, 'c'), 0, "30", miner.public_key});
  orphan.outputs.push_back(TxOutput{1, miner.address});
  const std::string tx = msg(TxMessage{kMagic, compute_txid_hex(orphan), compact_text(orphan)});
  constexpr int kPushes = 300;
  const Console pushes = console_of([&] {
    for (int i = 0; i < kPushes; ++i) {
      EXPECT_TRUE(exchange(n.port(), tx).replied);
      EXPECT_TRUE(exchange(n.port(), block).replied);
    }
  });
  const std::size_t orphans = count_of(pushes.err, "tx orphan rejected by policy | peer=127.0.0.1 details=UTXO bulun");
  const std::size_t not_parked = count_of(pushes.err, "block not parked | peer=127.0.0.1 reason=orphan block too far");
  EXPECT_GE(orphans, 1u) << pushes.err;
  EXPECT_LE(orphans, 9u) << pushes.err.substr(0, 4000);
  EXPECT_GE(not_parked, 1u) << pushes.err;
  EXPECT_LE(not_parked, 9u) << pushes.err.substr(0, 4000);
  EXPECT_LT(pushes.out.size() + pushes.err.size(), 4'000u) << pushes.out << pushes.err.substr(0, 4000);
  std::printf("2 x %d pushes refused without blame printed %zu bytes\n", kPushes, pushes.out.size() + pushes.err.size());
}

// An onion peer behind the shared address sends its request one circuit
// round trip (here 300 ms) after its connection. Beside one client on the
// same address opening 100 or 200 idle connections a second, or keeping 64
// open and renewing each the node closes, and another sending junk, it
// keeps its answers: its connection waits apart for its first byte, and no
// newer one closes it there. (The flood's connections give their room back
// at their own first-byte deadline, 2 s here.)
TEST_F(SharedAddressServingTest, AnOnionPeerKeepsItsAnswersBesideIdleFloodsFromItsAddress) {
  ScopedP2PLimits limits({4194304, 8000, 8000, 300, -3});
  testing::ScopedP2PPolicy policy(&P2PPolicy::loopback_first_byte_timeout_ms, 2000);
  ServingNode& n = start(32);  // as config/testnet.toml: the share fills the table too
  constexpr int kRequests = 12;
  struct Flood {
    const char* name;
    int per_second;
    int pool;
  };
  const Flood floods[] = {{"100 new idle connections a second", 100, 0},
                          {"200 new idle connections a second", 200, 0},
                          {"64 idle connections renewed as closed", 0, 64}};
  std::atomic<bool> stop{false};
  std::atomic<int> junk_sent{0};
  const std::string ping = frame_of(kPing);
  std::vector<std::string> figures;
  std::vector<int> answered_in;
  int renewed = 0;
  const Console console = console_of([&] {
    std::thread junk([&] {
      while (!stop) {
        exchange_bytes(n.port(), "garbage!garbage!", "127.0.0.1", 2000);
        ++junk_sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (const Flood& f : floods) {
      IdleFlood flood(n.port(), f.per_second, f.pool);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // under way
      std::vector<double> latencies_ms;
      int answered = 0;
      for (int i = 0; i < kRequests; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const std::optional<std::string> reply = reply_after_pause(n.port(), ping, 300);
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        if (reply == kPong) ++answered;
      }
      flood.stop();
      if (f.pool > 0) renewed = flood.opened() - f.pool;
      std::ranges::sort(latencies_ms);
      figures.push_back(fmt::format("onion-like peer beside {}: {}/{} answered, p99 {:.0f} ms | idle opened {}, "
                                    "closed by the node {}",
                                    f.name, answered, kRequests, latencies_ms.back(), flood.opened(), flood.closed()));
      answered_in.push_back(answered);
    }
    stop = true;
    junk.join();
  });
  for (const std::string& line : figures) fmt::print("{}\n", line);
  for (std::size_t i = 0; i < answered_in.size(); ++i) {
    // A share, not a speed: nine in ten.
    EXPECT_GE(answered_in[i] * 10, kRequests * 9) << figures[i];
  }
  EXPECT_GE(junk_sent.load(), 6);
  // The pool was renewed as its connections reached their deadline.
  EXPECT_GT(renewed, 0);
  EXPECT_NE(console.out.find(" score=-1 reason=framed read failed: p2p frame read timeout"), std::string::npos);
  EXPECT_EQ(console.err.find("banned peer rejected"), std::string::npos);
  EXPECT_EQ(console.err.find("inbound connection closed for a new one"), std::string::npos) << console.err.substr(0, 2000);
  EXPECT_EQ(console.err.find("inbound connection refused"), std::string::npos) << console.err.substr(0, 2000);
}

// ---- outbound peers on the shared address

Chain extended(Chain chain, std::size_t count, const TestWallet& miner) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!append_block(chain, make_block(chain, {}, miner.address))) throw std::runtime_error("extended");
  }
  return chain;
}

// A bootstrap peer on 127.0.0.1 whose headers claim more work than they
// carry is banned under its host and port; inbound peers from
// 127.0.0.1 are still served by a listener holding that ban.
TEST(SharedAddressBootstrapTest, ALyingBootstrapPeerOnTheSharedAddressIsBannedByItsHostAndPort) {
  const TestWallet miner = test_wallet("miner");
  const Chain base = make_chain(2, miner);
  const Chain ours = extended(base, 3, miner);
  const Chain lighter = extended(base, 2, test_wallet("rival"));
  HeadersMessage inflated = headers_reply(lighter, GetHeadersMessage{kMagic, 2, {}, 2048});
  for (HeaderSyncEntry& e : inflated.headers) e.cumulative_work *= 1000;
  FakePeer liar([inflated = msg(inflated), lighter](FakePeer& fake, tcp::socket& s) {
    auto request = deserialize_p2p_message(fake.read_request(s));
    if (!request) return;
    std::string reply = msg(HelloAckMessage{kMagic, 1, 4, std::nullopt});
    if (std::holds_alternative<GetHeadersMessage>(request->body)) reply = inflated;
    if (const auto* gb = std::get_if<GetBlockMessage>(&request->body)) {
      const Block& b = lighter.blocks.at(gb->height);
      reply = msg(BlockMessage{kMagic, b.header.height, block_hash_hex(b.header), b.transactions.size(),
                               testing::compact_text(b)});
    }
    testing::send_bytes(s, frame_of(reply));
  });
  ASSERT_EQ(liar.address(), "127.0.0.1:" + std::to_string(liar.port()));
  ScopedP2PLimits limits({4194304, 8000, 8000, 300, -1});  // one penalty bans

  ScratchDir host_dir;  // a runtime for the task
  ASSERT_TRUE(save_chain(base, host_dir / "chain.json"));
  ScratchDir local;
  ASSERT_TRUE(save_chain(ours, local / "chain.json"));
  testing::ScopedEnv log_dir("QELN_LOG_DIR", local.path().c_str());
  const auto reputation_file = local / "peer_reputation.json";
  SharedPeerReputation reputation;
  {
    ServingNode host(host_dir.path());
    BootstrapSyncContext ctx{{liar.address()},
                             (local / "chain.json").string(),
                             (local / "mempool.json").string(),
                             (local / "orphans.json").string(),
                             (local / "known_peers.json").string(),
                             reputation,
                             reputation_file.string()};
    const Console console = console_of([&] {
      host.spawn(run_bootstrap_sync(std::move(ctx), std::chrono::milliseconds(50)));
      std::string log;
      for (int i = 0; i < 250 && log.find("sync skipped") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = file_bytes(local / "node.log");
      }
      EXPECT_NE(log.find("sync skipped | peer=" + liar.address() + " reason=banned\n"), std::string::npos) << log;
    });
    EXPECT_NE(console.out.find("peer penalized | peer=" + liar.address() +
                               " score=-1 reason=headers claim more work than their difficulties give: height=3 "),
              std::string::npos)
        << console.out;
  }
  std::optional<PeerReputationStore> saved;
  for (int i = 0; i < 250 && !(saved && is_peer_banned(*saved, liar.address())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto loaded = load_peer_reputation(reputation_file)) saved = std::move(*loaded);
  }
  ASSERT_TRUE(saved);
  EXPECT_TRUE(is_peer_banned(*saved, liar.address()));
  EXPECT_FALSE(saved->scores.contains("127.0.0.1"));
  EXPECT_FALSE(saved->banned.contains("127.0.0.1"));

  // A listener over that file still serves 127.0.0.1, whatever its port.
  ASSERT_TRUE(save_chain(ours, local / "chain.json"));
  ServingNode listener(local.path());
  const Console served = console_of([&] { EXPECT_EQ(exchange(listener.port(), kPing).payload, kPong); });
  EXPECT_EQ(served.err, "");
}

// ---- the end of an answered connection

// Sends `bytes` in one go, waits until the reply has had time to be written
// (and the connection closed), then reads to the end: what came, and how
// the stream ended (0: the end of the stream; else the errno).
struct Ending {
  std::string received;
  int error = -1;
};

Ending send_then_read_to_the_end(std::uint16_t port, std::string_view bytes) {
  Ending out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    out.error = n == 0 ? 0 : errno;
    break;
  }
  ::close(fd);
  return out;
}

// One exchange per connection: a peer that sent two frames (or one and some
// bytes more) gets its reply, whole, and then the end of the stream, never
// a reset, however large the reply.
TEST(ListenerCloseTest, APeerThatSentMoreThanOneFrameGetsTheWholeReplyAndTheEndOfTheStream) {
  ScratchDir dir;
  const Chain chain = make_chain(2100, test_wallet("m"));
  ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
  ServingNode node(dir.path());
  const std::string headers_request = msg(GetHeadersMessage{kMagic, 0, {}, 2048});
  const std::string headers = msg(headers_reply(chain, GetHeadersMessage{kMagic, 0, {}, 2048}));
  ASSERT_GT(headers.size(), 300'000u);  // more than the sockets hold on their way
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"two pings", frame_of(kPing) + frame_of(kPing), kPong},
      {"a ping and stray bytes", frame_of(kPing) + "xyz", kPong},
      {"two header requests", frame_of(headers_request) + frame_of(headers_request), headers},
  };
  for (const Case& c : cases) {
    const Ending ending = send_then_read_to_the_end(node.port(), c.sent);
    EXPECT_EQ(ending.error, 0) << c.name << ": " << std::strerror(ending.error);
    EXPECT_EQ(ending.received.size(), c.reply.size() + 8) << c.name;
    EXPECT_TRUE(ending.received.size() >= 8 && ending.received.substr(8) == c.reply) << c.name;
  }
}

// ---- the threads peers are served on

// Header pages and block copies take milliseconds each; served on the
// threads the HTTP API's connections are dealt to, every request there
// would wait behind them. With every one of those threads held, peers are
// still answered, with the replies a node always gave.
TEST(ListenerLanesTest, PeersAreServedOffTheHttpConnectionThreadsWithTheSameReplies) {
  ScratchDir dir;
  const Chain chain = make_chain(30, test_wallet("m"));
  ASSERT_TRUE(save_chain(chain, dir / "chain.json"));
  ServingNode node(dir.path());
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  node.run([](std::shared_future<void> until) -> boost::asio::awaitable<int> {
    // Dealt in turn: this many covers every connection thread.
    for (int i = 0; i < 64; ++i) boost::asio::post(current_runtime().connection_executor(), [until] { until.wait(); });
    co_return 0;
  }(released));

  const Block& block = chain.blocks[7];
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kPing, kPong},
      // The first page builds the chain's header table, the second is
      // served from it.
      {msg(GetHeadersMessage{kMagic, 0, {}, 2048}), msg(headers_reply(chain, GetHeadersMessage{kMagic, 0, {}, 2048}))},
      {msg(GetHeadersMessage{kMagic, 12, {}, 5}), msg(headers_reply(chain, GetHeadersMessage{kMagic, 12, {}, 5}))},
      {msg(GetBlockMessage{kMagic, 7, std::nullopt}),
       msg(BlockMessage{kMagic, 7, block_hash_hex(block.header), block.transactions.size(), testing::compact_text(block)})},
  };
  for (const auto& [request, reply] : cases) {
    EXPECT_EQ(testing::exchange_bytes(node.port(), frame_of(request), "127.0.0.2", 5000).payload, reply) << request;
  }
  release.set_value();
}

}  // namespace
}  // namespace qeln::p2p
