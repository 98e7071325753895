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

#include "ledger/chain.h"
#include "p2p/bootstrap.h"
#include "p2p/connections.h"
#include "p2p/locator.h"
#include "p2p/messages.h"
#include "p2p/reputation.h"
#include "p2p/settings.h"
#include "runtime/async.h"
#include "console_capture.h"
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

// Connections alone, descriptor -1: no bytes ever wait in them.
TEST(SharedAddressTableTest, AFullShareOfTheSharedAddressClosesItsOwnSlowestConnection) {
  testing::ScopedP2PPolicy policy(&P2PPolicy::max_loopback_connections_per_address, 3);
  InboundConnections table;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<InboundConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(table.admit("127.0.0.1", true, 100, -1, t0).connection);
  held.push_back(table.admit("127.0.0.2", true, 100, -1, t0).connection);
  for (const auto& c : held) ASSERT_TRUE(c);
  // The oldest has its request read (it is being answered): the next, idle,
  // makes room.
  ASSERT_TRUE(held[0]->mark_active() && held[0]->mark_serving());
  InboundConnections::Admission a = table.admit("127.0.0.1", true, 100, -1, t0);
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(a.evicted, "127.0.0.1");
  EXPECT_EQ(a.limit, "max_loopback_connections_per_address=3");
  EXPECT_FALSE(a.evicted_mid_request);
  EXPECT_TRUE(held[1]->evicted());
  EXPECT_FALSE(held[3]->evicted());  // another address's connection is never the one
  // Once every one of its connections is being answered, a new one is refused.
  for (const auto& c : {held[2], a.connection}) ASSERT_TRUE(c->mark_active() && c->mark_serving());
  EXPECT_EQ(table.admit("127.0.0.1", true, 100, -1, t0).refusal,
            "inbound connection refused: max_loopback_connections_per_address=3 reached | peer=127.0.0.1");
  // Any other address, loopback or not, is refused at its share.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(table.admit("127.0.0.2", true, 100, -1, t0).connection);
  EXPECT_EQ(table.admit("127.0.0.2", true, 100, -1, t0).refusal,
            "inbound connection refused: max_loopback_connections_per_address=3 reached | peer=127.0.0.2");
}

// A full table: an address whose connection was just closed for room may
// not close another for a while (it may be opening them as fast as it can),
// but the shared address may still close one of its own.
TEST(SharedAddressTableTest, InAFullTableTheSharedAddressMayAlwaysCloseOneOfItsOwn) {
  InboundConnections table;
  const auto t0 = std::chrono::steady_clock::now();
  auto ordinary = table.admit("192.0.2.1", false, 2, -1, t0).connection;
  auto shared = table.admit("127.0.0.1", true, 2, -1, t0).connection;
  ASSERT_TRUE(ordinary && shared);
  auto other = table.admit("192.0.2.2", false, 2, -1, t0).connection;
  ASSERT_TRUE(other);
  EXPECT_TRUE(ordinary->evicted());
  EXPECT_EQ(table.admit("192.0.2.1", false, 2, -1, t0).refusal,
            "inbound connection refused: max_peers=2 reached | peer=192.0.2.1");

  InboundConnections::Admission a = table.admit("127.0.0.1", true, 2, -1, t0);  // the oldest, its own
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(a.evicted, "127.0.0.1");
  EXPECT_EQ(a.limit, "max_peers=2");
  EXPECT_TRUE(shared->evicted());
  ASSERT_TRUE(other->mark_active() && other->mark_serving());
  InboundConnections::Admission b = table.admit("127.0.0.1", true, 2, -1, t0 + std::chrono::milliseconds(10));
  ASSERT_TRUE(b.connection);
  EXPECT_EQ(b.evicted, "127.0.0.1");
  EXPECT_TRUE(a.connection->evicted());
  EXPECT_FALSE(other->evicted());
  // With every place being answered, even the shared address waits.
  ASSERT_TRUE(b.connection->mark_active() && b.connection->mark_serving());
  EXPECT_EQ(table.admit("127.0.0.1", true, 2, -1, t0).refusal,
            "inbound connection refused: max_peers=2 reached | peer=127.0.0.1");
  EXPECT_EQ(table.size(), 2u);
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

// A raw connection from 127.0.0.1 that sends nothing and waits until the
// node closes it.
void hold_idle_until_closed(std::uint16_t port, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    char buf[64];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
}

// The honest peer on 127.0.0.1 beside two attackers on the same address: one
// sending junk frames, one holding more idle connections than the address's
// share and opening a new one as soon as one is closed. Every request of
// the honest peer is answered, each within a second.
TEST_F(SharedAddressServingTest, AnHonestPeerIsServedBesideJunkAndIdleFloodsFromItsAddress) {
  ScopedP2PLimits limits({4194304, 8000, 8000, 300, -3});
  ServingNode& n = start(32);  // as config/testnet.toml: the share fills the table too
  constexpr int kIdle = 40;    // past the loopback share of 32
  constexpr int kRequests = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> junk_sent{0};
  std::atomic<int> idle_opened{0};
  std::vector<double> latencies_ms;
  int answered = 0;
  const Console console = console_of([&] {
    std::vector<std::thread> attackers;
    attackers.emplace_back([&] {
      while (!stop) {
        exchange_bytes(n.port(), "garbage!garbage!", "127.0.0.1", 2000);
        ++junk_sent;
      }
    });
    for (int i = 0; i < kIdle; ++i) {
      attackers.emplace_back([&] {
        while (!stop) {
          hold_idle_until_closed(n.port(), stop);
          ++idle_opened;
        }
      });
    }
    // The attack under way: the share is full and junk has been penalized.
    for (int i = 0; i < 200 && (junk_sent < 6 || idle_opened < kIdle); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < kRequests; ++i) {
      const auto began = std::chrono::steady_clock::now();
      const testing::Exchange reply = exchange(n.port(), kPing);
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      if (reply.payload == kPong) ++answered;
    }
    stop = true;
    for (auto& t : attackers) t.join();
  });
  std::ranges::sort(latencies_ms);
  const double p99 = latencies_ms[(latencies_ms.size() * 99 + 99) / 100 - 1];
  fmt::print("honest peer on 127.0.0.1: {}/{} answered, p99 {:.1f} ms, median {:.1f} ms | junk frames {}, idle "
             "connections opened {}\n",
             answered, kRequests, p99, latencies_ms[latencies_ms.size() / 2], junk_sent.load(), idle_opened.load());
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(p99, 1000.0);
  EXPECT_GE(junk_sent.load(), 6);
  EXPECT_GT(idle_opened.load(), kIdle);  // connections were closed for newer ones, and renewed
  EXPECT_EQ(console.err.find("banned peer rejected"), std::string::npos);
  EXPECT_EQ(console.err.find("inbound connection refused: max_loopback_connections_per_address"), std::string::npos);
  EXPECT_NE(console.err.find("idle inbound connection closed for a new one: max_loopback_connections_per_address=32 "
                             "reached | peer=127.0.0.1\n"),
            std::string::npos);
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
