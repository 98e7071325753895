// The connection layer over loopback: keep-alive and close, body reading
// and its limits, 100-continue, replies before the body, malformed input and
// faulty framing, the deadlines between and within requests.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/server.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

RouteReply body_size(RouteInput& in) { return "{\"size\":" + std::to_string(in.body.size()) + "}"; }
RouteReply hello(RouteInput&) { return std::string("{\"hello\":1}"); }

// Answers once the test lets it.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_hold_open = false;
std::atomic<int> g_held_entered{0};
RouteReply held(RouteInput&) {
  ++g_held_entered;
  std::unique_lock lock(g_hold_mutex);
  g_hold_changed.wait(lock, [] { return g_hold_open; });
  return std::string("{\"held\":1}");
}

// Answered on the I/O thread, as the status route is.
std::optional<RouteReply> cheap(RouteInput&) { return RouteReply(std::string("{\"cheap\":1}")); }

const std::array<Route, 4> kRoutes = {{
    {.method = http::verb::post, .path = "/api/profile/import", .handler = body_size, .reads_body = true},
    {.method = http::verb::get, .path = "/hello", .handler = hello},
    {.method = http::verb::get, .path = "/held", .handler = held},
    {.method = http::verb::get, .path = "/cheap", .handler = hello, .inline_reply = cheap},
}};

// Runs on the acceptor's strand; as the server does, each accepted
// connection goes to one thread of its own, where its stream's timers fire
// too, and its client is known by its own address.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(current_runtime().connection_executor(), tuple_awaitable);
    if (ec) co_return;
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    spawn_detached(serve_rpc_connection(std::move(socket), testing::make_context(client_ip_text(peer.address())), kRoutes));
  }
}

asio::awaitable<void> close_acceptor(std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->close();
  co_return;
}

// The test server's acceptor and its accept loop, on one strand: the close
// never meets an accept being started on another thread, and the acceptor
// stays until the loop is done with it.
struct Listener {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

Listener start_listener(const asio::any_io_executor& io) {
  Listener l{asio::make_strand(io), nullptr, 0};
  l.acceptor = std::make_shared<tcp::acceptor>(l.strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  l.port = l.acceptor->local_endpoint().port();
  asio::co_spawn(l.strand, accept_loop(l.acceptor), asio::detached);
  return l;
}

asio::awaitable<void> stop_listener(const Listener* l) {
  co_await asio::co_spawn(l->strand, close_acceptor(l->acceptor), asio::use_awaitable);
}

// One client exchange: writes each part in turn (after the previous part's
// expected prefix was read, when one is given), then reads until the server
// closes or 3 s pass. Returns everything read and whether the server closed.
struct Exchange {
  std::string received;
  bool closed = false;
};

struct Step {
  std::string send;
  std::string wait_for;  // read until this text has arrived before the next step
};

asio::awaitable<Exchange> talk(std::uint16_t port, std::vector<Step> steps) {
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(std::chrono::seconds(3));
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple_awaitable);
  Exchange out;
  if (cec) co_return out;
  std::array<char, 8192> buf{};
  for (const Step& step : steps) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(step.send), tuple_awaitable);
    if (wec) break;
    while (!step.wait_for.empty() && out.received.find(step.wait_for) == std::string::npos) {
      stream.expires_after(std::chrono::seconds(3));
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
      out.received.append(buf.data(), n);
      if (rec) {
        out.closed = rec == asio::error::eof || rec == asio::error::connection_reset;
        co_return out;
      }
    }
  }
  for (;;) {
    stream.expires_after(std::chrono::seconds(3));
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    out.received.append(buf.data(), n);
    if (rec) {
      out.closed = rec == asio::error::eof || rec == asio::error::connection_reset;
      break;
    }
  }
  co_return out;
}

class Server : public ::testing::Test {
 protected:
  Exchange run(std::vector<Step> steps) {
    AsyncRuntime runtime(2, 2);
    auto main = [](std::vector<Step> s) -> asio::awaitable<Exchange> {
      const Listener listener = start_listener(co_await asio::this_coro::executor);
      // On a strand: the client stream's timer and its reads take turns.
      const auto strand = asio::make_strand(current_runtime().io());
      auto client = talk(listener.port, std::move(s));
      Exchange e = co_await asio::co_spawn(strand, std::move(client), asio::use_awaitable);
      co_await stop_listener(&listener);
      co_return e;
    };
    return runtime.block_on(main(std::move(steps)));
  }
};

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kHost = "Host: 127.0.0.1:28332\r\n";
const std::string kGet = "GET /hello HTTP/1.1\r\n" + kHost;
const std::string kPost = "POST /api/profile/import HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\n";

