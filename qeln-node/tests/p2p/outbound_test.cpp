/*
 * Exercises outgoing peer requests from address parsing through connecting, framing, reading the
 * reply and, where asked, retrying. Most tests start a FakePeer on loopback, scripted with a
 * canned reply or a handler, then run the request coroutine to its end through run_async and
 * compare the reply text or the error's kind and message. What the peer recorded, its requests and
 * connection count, shows how far a request got. Limits and environment values are overridden by
 * scoped objects, which must be in place before the request they are meant to affect. The paced
 * deadline and the onion address form are checked without a socket.
 */
#include "p2p/outbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_peer.h"
#include "p2p/deadline.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

using testing::FakePeer;
using testing::frame_of;
using testing::raw_frame;
using testing::run_async;
using testing::ScopedP2PLimits;
using testing::ScopedEnv;
using testing::send_bytes;
using tcp = boost::asio::ip::tcp;

// The expected JSON texts below spell this value out as 1363496014, so a change of the default
// magic means changing them too.
constexpr std::uint32_t kMagic = kDefaultNetworkMagic;

// Blocks until the request has finished, so the caller's `peer` string outlives the coroutine that
// uses it.
NetResult<std::string> send(const std::string& peer, P2PMessage message) {
  return run_async(send_request(peer, std::move(message)));
}

// A magic other than the default makes a request that is refused before connecting;
// RefusedBeforeConnectingOrWriting relies on that.
P2PMessage ping(std::uint64_t nonce, std::uint32_t magic = kMagic) { return P2PMessage{PingMessage{magic, nonce}}; }


// Awaits the requests one after another, which is what fixes their order at the peer and lets the
// caller compare the recorded list exactly. The address is taken by value so that it lives in the
// coroutine's own frame.
boost::asio::awaitable<std::vector<NetResult<std::string>>> every_wrapper(std::string addr) {
  std::vector<NetResult<std::string>> out;
  out.push_back(co_await request_ping(addr, 42));
  out.push_back(co_await request_hello(addr, 5, std::nullopt));
  // Optional and vector arguments are named locals: they stay alive in this frame across the
  // suspension, even if the wrapper only refers to them.
  std::optional<std::string> listen = "10.0.0.1:1";
  out.push_back(co_await request_hello(addr, 6, listen));
  std::vector<std::string> locator = {"aa", "bb"};
  out.push_back(co_await request_headers(addr, locator, 2048));
  std::optional<std::string> expected = "cc";
  out.push_back(co_await request_block(addr, 3, expected));
  out.push_back(co_await request_block_at_height(addr, 4));
  co_return out;
}

// One canned Pong answers all six requests, Hello and GetBlock included, so the test also shows
// that the wrappers hand back the reply text without matching its type to the request.
TEST(OutboundTest, WrappersSendTheirMessagesAndReturnTheReplyText) {
  const std::string reply = R"({"Pong":{"network_magic":1363496014,"nonce":42}})";
  FakePeer peer(FakePeer::answering(frame_of(reply)));
  const std::string addr = peer.address();

  const auto results = run_async(every_wrapper(addr));
  for (const auto& r : results) {
    // Stops at the first failure, because the next line dereferences the result.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, reply);
  }
  const std::vector<std::string> expected = {
      R"({"Ping":{"network_magic":1363496014,"nonce":42}})",
      R"({"Hello":{"network_magic":1363496014,"version":1,"height":5,"listen_addr":null}})",
      R"({"Hello":{"network_magic":1363496014,"version":1,"height":6,"listen_addr":"10.0.0.1:1"}})",
      R"({"GetHeaders":{"network_magic":1363496014,"from_height":0,"locator_hashes":["aa","bb"],"max_headers":2048}})",
      R"({"GetBlock":{"network_magic":1363496014,"height":3,"expected_hash":"cc"}})",
      R"({"GetBlock":{"network_magic":1363496014,"height":4,"expected_hash":null}})",
  };
  // Fields the calls never pass, such as version 1 and from_height 0, are filled in by the
  // wrappers and pinned here. An absent optional must appear as null, not be left out.
  EXPECT_EQ(peer.requests(), expected);
  EXPECT_EQ(peer.connections(), 6);  // one connection per request
}

