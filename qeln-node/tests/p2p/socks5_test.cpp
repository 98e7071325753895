/*
 * Sends a Ping to .onion addresses through a scripted SOCKS5 proxy and checks both what the proxy
 * was asked and what the caller gets back. The proxy's address travels in an environment variable,
 * so a ScopedProxyEnv must be alive before ping_onion runs. One FakePeer script plays proxy and
 * peer on the same connection, and leaves what it read in a SeenTarget that the test reads under
 * its mutex. The failure tests vary the proxy's answers or its silence, and the last test calls
 * socks5_connect and socks5_reply_text directly.
 */
#include "p2p/socks5.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_peer.h"
#include "p2p/outbound.h"

namespace qeln::p2p {
namespace {

using testing::FakePeer;
using testing::frame_of;
using testing::run_async;
using testing::send_bytes;
using tcp = boost::asio::ip::tcp;

// The nonce is the one ping_onion sends.
const std::string kPong = R"({"Pong":{"network_magic":1363496014,"nonce":5}})";

// Blocks until exactly n bytes are in; a connection that ends sooner gives an empty string, never
// a partial one.
std::string read_n(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::buffer(out), ec);
  return ec ? std::string() : out;
}

// What the fake proxy saw of the CONNECT request.
struct SeenTarget {
  std::mutex mutex;
  std::string greeting;
  std::string host;
  // Stays -1 until a CONNECT request has been read.
  int port = -1;
};

// A SOCKS5 proxy that accepts the no-authentication method, answers the
// CONNECT with `reply_code` (bound address of type `bound_type`) and then
// plays the peer itself: reads the request frame and sends a Pong.
FakePeer::Script proxy(SeenTarget& seen, char reply_code = 0, char bound_type = 1, char method = 0) {
  return [&seen, reply_code, bound_type, method](FakePeer& self, tcp::socket& s) {
    const std::string greeting = read_n(s, 3);
    // Braces make this a two-byte string, version and method; parentheses would mean five copies
    // of `method`.
    send_bytes(s, std::string{5, method});
    if (method != 0) return;
    const std::string head = read_n(s, 5);  // ver, cmd, rsv, atyp, length
    if (head.size() != 5) return;
    // Without the cast, a length above 127 could turn negative and then into a huge size.
    const std::string host = read_n(s, static_cast<unsigned char>(head[4]));
    const std::string port = read_n(s, 2);
    {
      std::lock_guard lock(seen.mutex);
      seen.greeting = greeting;
      // Version 5, CONNECT, reserved, address type 3 (a host name). Other values are recorded as a
      // bad request, which fails the host check.
      seen.host = std::string(head.substr(0, 4)) == std::string{5, 1, 0, 3} ? host : "<bad request>";
      // High byte first: 28333 arrives as 110 and 173, and 110 * 256 + 173 = 28333.
      seen.port = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
    }
    std::string reply{5, reply_code, 0, bound_type};
    // The bound address ends in a two-byte port: 4 + 2 bytes for IPv4, a length byte and the name
    // before it for type 3, 16 + 2 for IPv6. A client that skips the wrong number misreads the
    // Pong frame that follows.
    if (bound_type == 1) reply += std::string(6, '\0');
    if (bound_type == 3) reply += std::string{3, 'a', 'b', 'c', 0, 80};
    if (bound_type == 4) reply += std::string(18, '\0');
    send_bytes(s, reply);
    if (reply_code != 0) return;
    self.read_request(s);
    send_bytes(s, frame_of(kPong));
  };
}

struct ScopedProxyEnv : testing::ScopedEnv {
  explicit ScopedProxyEnv(const std::string& value) : ScopedEnv("QELN_TOR_SOCKS_ADDR", value.c_str()) {}
};

NetResult<std::string> ping_onion(const std::string& peer, std::uint64_t socks_timeout_ms = kSocksConnectTimeoutMs) {
  P2PMessage ping{PingMessage{kDefaultNetworkMagic, 5}};
  return run_async(send_request(peer, std::move(ping), socks_timeout_ms));
}

TEST(Socks5Test, OnionHostIsPassedToTheProxyUnresolved) {
  for (const char bound_type : {char{1}, char{3}, char{4}}) {
    // Declared before the proxy, whose script keeps a reference to it.
    SeenTarget seen;
    FakePeer fake(proxy(seen, 0, bound_type));
    ScopedProxyEnv env(fake.address());
    // The plus sign and leading zero must be gone by the time the port reaches the proxy as 28333.
    auto reply = ping_onion("exampleonionservice.onion:+028333");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, kPong);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.greeting, std::string({5, 1, 0}));  // one method: no authentication
    EXPECT_EQ(seen.host, "exampleonionservice.onion");
    EXPECT_EQ(seen.port, 28333);
    EXPECT_EQ(fake.requests(), std::vector<std::string>{R"({"Ping":{"network_magic":1363496014,"nonce":5}})"});
  }
}