TEST_F(Server, ConnectionCloseGetsALengthAndTheServerCloses) {
  const Exchange e = run({{kGet + "Connection: close\r\n\r\n", ""}});
  EXPECT_TRUE(e.closed);
  EXPECT_TRUE(e.received.starts_with("HTTP/1.1 200 OK\r\n")) << e.received;
  EXPECT_NE(e.received.find("Content-Length: 11\r\n"), std::string::npos) << e.received;
  EXPECT_EQ(e.received.find("chunked"), std::string::npos);
  EXPECT_TRUE(e.received.ends_with("\r\n\r\n{\"hello\":1}"));
}

TEST_F(Server, KeptAliveRequestsAreAnsweredInOrder) {
  const Exchange e = run({{kGet + "\r\nGET /nope HTTP/1.1\r\n" + kHost + "\r\nHEAD /hello HTTP/1.1\r\n" + kHost + "\r\n",
                           "Content-Length: 21\r\n\r\n{\"error\":\"not found\"}"},
                          {kGet + "Connection: close\r\n\r\n", ""}});
  EXPECT_TRUE(e.closed);
  const std::size_t first = e.received.find("{\"hello\":1}");
  const std::size_t second = e.received.find("{\"error\":\"not found\"}");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(count(e.received, "HTTP/1.1 "), 4);
  // The HEAD reply has its length but no body: the next reply follows at once.
  EXPECT_EQ(count(e.received, "{\"hello\":1}"), 2);
}