// The kept form of a block request: its work-while-waiting runs once the
// request is on its way (never when no connection is made), and the reply
// comes with its connection still open (closed here, while its runtime runs).
struct KeptOutcome {
  NetResult<std::string> payload;
  // Stays false unless a reply came back with an open socket, so a failed request cannot pass for
  // a kept connection.
  bool open = false;
  int ran = 0;
};

boost::asio::awaitable<KeptOutcome> kept_block(std::string addr) {
  KeptOutcome out{std::string()};
  // Captures `out` by reference. That holds because `out` lives in this coroutine's frame, which
  // stays in place while the request below is awaited.
  std::function<void()> while_waiting = [&out] { ++out.ran; };
  FrameAdmission any;
  std::optional<std::string> expected = "cc";
  auto reply = co_await request_block_kept(addr, 3, expected, any, while_waiting);
  if (!reply) {
    out.payload = std::unexpected(std::move(reply.error()));
    co_return out;
  }
  out.payload = std::move(reply->payload);
  // Only the flag leaves this function. The socket belongs to `reply`, which is destroyed as the
  // coroutine ends, so its state has to be read here.
  out.open = reply->socket && reply->socket->is_open();
  co_return out;
}

TEST(OutboundTest, AKeptBlockRequestRunsItsWaitOnceAndHandsTheConnectionBack) {
  const std::string reply = R"({"Pong":{"network_magic":1363496014,"nonce":42}})";
  FakePeer peer(FakePeer::answering(frame_of(reply)));
  const KeptOutcome kept = run_async(kept_block(peer.address()));
  ASSERT_TRUE(kept.payload) << kept.payload.error().message;
  EXPECT_EQ(*kept.payload, reply);
  EXPECT_TRUE(kept.open);
  EXPECT_EQ(kept.ran, 1);
  EXPECT_EQ(peer.requests(),
            std::vector<std::string>{R"({"GetBlock":{"network_magic":1363496014,"height":3,"expected_hash":"cc"}})"});

  // The address has no port separator and fails to parse, so no connection is made and the waiting
  // work must not have run.
  const KeptOutcome refused = run_async(kept_block("no-colon"));
  ASSERT_FALSE(refused.payload);
  EXPECT_EQ(refused.payload.error().message, "invalid socket address");
  EXPECT_EQ(refused.ran, 0);
}