TEST(Socks5Test, ProxyFailuresAreReportedAsTorFailures) {
  SeenTarget seen;
  FakePeer refusing(proxy(seen, 5));
  // 0xFF is SOCKS5's answer for no acceptable method; the script then returns without reading a
  // CONNECT.
  FakePeer no_method(proxy(seen, 0, 1, static_cast<char>(0xFF)));
  FakePeer bad_type(proxy(seen, 0, 9));
  // Reads the greeting and leaves without choosing a method, hence the early eof.
  FakePeer closing([](FakePeer&, tcp::socket& s) { read_n(s, 3); });
  // Freed after the proxies above are bound: none of them can be given it.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; the acceptor closes with this block, so connecting
    // there is refused.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string proxy;
    std::string error;
  };
  const Case cases[] = {
      {refusing.address(), "SOCKS5 connect via Tor failed: proxy refused the connection: connection refused"},
      {no_method.address(), "SOCKS5 connect via Tor failed: proxy refused the authentication methods offered"},
      {bad_type.address(), "SOCKS5 connect via Tor failed: proxy sent an unknown address type"},
      {closing.address(), "SOCKS5 connect via Tor failed: early eof"},
      {"127.0.0.1:" + std::to_string(closed_port), "SOCKS5 connect via Tor failed: Connection refused"},
      // Used as given, blanks included.
      {" " + refusing.address() + " ", "SOCKS5 connect via Tor failed: invalid port value"},
  };
  for (const auto& c : cases) {
    ScopedProxyEnv env(c.proxy);
    auto reply = ping_onion("abc.onion:80");
    ASSERT_FALSE(reply) << c.proxy;
    EXPECT_EQ(reply.error().kind, NetErrorKind::other) << c.proxy;
    EXPECT_EQ(reply.error().message, c.error) << c.proxy;
  }
}

TEST(Socks5Test, SilentProxyEndsAtTheDeadline) {
  FakePeer silent([](FakePeer&, tcp::socket& s) { testing::stay_silent(s); });
  ScopedProxyEnv env(silent.address());
  const auto start = std::chrono::steady_clock::now();
  auto reply = ping_onion("abc.onion:80", 300);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::timed_out);
  EXPECT_EQ(reply.error().message, "SOCKS5 connect via Tor timed out");
  // The lower bound allows 10 ms of slack under the 300 ms limit, the upper one a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

boost::asio::awaitable<std::string> socks5_error(std::string host) {
  // The tests expect the host's own error, not a failure to connect, whatever the state of this
  // port.
  auto connected = co_await socks5_connect("127.0.0.1:1", std::move(host), 80, deadline_after(1000));
  co_return connected ? std::string("connected") : connected.error().message;
}

TEST(Socks5Test, TargetHostLimits) {
  // SOCKS5 carries the name's length in one byte, so 255 is the longest and 256 the first refused.
  EXPECT_EQ(run_async(socks5_error(std::string(256, 'a'))), "target host name too long");
  EXPECT_EQ(run_async(socks5_error("")), "target host name is empty");
  EXPECT_EQ(socks5_reply_text(1), "general SOCKS server failure");
  EXPECT_EQ(socks5_reply_text(42), "unknown reply code 42");
}

}  // namespace
}  // namespace qeln::p2p