// RFC 9112 2.2: empty lines before a request line are skipped, at the start
// of a connection and after a body that ended with one; a stream of them
// counts against the header's limit.
TEST_F(Server, EmptyLinesBeforeARequestLineAreSkipped) {
  const Exchange first = run({{"\r\n" + kGet + "Connection: close\r\n\r\n", ""}});
  EXPECT_TRUE(first.received.starts_with("HTTP/1.1 200 OK\r\n")) << first.received;
  EXPECT_TRUE(first.received.ends_with("{\"hello\":1}"));
  const Exchange several = run({{"\r\n\n\r\n" + kGet + "Connection: close\r\n\r\n", ""}});
  EXPECT_TRUE(several.received.ends_with("{\"hello\":1}")) << several.received;
  const Exchange after_body = run({{kPost + "Content-Length: 2\r\n\r\n{}\r\n", "{\"size\":2}"},
                                   {kGet + "Connection: close\r\n\r\n", ""}});
  EXPECT_EQ(count(after_body.received, "HTTP/1.1 200 OK\r\n"), 2) << after_body.received;
  EXPECT_TRUE(after_body.received.ends_with("{\"hello\":1}"));

  ::testing::internal::CaptureStderr();
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "\r\n";
  const Exchange endless = run({{lines + kGet + "\r\n", ""}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(endless.received, "");
  EXPECT_TRUE(endless.closed);
  EXPECT_EQ(count(err, "RPC connection error: "), 1) << err;
}

TEST_F(Server, BodiesUpToTheLimitAreReadWhole) {
  const std::string body(32768, 'x');
  const Exchange e = run({{kPost + "Content-Length: 32768\r\nConnection: close\r\n\r\n" + body, ""}});
  EXPECT_TRUE(e.received.ends_with("{\"size\":32768}")) << e.received.substr(0, 200);
  const std::string chunked = kPost + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
  EXPECT_TRUE(run({{chunked, ""}}).received.ends_with("{\"size\":8}"));
}

TEST_F(Server, OversizedBodiesAre413AndCloseTheConnection) {
  // Declared beyond the read limit: refused before the client sends it.
  const Exchange declared = run({{kPost + "Content-Length: 40000\r\n\r\n", "exceeded limit\"}"}});
  EXPECT_TRUE(declared.received.starts_with("HTTP/1.1 413")) << declared.received;
  EXPECT_NE(declared.received.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(declared.closed);
  // Chunked, discovered while reading.
  std::string chunks;
  for (int i = 0; i < 40; ++i) chunks += "400\r\n" + std::string(1024, 'y') + "\r\n";
  const Exchange chunked = run({{kPost + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", ""}});
  EXPECT_TRUE(chunked.received.starts_with("HTTP/1.1 413")) << chunked.received;
  EXPECT_NE(chunked.received.find("{\"error\":\"request body exceeded limit\"}"), std::string::npos);
  EXPECT_TRUE(chunked.closed);
  // Declared beyond 65536: the pipeline's own answer.
  const Exchange huge = run({{kPost + "Content-Length: 999999999999\r\n\r\n", "too large\"}"}});
  EXPECT_NE(huge.received.find("{\"error\":\"request body too large\"}"), std::string::npos);
  EXPECT_TRUE(huge.closed);
}

TEST_F(Server, ContinueIsSentBeforeTheBodyIsRead) {
  const Exchange e = run({{kPost + "Content-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
                           "HTTP/1.1 100 Continue\r\n\r\n"},
                          {"abcd", ""}});
  EXPECT_TRUE(e.received.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << e.received;
  EXPECT_TRUE(e.received.ends_with("{\"size\":4}"));
}

TEST_F(Server, AReplyBeforeTheBodyWasReadClosesTheConnection) {
  // A GET with a body to a route that does not read it, keep-alive asked.
  const Exchange e = run({{kGet + "Content-Length: 5\r\n\r\nhello" + kGet + "\r\n", ""}});
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(count(e.received, "HTTP/1.1 200"), 1);
  EXPECT_NE(e.received.find("Connection: close"), std::string::npos);
}

TEST_F(Server, MalformedRequestsCloseTheConnectionWithOneErrorLine) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", "\x16\x03\x01\x02\x00 not http at all\r\n\r\n"},
      {"bad request line", "GET\r\n\r\n"},
      {"huge header", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
      {"many small headers", [] {
         std::string r = "GET /hello HTTP/1.1\r\n";
         for (int i = 0; i < 4000; ++i) r += "X-A: b\r\n";
         return r + "\r\n";
       }()},
      {"bad chunk", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const Exchange e = run({{c.bytes, ""}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e.closed);
    if (c.name != "bad chunk") {
      EXPECT_EQ(e.received, "");
      EXPECT_EQ(count(err, "RPC connection error: "), 1) << err;
    } else {
      // The body reader fails: the request is answered 400 and closed.
      EXPECT_NE(e.received.find("{\"error\":\"request body read failed\"}"), std::string::npos) << e.received;
    }
  }
}

// A Content-Length the parser refuses is answered, not met with a silent
// close: 413 for a number over the limit, 400 for anything else; the body
// cannot be framed, so the connection closes after the reply.
TEST_F(Server, MalformedContentLengthsAreAnswered400Or413) {
  const struct {
    const char* name;
    std::string header;
    std::string status;
    std::string body;
  } cases[] = {
      {"plus sign over the limit", "Content-Length: +65537\r\n", "413", "{\"error\":\"request body too large\"}"},
      {"plus sign within it", "Content-Length: +12\r\n", "400", "{\"error\":\"invalid content-length\"}"},
      {"negative", "Content-Length: -1\r\n", "400", "{\"error\":\"invalid content-length\"}"},
      {"twenty digits", "Content-Length: 99999999999999999999\r\n", "400", "{\"error\":\"invalid content-length\"}"},
      {"letters", "Content-Length: 12abc\r\n", "400", "{\"error\":\"invalid content-length\"}"},
      {"two values", "Content-Length: 1\r\nContent-Length: 2\r\n", "400", "{\"error\":\"invalid content-length\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The body would hold a key: nothing of it may come back.
    const Exchange e = run({{kPost + c.header + "\r\n\"0123456789abcdef0123456789abcdef\"", ""}});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e.received.starts_with("HTTP/1.1 " + c.status + " ")) << e.received;
    EXPECT_TRUE(e.received.ends_with("\r\n\r\n" + c.body)) << e.received;
    EXPECT_NE(e.received.find("Connection: close"), std::string::npos);
    EXPECT_EQ(e.received.find("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(e.closed);
  }
}

// A body framed other than the parser frames it, or a request without its
// one Host, is answered 400 and the connection closes: what follows is never
// read as another request (here a GET /hello hidden in the body).
TEST_F(Server, FaultyFramingAndHostAre400AndClose) {
  const std::string hidden = kGet + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::string te = "invalid transfer-encoding";
  const struct {
    const char* name;
    std::string request;
    std::string error;  // empty: served
  } cases[] = {
      {"chunked then identity, with a length", kPost + "Transfer-Encoding: chunked, identity\r\n" + length, te},
      {"an unknown coding, with a length", kPost + "Transfer-Encoding: xchunked\r\n" + length, te},
      {"an unknown coding alone", kPost + "Transfer-Encoding: identity\r\n", te},
      {"chunked twice in one list", kPost + "Transfer-Encoding: chunked, chunked\r\n", te},
      {"chunked on two lines", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", te},
      {"a length, then chunked", kPost + length + "Transfer-Encoding: chunked\r\n", te},
      {"chunked, then a length", kPost + "Transfer-Encoding: chunked\r\n" + length, "invalid content-length"},
      {"chunked in HTTP/1.0",
       "POST /api/profile/import HTTP/1.0\r\n" + kHost + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       te},
      {"two hosts", kGet + kHost, "duplicate host header"},
      {"two hosts in HTTP/1.0", "GET /hello HTTP/1.0\r\n" + kHost + kHost, "duplicate host header"},
      {"no host", "GET /hello HTTP/1.1\r\n", "missing host header"},
      {"no host in HTTP/1.0", "GET /hello HTTP/1.0\r\n", ""},
      {"a host", kGet, ""},
      {"a length", kPost + length, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const Exchange e = run({{c.request + "Connection: close\r\n\r\n" + hidden, ""}});
    ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_TRUE(e.received.starts_with("HTTP/1.1 200 ")) << e.received;
      continue;
    }
    EXPECT_TRUE(e.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << e.received;
    EXPECT_TRUE(e.received.ends_with("\r\nConnection: close\r\n\r\n{\"error\":\"" + c.error + "\"}")) << e.received;
    EXPECT_EQ(count(e.received, "HTTP/1.1 "), 1);
    EXPECT_TRUE(e.closed);
  }
}

using Clock = std::chrono::steady_clock;

struct Seen {
  std::string received;
  bool closed = false;
  Clock::duration after{};  // from the client's start to the close, or to giving up
};

// Sends the parts `pause` apart, then reads until the server closes or
// `read_for` has passed since the start.
asio::awaitable<void> timed_client(std::uint16_t port, std::vector<std::string> parts, std::chrono::milliseconds pause,
                                   std::chrono::seconds read_for, Seen* seen) {
  const auto start = Clock::now();
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple_awaitable);
  if (cec) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(tuple_awaitable);
    }
    co_await asio::async_write(stream, asio::buffer(parts[i]), tuple_awaitable);
  }
  std::string buf(8192, '\0');
  for (;;) {
    stream.expires_at(start + read_for);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    seen->received.append(buf.data(), n);
    if (rec) {
      seen->closed = rec != boost::beast::error::timeout;
      seen->after = Clock::now() - start;
      co_return;
    }
  }
}

struct TimedClients {
  Seen kept_alive, silent, stalled, steady;
};

asio::awaitable<void> run_timed_clients(TimedClients* seen) {
  using namespace asio::experimental::awaitable_operators;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  const std::uint16_t port = listener.port;
  // (Named, not braced in the co_await: g++ 12 cannot keep an initializer
  // list across it.)
  std::vector<std::string> kept_alive, silent, stalled, slow_body;
  kept_alive.push_back(kGet + "\r\n");
  kept_alive.push_back(kGet + "Connection: close\r\n\r\n");
  stalled.push_back(kPost + "Content-Length: 100\r\n\r\n");
  stalled.push_back(std::string(10, 'a'));
  slow_body.push_back(kPost + "Content-Length: 32768\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 8; ++i) slow_body.push_back(std::string(4096, 'b'));
  // Each client on a strand of its own: its stream's timer and its reads
  // take turns.
  const auto on_strand = [](asio::awaitable<void> client) {
    return asio::co_spawn(asio::make_strand(current_runtime().io()), std::move(client), asio::use_awaitable);
  };
  auto a = on_strand(timed_client(port, std::move(kept_alive), milliseconds(7000), seconds(10), &seen->kept_alive));
  auto b = on_strand(timed_client(port, std::move(silent), milliseconds(0), seconds(10), &seen->silent));
  auto c = on_strand(timed_client(port, std::move(stalled), milliseconds(100), seconds(12), &seen->stalled));
  // 32 KiB at about 5 KiB/s: longer than the grace, within the rate.
  auto d = on_strand(timed_client(port, std::move(slow_body), milliseconds(800), seconds(12), &seen->steady));
  co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
  co_await stop_listener(&listener);
}

// Timed clients side by side against one server: a kept-alive connection
// may idle for longer than a new one may wait before its first byte, and a
// body must come at a minimum rate after a grace, whatever its length.
TEST(ServerDeadlines, KeptAliveIdleFirstByteAndBodyRate) {
  using std::chrono::seconds;
  TimedClients seen;
  AsyncRuntime runtime(2, 2);
  runtime.block_on(run_timed_clients(&seen));

  // Idle 7 s between two requests: both answered.
  EXPECT_EQ(count(seen.kept_alive.received, "{\"hello\":1}"), 2) << seen.kept_alive.received;
  EXPECT_TRUE(seen.kept_alive.closed);
  // A new connection that sends nothing still goes at its first-byte deadline.
  EXPECT_TRUE(seen.silent.closed);
  EXPECT_EQ(seen.silent.received, "");
  EXPECT_LT(seen.silent.after, seconds(7));
  // A body that stops is dropped after the grace and its length's share,
  // not the header's 30 s.
  EXPECT_TRUE(seen.stalled.closed);
  EXPECT_EQ(seen.stalled.received, "");
  EXPECT_LT(seen.stalled.after, seconds(9));
  EXPECT_TRUE(seen.steady.received.ends_with("{\"size\":32768}")) << seen.steady.received.substr(0, 200);
}

asio::awaitable<void> split_empty_line(Seen* seen) {
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  std::vector<std::string> parts{"\r", "\n" + kGet + "Connection: close\r\n\r\n"};
  co_await asio::co_spawn(asio::make_strand(current_runtime().io()),
                          timed_client(listener.port, std::move(parts), std::chrono::milliseconds(300),
                                       std::chrono::seconds(5), seen),
                          asio::use_awaitable);
  co_await stop_listener(&listener);
}

// The CR of an empty line in one segment and its LF in the next: still an
// empty line, not the start of a request line.
TEST(ServerDeadlines, AnEmptyLineSplitAcrossSegmentsIsSkipped) {
  Seen seen;
  AsyncRuntime runtime(2, 2);
  runtime.block_on(split_empty_line(&seen));
  EXPECT_TRUE(seen.received.starts_with("HTTP/1.1 200 OK\r\n")) << seen.received;
  EXPECT_TRUE(seen.received.ends_with("{\"hello\":1}"));
}

asio::awaitable<void> open_the_hold(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(tuple_awaitable);
  {
    std::lock_guard lock(g_hold_mutex);
    g_hold_open = true;
  }
  g_hold_changed.notify_all();
}

asio::awaitable<void> run_share_clients(std::vector<Seen>* held_seen, Seen* over, Seen* inline_seen) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  auto running = std::make_shared<std::atomic<int>>(0);
  // Each client on a strand of its own, all at once.
  const auto start = [running](asio::awaitable<void> client) {
    ++*running;
    asio::co_spawn(asio::make_strand(current_runtime().io()), std::move(client),
                   [running](std::exception_ptr) { --*running; });
  };
  const std::string request = "GET /held HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";
  for (Seen& seen : *held_seen) {
    std::vector<std::string> parts{request};
    start(timed_client(listener.port, std::move(parts), milliseconds(0), seconds(20), &seen));
  }
  // One more from the same address once the others are in: over its share.
  std::vector<std::string> late{std::string(), request};
  start(timed_client(listener.port, std::move(late), milliseconds(1500), seconds(20), over));
  // A route answered without a turn is served beyond the share.
  std::vector<std::string> status{std::string(), "GET /cheap HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"};
  start(timed_client(listener.port, std::move(status), milliseconds(1500), seconds(20), inline_seen));
  start(open_the_hold(milliseconds(3000)));
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (running->load() > 0) {
    poll.expires_after(milliseconds(50));
    co_await poll.async_wait(tuple_awaitable);
  }
  co_await stop_listener(&listener);
}

// One address may have kMaxRequestsInFlightPerAddress requests in flight at
// once; one more that needs a turn at the heavy work is answered 429 and
// closed at once, one that needs none is served, and the others are served
// when their handlers are done.
TEST(ServerShares, OneAddressHasItsShareOfRequestsInFlight) {
  std::vector<Seen> in_share(kMaxRequestsInFlightPerAddress);
  Seen over, beyond_inline;
  AsyncRuntime runtime(2, 2);
  runtime.block_on(run_share_clients(&in_share, &over, &beyond_inline));
  EXPECT_TRUE(beyond_inline.received.ends_with("{\"cheap\":1}")) << beyond_inline.received;
  EXPECT_TRUE(over.received.starts_with("HTTP/1.1 429 ")) << over.received;
  EXPECT_TRUE(over.received.ends_with("Connection: close\r\n\r\n{\"error\":\"too many requests in flight\"}"))
      << over.received;
  EXPECT_TRUE(over.closed);
  for (const Seen& seen : in_share) EXPECT_TRUE(seen.received.ends_with("{\"held\":1}")) << seen.received;
}

// Sends `request` from `source` and resets the connection after
// `close_after`, unread.
asio::awaitable<void> client_that_leaves(std::uint16_t port, std::string source, std::string request,
                                         std::chrono::milliseconds close_after) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return;
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple_awaitable);
  if (cec) co_return;
  co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, close_after);
  co_await timer.async_wait(tuple_awaitable);
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

asio::awaitable<void> run_clients_that_leave(int addresses, int per_address) {
  using std::chrono::milliseconds;
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  auto running = std::make_shared<std::atomic<int>>(0);
  const std::string request = "GET /held HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < per_address; ++i) {
      ++*running;
      asio::co_spawn(asio::make_strand(current_runtime().io()),
                     client_that_leaves(listener.port, "127.0.9." + std::to_string(a + 1), request, milliseconds(1000)),
                     [running](std::exception_ptr) { --*running; });
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running->load() > 0) {
    timer.expires_after(milliseconds(50));
    co_await timer.async_wait(tuple_awaitable);
  }
  // Gone before their turn; the turns dealt are let through, then whatever
  // was still queued has time to be dealt.
  timer.expires_after(milliseconds(1000));
  co_await timer.async_wait(tuple_awaitable);
  co_await open_the_hold(milliseconds(0));
  timer.expires_after(milliseconds(2000));
  co_await timer.async_wait(tuple_awaitable);
  co_await stop_listener(&listener);
}

// Requests whose clients reset their connections while they wait for a turn
// at the heavy work are dropped: only those already dealt a turn (as many
// as the cores) run.
TEST(ServerShares, RequestsWhoseClientsLeaveBeforeTheirTurnAreNotBuilt) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int width = std::max(2, CPU_COUNT(&set));
  const int per_address = static_cast<int>(kMaxRequestsInFlightPerAddress);
  const int addresses = (width + 2 * per_address - 1) / per_address + 1;  // some waiting, whatever the cores
  {
    std::lock_guard lock(g_hold_mutex);
    g_hold_open = false;
  }
  g_held_entered = 0;
  AsyncRuntime runtime(2, 2);
  runtime.block_on(run_clients_that_leave(addresses, per_address));
  EXPECT_GE(g_held_entered.load(), 1);
  EXPECT_LE(g_held_entered.load(), width);
}

// One kept-alive client: sends each request after the reply to the one
// before (Content-Length framed), until the server closes or 20 s pass.
// Keeps the status line of each reply.
struct KeptAliveSeen {
  std::vector<std::string> statuses;
  std::string last_body;
  bool closed = false;
};

asio::awaitable<void> kept_alive_client(std::uint16_t port, std::string source, std::vector<std::string> requests,
                                        KeptAliveSeen* seen) {
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  stream.socket().open(tcp::v4(), ec);
  if (!ec) stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return;
  stream.expires_after(std::chrono::seconds(20));
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple_awaitable);
  if (cec) co_return;
  std::string in;
  std::array<char, 4096> buf{};
  for (const std::string& request : requests) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), tuple_awaitable);
    if (wec) co_return;
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
        if (in.size() >= end + 4 + length) {
          seen->statuses.push_back(in.substr(0, in.find("\r\n")));
          seen->last_body = in.substr(end + 4, length);
          in.erase(0, end + 4 + length);
          break;
        }
      }
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
      in.append(buf.data(), n);
      if (rec) {
        seen->closed = true;
        co_return;
      }
    }
  }
}