// The cases also pin the order of the checks: length first, then magic, then UTF-8. A frame that
// breaks two rules reports the earlier one, as the zero-length frame with magic 7 does.
TEST(OutboundTest, ReplyFrameFailures) {
  // 64 is the largest payload allowed. The outgoing ping is 47 bytes and still fits, so the
  // failures come from the reply and not from the request.
  ScopedP2PLimits limits({64, 300, 8000, 300, -3});
  const std::string pong = R"({"Pong":{"network_magic":1363496014,"nonce":1}})";
  struct Case {
    const char* name;
    std::string reply;
    NetErrorKind kind;
    std::string error;
  };
  // The 4 GiB case sends a header and no payload, yet expects the size error rather than an early
  // eof: the announced length must be refused before waiting for the payload. In the bad UTF-8
  // case the brace is index 0 and the invalid byte index 1.
  const Case cases[] = {
      {"zero length, wrong magic", raw_frame(7, 0, ""), NetErrorKind::invalid_data,
       "p2p frame payload length cannot be zero"},
      {"over the limit", raw_frame(kMagic, 65, std::string(65, 'x')), NetErrorKind::invalid_data,
       "p2p frame payload too large: size=65 max=64"},
      {"announces 4 GiB", raw_frame(kMagic, 0xFFFFFFFF, ""), NetErrorKind::invalid_data,
       "p2p frame payload too large: size=4294967295 max=64"},
      {"foreign magic", frame_of(pong, 0x54455354), NetErrorKind::invalid_data,
       "frame network magic mismatch: expected=1363496014 got=1413829460"},
      {"foreign magic and bad utf-8", frame_of("\xff\xfe", 1), NetErrorKind::invalid_data,
       "frame network magic mismatch: expected=1363496014 got=1"},
      {"bad utf-8", frame_of("{\xff}"), NetErrorKind::invalid_data,
       "frame payload utf8 invalid: invalid utf-8 sequence from index 1"},
      {"closes after part of the header", std::string("QEL"), NetErrorKind::unexpected_eof, "early eof"},
      {"closes inside the payload", raw_frame(kMagic, 10, "{}"), NetErrorKind::unexpected_eof, "early eof"},
      {"closes without replying", std::string(), NetErrorKind::unexpected_eof, "early eof"},
  };
  for (const auto& c : cases) {
    // A new peer for every case, so that nothing left from one broken reply can reach the next.
    FakePeer peer(FakePeer::answering(c.reply));
    auto result = send(peer.address(), ping(1));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

// The limit is inclusive: 64 bytes pass here, while 65 fail in ReplyFrameFailures. The second
// reply is valid UTF-8 with a two-byte character but no JSON, which shows that the text is not
// parsed at this level.
TEST(OutboundTest, ReplyOfExactlyTheLimitAndNonJsonTextPass) {
  ScopedP2PLimits limits({64, 2000, 8000, 300, -3});
  for (const std::string& reply : {std::string(64, 'a'), std::string("not json \xc3\xa9")}) {
    FakePeer peer(FakePeer::answering(frame_of(reply)));
    auto result = send(peer.address(), ping(1));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, reply);
  }
}

TEST(OutboundTest, SilentPeerTimesOutAfterTheReadTimeout) {
  // The second value is the read timeout, 250 ms. The third, the write timeout, stays at 8000 so
  // that the upper bound below can tell the two apart.
  ScopedP2PLimits limits({4194304, 250, 8000, 300, -3});
  struct Case {
    const char* name;
    std::string sent_before_silence;
  };
  // The silence falls before the header, inside it, and after a header announcing 5 bytes that
  // never come. All three must end with the same error, so the timeout covers header and payload
  // alike.
  const Case cases[] = {{"nothing", ""}, {"half a header", "QELN"}, {"header only", raw_frame(kMagic, 5, "")}};
  for (const auto& c : cases) {
    const std::string partial = c.sent_before_silence;
    FakePeer peer([partial](FakePeer& self, tcp::socket& s) {
      // The request is read first, so the client has finished writing and the time measured is
      // spent waiting for the reply.
      self.read_request(s);
      send_bytes(s, partial);
      testing::stay_silent(s);
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = send(peer.address(), ping(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, NetErrorKind::timed_out) << c.name;
    EXPECT_EQ(result.error().message, "p2p frame read timeout") << c.name;
    // 10 ms under the timeout leaves room for timer granularity; the upper bound is loose for slow
    // machines.
    EXPECT_GE(elapsed, std::chrono::milliseconds(240)) << c.name;
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000)) << c.name;
  }
}

// With a retry asked for, a request whose connection the peer closes before
// any byte of the reply is made again, at most that many times; a reply
// that began, and a silence, are not.
TEST(OutboundTest, ARequestClosedBeforeAnyReplyIsMadeAgainOnlyWhenAsked) {
  ScopedP2PLimits limits({4194304, 250, 8000, 300, -3});
  const std::string pong = R"({"Pong":{"network_magic":1363496014,"nonce":1})";
  // Two further attempts after the first, so at most three connections. Closed twice, the third
  // connection answers; closed three times, no attempt is left.
  const RequestRetry twice{2, std::chrono::milliseconds(10)};
  struct Case {
    const char* name;
    int closed_unread;    // the first connections, closed before their request is read
    std::string answer;   // then sent to each request ("" stays silent)
    RequestRetry retry;
    bool succeeds;
    int connections;
    NetErrorKind kind;    // of the failure
  };
  // The kind `system` in a failing row means that the kind is not compared, only the failure and
  // the number of connections.
  const Case cases[] = {
      {"closed twice, made again twice", 2, frame_of(pong), twice, true, 3, {}},
      {"closed three times, made again twice", 3, frame_of(pong), twice, false, 3, NetErrorKind::system},
      {"closed once, nothing asked", 1, frame_of(pong), RequestRetry{}, false, 1, NetErrorKind::system},
      {"a reply that began, then the end", 0, "QEL", twice, false, 1, NetErrorKind::unexpected_eof},
      {"silence", 0, "", twice, false, 1, NetErrorKind::timed_out},
  };
  for (const Case& c : cases) {
    // Counts connections across attempts. It is atomic because the peer's handler raises it while
    // the test reads it.
    std::atomic<int> seen{0};
    FakePeer peer([&](FakePeer& self, tcp::socket& s) {
      // Returning without reading ends the connection before any byte of a reply, the one
      // situation in which a retry is allowed. With closed_unread at 2, connections 1 and 2 stop
      // here and the third goes on.
      if (++seen <= c.closed_unread) return;
      self.read_request(s);
      if (c.answer.empty()) return testing::stay_silent(s);
      send_bytes(s, c.answer);
    });
    auto result = run_async(send_request(peer.address(), ping(1), kSocksConnectTimeoutMs, FrameAdmission{}, c.retry));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    if (result) {
      EXPECT_EQ(*result, pong) << c.name;
    } else if (c.kind != NetErrorKind::system) {
      // (A connection closed unread ends as a reset or an early end.)
      EXPECT_EQ(result.error().kind, c.kind) << c.name;
    }
    // The count is the real check on retrying: a request made again after a partial reply or a
    // silence would show 2 or more here instead of 1.
    EXPECT_EQ(seen.load(), c.connections) << c.name;
  }
}

TEST(OutboundTest, RefusedBeforeConnectingOrWriting) {
  FakePeer peer(FakePeer::answering(frame_of("{}")));
  auto wrong_magic = send(peer.address(), ping(1, 9));
  ASSERT_FALSE(wrong_magic);
  EXPECT_EQ(wrong_magic.error().kind, NetErrorKind::invalid_data);
  EXPECT_EQ(wrong_magic.error().message, "network magic mismatch: expected=1363496014 got=9");
  // Zero connections shows that the magic is checked before the peer is contacted at all.
  EXPECT_EQ(peer.connections(), 0);

  // Too large to frame: the connection is opened, nothing is written.
  ScopedP2PLimits limits({20, 8000, 8000, 300, -3});
  // The ping's JSON is 47 bytes against a limit of 20. The limit override starts only above, so
  // the first half of the test ran under the usual limits.
  auto too_big = send(peer.address(), ping(1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, NetErrorKind::invalid_data);
  EXPECT_EQ(too_big.error().message, "frame payload too large: size=47 max=20");
  // The client returns before the peer has necessarily noticed the close, so this polls for up to
  // 2 s (200 waits of 10 ms) until the peer has recorded the connection.
  for (int i = 0; i < 200 && peer.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests(), std::vector<std::string>{""});  // closed without a byte
}

TEST(OutboundTest, DirectConnectionErrors) {
  // A port nobody listens on (bound, then released).
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the system choose a free port. The number must be read before the acceptor goes
    // out of scope and releases it.
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string peer;
    NetErrorKind kind;
    std::string error;  // prefix
  };
  // 65536 is one past the largest port. The upper-case .ONION name is not treated as an onion
  // address, so it goes to the ordinary name lookup and fails there, not with the missing proxy
  // error.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed_port), NetErrorKind::system, "Connection refused"},
      {"[::1]:" + std::to_string(closed_port), NetErrorKind::system, ""},
      {"no-colon", NetErrorKind::invalid_input, "invalid socket address"},
      {"127.0.0.1:65536", NetErrorKind::invalid_input, "invalid port value"},
      {"127.0.0.1:", NetErrorKind::invalid_input, "invalid port value"},
      {"host.invalid:1", NetErrorKind::other, "failed to lookup address information: "},
      {"peer.ONION:80", NetErrorKind::other, "failed to lookup address information: "},
  };
  for (const auto& c : cases) {
    auto result = send(c.peer, ping(1));
    ASSERT_FALSE(result) << c.peer;
    EXPECT_EQ(result.error().kind, c.kind) << c.peer << ": " << result.error().message;
    // rfind from position 0 can match only at the start, which makes this a prefix test; the
    // resolver's own wording after the prefix may differ between systems.
    EXPECT_EQ(result.error().message.rfind(c.error, 0), 0u) << c.peer << ": " << result.error().message;
  }
}

TEST(OutboundTest, ConnectGivesUpAfterTheWriteTimeout) {
  // A listener that never accepts, with its queue filled: further connects
  // get no answer to their SYN and hang.
  boost::asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor is already listening from its constructor; listening again with a backlog of 0
  // shrinks the queue so that a few connections fill it.
  full.listen(0);
  std::vector<int> queued;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(full.local_endpoint().port());
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connects that find the queue full would otherwise hang the test
    // itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // The sockets are kept open until the end: closing them earlier could free room in the queue
    // and let the request under test connect.
    queued.push_back(fd);
  }
  ScopedP2PLimits limits({4194304, 300, 300, 300, -3});
  const auto start = std::chrono::steady_clock::now();
  auto result = send("127.0.0.1:" + std::to_string(full.local_endpoint().port()), ping(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NetErrorKind::timed_out);
  EXPECT_EQ(result.error().message, "p2p connect timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  for (const int fd : queued) ::close(fd);
}

TEST(OutboundTest, NamesAndBracketedAddressesConnect) {
  const std::string reply = R"({"Pong":{"network_magic":1363496014,"nonce":3}})";
  FakePeer v4(FakePeer::answering(frame_of(reply)));
  auto by_name = send("localhost:" + std::to_string(v4.port()), ping(3));
  // localhost may list ::1 first; the v4 address is tried after it.
  ASSERT_TRUE(by_name) << by_name.error().message;
  EXPECT_EQ(*by_name, reply);

  boost::system::error_code ec;
  boost::asio::io_context io;
  // Finds out whether this machine can bind to ::1. The IPv4 half has already been checked by
  // then, so a skip drops only the bracketed case.
  tcp::acceptor probe(io);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(boost::asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback";
  probe.close();
  FakePeer v6(FakePeer::answering(frame_of(reply)), "::1");
  // The brackets keep the colons of the address apart from the one before the port.
  auto bracketed = send("[::1]:" + std::to_string(v6.port()), ping(3));
  ASSERT_TRUE(bracketed) << bracketed.error().message;
}

TEST(OutboundTest, OnionAddressForm) {
  struct Case {
    const char* peer;
    bool onion;
  };
  // The host must end in lower-case ".onion", with nothing required before the dot, and the split
  // is at the last colon, as "x:y.onion:80" shows. The port may carry a plus sign or leading zeros
  // but must have digits and be at most 65535.
  const Case cases[] = {
      {"abc.onion:80", true},   {".onion:80", true},        {"abc.onion:+80", true},
      {"abc.onion:0080", true}, {"abc.onion:65535", true},  {"abc.onion:65536", false},
      {"abc.onion", false},     {"abc.ONION:80", false},    {"abc.onion:", false},
      {"abc.onion:+", false},   {"abc.onion:-1", false},    {"onion:80", false},
      {"a.onion.com:80", false}, {"[::1]:80", false},       {"x:y.onion:80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_onion_address(c.peer), c.onion) << c.peer;
}

// A reply that keeps coming at a pace a slow link gives is read however
// long it takes; one dripped a few bytes at a time is timed out, and a
// request given an end of its own waits for nothing past it.
TEST(OutboundTest, AReplyArrivingAtTheMinimumRateIsNotTimedOut) {
  ScopedP2PLimits limits({4194304, 1000, 8000, 300, -3});
  // The long nonce only pads the reply to about 24,000 bytes; it is compared as text and never
  // read as a number.
  const std::string reply = R"({"Pong":{"network_magic":1363496014,"nonce":)" + std::string(24'000, '7') + "}}";
  struct Case {
    const char* name;
    std::size_t per_second;  // the reply's pace
    std::chrono::milliseconds until;  // 0: no end of the request's own
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // 24 kB over about 3 s, three read time-outs.
      {"steady at 8 kB/s", 8'000, std::chrono::milliseconds(0), std::nullopt},
      // 40 bytes a second: below the minimum rate once the allowance is spent.
      {"dripped", 40, std::chrono::milliseconds(0), "p2p frame read timeout"},
      {"steady, past the request's end", 8'000, std::chrono::milliseconds(500), std::string(kRequestOutOfTimeText)},
  };
  for (const Case& c : cases) {
    FakePeer peer([&](FakePeer& fake, tcp::socket& s) {
      fake.read_request(s);
      testing::send_paced(s, frame_of(reply), c.per_second);
    });
    const auto start = std::chrono::steady_clock::now();
    // The end is a point in time measured from `start`, so the lower bound on `took` below
    // compares like with like. The clock's maximum stands for no end.
    const auto until = c.until.count() > 0 ? start + c.until : std::chrono::steady_clock::time_point::max();
    auto result = run_async(send_request(peer.address(), ping(1), kSocksConnectTimeoutMs, FrameAdmission{},
                                         RequestRetry{}, until));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.error) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(*result, reply) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, NetErrorKind::timed_out) << c.name;
    // Both failing cases are of kind timed_out; only the message tells a slow peer from a request
    // that ran out of its own time.
    EXPECT_EQ(result.error().message, *c.error) << c.name;
    if (c.until.count() > 0) EXPECT_GE(took, c.until) << c.name;
  }
}

// The due times equal the earliest of three: the last arrival plus the allowance, the start plus
// the allowance plus total bytes over the rate, and the hard end. One byte at 900 ms gives 1900 by
// the first and 1001 by the second, so 1001 holds. Times are passed in, so nothing sleeps.
TEST(OutboundTest, APacedDeadlineMovesWithTheBytesButNotForADrip) {
  using std::chrono::milliseconds;
  const SteadyTime t0 = std::chrono::steady_clock::now();
  struct Step {
    milliseconds at;     // when the bytes came, from the start
    // Bytes of this step alone. The deadline adds them up itself: two steps of one byte give 1001
    // and then 1002.
    std::size_t bytes;
    milliseconds due;  // the deadline after them, from the start
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    milliseconds until;  // the hard end, from the start (0: none)
  };
  // An allowance of 1 s at 1,000 bytes a second.
  const std::vector<Case> cases = {
      {"nothing yet: the allowance", {{milliseconds(0), 0, milliseconds(1000)}}, milliseconds(0)},
      {"at the rate: each stall gets the allowance",
       {{milliseconds(500), 500, milliseconds(1500)}, {milliseconds(2000), 2000, milliseconds(3000)}},
       milliseconds(0)},
      {"faster: still a stall's allowance at most",
       {{milliseconds(100), 50'000, milliseconds(1100)}}, milliseconds(0)},
      {"a byte now and then: the average ends it",
       {{milliseconds(900), 1, milliseconds(1001)}, {milliseconds(1000), 1, milliseconds(1002)}},
       milliseconds(0)},
      {"a hard end comes first", {{milliseconds(500), 500, milliseconds(1200)}}, milliseconds(1200)},
  };
  for (const Case& c : cases) {
    const SteadyTime until = c.until.count() > 0 ? t0 + c.until : SteadyTime::max();
    // One object serves all steps of a case, since the total it has gathered carries over from
    // step to step.
    PacedDeadline pace(t0, milliseconds(1000), 1000, until);
    for (const Step& step : c.steps) {
      pace.arrived(step.bytes, t0 + step.at);
      EXPECT_EQ(pace.deadline(), t0 + step.due) << c.name << " at " << step.at.count();
    }
  }
}

TEST(OutboundTest, OnionPeerWithoutProxyFailsBeforeConnecting) {
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // compile here. A value of only blanks counts as no proxy.
  for (const char* value : {static_cast<const char*>(nullptr), "", "   \t"}) {
    ScopedEnv env("QELN_TOR_SOCKS_ADDR", value);
    EXPECT_FALSE(tor_socks_addr_from_env());
    auto result = send("abcdef.onion:28333", ping(1));
    ASSERT_FALSE(result);
    // not_connected, and not the lookup error, shows that the onion name never went to the system
    // resolver.
    EXPECT_EQ(result.error().kind, NetErrorKind::not_connected);
    EXPECT_EQ(result.error().message,
              "abcdef.onion:28333 is an onion address but no Tor SOCKS proxy is configured "
              "(QELN_TOR_SOCKS_ADDR not set)");
  }
  ScopedEnv env("QELN_TOR_SOCKS_ADDR", " 127.0.0.1:9 ");
  // A value that is not blank comes back as it is, with its surrounding spaces; trimming is not
  // done by this function.
  EXPECT_EQ(tor_socks_addr_from_env(), " 127.0.0.1:9 ");
}

}  // namespace
}  // namespace qeln::p2p