asio::awaitable<void> run_kept_alive_clients(std::vector<KeptAliveSeen>* seen) {
  using std::chrono::milliseconds;
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  auto running = std::make_shared<std::atomic<int>>(0);
  const std::string held_request = "GET /held HTTP/1.1\r\n" + kHost + "\r\n";
  for (std::size_t i = 0; i < seen->size(); ++i) {
    // Each from an address of its own, 127.0.<1..>.<1..100>.
    const std::string source = "127.0." + std::to_string(i / 100 + 1) + "." + std::to_string(i % 100 + 1);
    std::vector<std::string> requests{held_request, kGet + "\r\n", kGet + "Connection: close\r\n\r\n"};
    ++*running;
    asio::co_spawn(asio::make_strand(current_runtime().io()),
                   kept_alive_client(listener.port, source, std::move(requests), &(*seen)[i]),
                   [running](std::exception_ptr) { --*running; });
  }
  // The builders held for a while, as a chain change holds them: every
  // request is in by then, most of them waiting for a turn.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int waited = 0; waited < 100 && g_held_entered.load() == 0; ++waited) {
    timer.expires_after(milliseconds(50));
    co_await timer.async_wait(tuple_awaitable);
  }
  co_await open_the_hold(milliseconds(1500));
  while (running->load() > 0) {
    timer.expires_after(milliseconds(50));
    co_await timer.async_wait(tuple_awaitable);
  }
  co_await stop_listener(&listener);
}

// 200 kept-alive clients, each on an address of its own with one request
// at a time, while the reply builders are held: every request waits for its
// turn and is answered; none is refused, no connection is closed early.
TEST(ServerShares, RequestsWithinTheirShareWaitForTheirTurnAndAreAnswered) {
  {
    std::lock_guard lock(g_hold_mutex);
    g_hold_open = false;
  }
  g_held_entered = 0;
  std::vector<KeptAliveSeen> seen(200);
  AsyncRuntime runtime(2, 2);
  runtime.block_on(run_kept_alive_clients(&seen));
  std::map<std::string, int> statuses;
  for (const KeptAliveSeen& client : seen) {
    for (const std::string& status : client.statuses) ++statuses[status];
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"HTTP/1.1 200 OK", 600}}));
  for (const KeptAliveSeen& client : seen) EXPECT_EQ(client.last_body, "{\"hello\":1}");
}

// A client that shuts its sending side once its request is sent, and reads
// on, is answered: the end of its stream is not a client that left.
asio::awaitable<void> half_closed_clients(int count, std::vector<std::string>* replies) {
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  const std::string request = kGet + "\r\n";
  for (int i = 0; i < count; ++i) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port),
                                               tuple_awaitable);
    if (cec) break;
    co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string reply;
    std::array<char, 4096> buf{};
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple_awaitable);
      reply.append(buf.data(), n);
      if (rec) break;
    }
    replies->push_back(std::move(reply));
  }
  co_await stop_listener(&listener);
}

TEST(ServerShares, AHalfClosedClientIsAnswered) {
  std::vector<std::string> replies;
  AsyncRuntime runtime(2, 2);
  runtime.block_on(half_closed_clients(20, &replies));
  ASSERT_EQ(replies.size(), 20u);
  int answered = 0;
  for (const std::string& reply : replies) {
    answered += reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("{\"hello\":1}") ? 1 : 0;
  }
  EXPECT_EQ(answered, 20) << replies.front();
}

// A client of the test's, on one strand: connects from `source`, sends,
// and reads with a deadline.
struct TableClient {
  boost::beast::tcp_stream stream;
  std::string received;
  bool closed = false;

  explicit TableClient(const asio::any_io_executor& executor) : stream(executor) {}

  asio::awaitable<bool> open(std::string_view source, std::uint16_t port) {
    boost::system::error_code ec;
    stream.socket().open(tcp::v4(), ec);
    if (!ec) stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (ec) co_return false;
    stream.expires_after(std::chrono::seconds(30));
    auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                               tuple_awaitable);
    co_return !cec;
  }
  asio::awaitable<void> send(const std::string& bytes) {
    stream.expires_after(std::chrono::seconds(30));
    co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
  }
  // Reads until `text` has come, or until the server closes when `text` is
  // empty; false when neither happens within 30 s.
  asio::awaitable<bool> read_until(std::string_view text) {
    std::array<char, 4096> buf{};
    while (text.empty() || received.find(text) == std::string::npos) {
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
      received.append(buf.data(), n);
      if (ec) {
        closed = ec != boost::beast::error::timeout;
        co_return closed && text.empty();
      }
    }
    co_return true;
  }
};

struct FullTableSeen {
  std::string owing;     // what the client owing its body received
  bool owing_closed = false;
  std::string newcomer;  // what the newcomer received
  bool newcomer_closed = false;
};

// Fills the server's table: two addresses each holding two connections (one
// of them with a request in the held handler), one of those with its body
// still to send (the client waits for 100 Continue, so the server waits for
// it), and every other place taken by an address of its own with a request
// answered and its connection kept alive. Then a newcomer from `newcomer`
// comes, and the client owing its body sends it if it may.
asio::awaitable<void> run_full_table(std::string newcomer, FullTableSeen* seen) {
  const Listener listener = start_listener(co_await asio::this_coro::executor);
  const auto strand = asio::make_strand(current_runtime().io());
  auto clients = [](std::uint16_t port, std::string newcomer, asio::any_io_executor executor,
                    FullTableSeen* seen) -> asio::awaitable<void> {
    const std::string held = "GET /held HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";
    const std::string cheap = "GET /cheap HTTP/1.1\r\n" + kHost + "\r\n";
    std::vector<std::unique_ptr<TableClient>> open;
    const auto client = [&](std::string_view source) -> asio::awaitable<TableClient*> {
      open.push_back(std::make_unique<TableClient>(executor));
      co_await open.back()->open(source, port);
      co_return open.back().get();
    };
    for (const char* source : {"127.0.60.1", "127.0.61.1", "127.0.61.1"}) co_await (co_await client(source))->send(held);
    asio::steady_timer timer(executor);
    for (int waited = 0; waited < 1200 && g_held_entered.load() < 2; ++waited) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(tuple_awaitable);
    }
    for (std::size_t i = 0; i + 4 < kMaxRpcConnections; ++i) {
      TableClient* filler = co_await client("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
      co_await filler->send(cheap);
      co_await filler->read_until("{\"cheap\":1}");
    }
    const std::string body(32768, 'x');
    TableClient* owing = co_await client("127.0.60.1");
    co_await owing->send(kPost + "Content-Length: 32768\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    co_await owing->read_until("HTTP/1.1 100 Continue\r\n\r\n");

    TableClient* late = co_await client(newcomer);
    co_await late->send("GET /cheap HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
    co_await late->read_until("");
    seen->newcomer = late->received;
    seen->newcomer_closed = late->closed;
    // Still in its place: it sends its body and is answered once the held
    // handlers let the turns go.
    if (!owing->closed) co_await owing->send(body);
    co_await open_the_hold(std::chrono::milliseconds(0));
    co_await owing->read_until("");
    seen->owing = owing->received;
    seen->owing_closed = owing->closed;
  };
  co_await asio::co_spawn(strand, clients(listener.port, std::move(newcomer), strand, seen), asio::use_awaitable);
  co_await stop_listener(&listener);
}

FullTableSeen fill_the_table_and_come(std::string newcomer) {
  rlimit files{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = 3 * kMaxRpcConnections;
  if (files.rlim_cur < needed && files.rlim_max >= needed) {
    files.rlim_cur = needed;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  {
    std::lock_guard lock(g_hold_mutex);
    g_hold_open = false;
  }
  g_held_entered = 0;
  FullTableSeen seen;
  AsyncRuntime runtime(2, 2);
  runtime.block_on(run_full_table(std::move(newcomer), &seen));
  return seen;
}

// Between addresses holding as many connections, a full table refuses the
// newcomer rather than close an established client, here one still sending
// its body: that client keeps its place and is answered.
TEST(ServerShares, ANewcomerOfAnAddressHoldingAsManyIsRefusedRatherThanAClientClosed) {
  const FullTableSeen seen = fill_the_table_and_come("127.0.61.1");
  EXPECT_EQ(seen.newcomer, "");
  EXPECT_TRUE(seen.newcomer_closed);
  EXPECT_TRUE(seen.owing.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << seen.owing;
  EXPECT_TRUE(seen.owing.ends_with("{\"size\":32768}")) << seen.owing;
}

// A newcomer of an address holding fewer connections may take the place of
// a client owing its body; the request whose header was read is answered
// 503 without waiting for the body, never closed without a reply.
TEST(ServerShares, ARequestWhoseHeaderWasReadIsAnsweredWhenItsConnectionMakesRoom) {
  const FullTableSeen seen = fill_the_table_and_come("127.0.62.1");
  EXPECT_TRUE(seen.newcomer.starts_with("HTTP/1.1 200 OK\r\n")) << seen.newcomer;
  EXPECT_TRUE(seen.owing.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n"))
      << seen.owing;
  EXPECT_TRUE(seen.owing.ends_with("Connection: close\r\n\r\n{\"error\":\"server busy\"}")) << seen.owing;
  EXPECT_TRUE(seen.owing_closed);
}

TEST(ServerSettings, PublicBindsProfileFallbackAndClientAddresses) {
  EXPECT_TRUE(is_public_bind_text("0.0.0.0:28332"));
  EXPECT_TRUE(is_public_bind_text("[::]:28332"));
  EXPECT_FALSE(is_public_bind_text("192.168.1.5:28332"));
  EXPECT_FALSE(is_public_bind_text("0.0.0.0"));
  EXPECT_EQ(resolve_profile_path("   "), "profile.json");
  EXPECT_EQ(resolve_profile_path(""), "profile.json");
  EXPECT_EQ(resolve_profile_path(" p.json "), " p.json ");
  EXPECT_EQ(client_ip_text(asio::ip::make_address("::1")), "::1");
  EXPECT_EQ(client_ip_text(asio::ip::make_address("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(client_ip_text(asio::ip::make_address("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(client_ip_text(asio::ip::make_address("2001:db8:0:0:0:0:0:1")), "2001:db8::1");
}

}  // namespace
}  // namespace qeln
