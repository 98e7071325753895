// libFuzzer target for what a SOCKS5 proxy answers: arbitrary bytes as the
// proxy's side of the exchange (method choice, then the connect reply and
// its bound address), served over loopback to the node's real SOCKS5 client.
// The client must succeed exactly when the bytes hold a complete, positive
// reply, and otherwise fail with the text of the first wrong byte.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz_support.h"
#include "p2p/socks5.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qeln::fuzz::require;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTargetHost = "fuzzfuzzfuzzfuzz.onion";
constexpr std::uint16_t kTargetPort = 28333;

// What the client must conclude from the proxy's bytes: none for success,
// else the error text ("" where the stream ended early).
std::optional<std::string> expected_outcome(std::string_view in) {
  if (in.size() < 2) return "";
  if (in[0] != 5) return "proxy sent an unexpected protocol version";
  if (in[1] != 0) return "proxy refused the authentication methods offered";
  const std::string_view reply = in.substr(2);
  if (reply.size() < 4) return "";
  if (reply[0] != 5) return "proxy sent an unexpected protocol version";
  if (reply[1] != 0) {
    return "proxy refused the connection: " + qeln::p2p::socks5_reply_text(static_cast<std::uint8_t>(reply[1]));
  }
  std::size_t bound = 0;
  switch (reply[3]) {
    case 1: bound = 6; break;
    case 4: bound = 18; break;
    case 3:
      if (reply.size() < 5) return "";
      bound = 1 + static_cast<unsigned char>(reply[4]) + 2;
      break;
    default: return "proxy sent an unknown address type";
  }
  if (reply.size() < 4 + bound) return "";
  return std::nullopt;
}

// The proxy: checks the client's greeting and request, answers with the
// input's bytes (the method choice first, the rest after the request), then
// closes its sending side and waits for the client to close.
asio::awaitable<void> serve_proxy(tcp::socket& socket, std::string_view in) {
  std::array<char, 3> greeting{};
  auto [greet_ec, greet_n] = co_await asio::async_read(socket, asio::buffer(greeting), tuple_awaitable);
  require(!greet_ec && greeting == std::array<char, 3>{5, 1, 0});
  const std::string_view choice = in.substr(0, 2);
  // A write the client no longer reads is no fault: its verdict is checked.
  (void)co_await asio::async_write(socket, asio::buffer(choice.data(), choice.size()), tuple_awaitable);
  // A choice cut short leaves the client waiting for the rest: end here.
  boost::system::error_code request_ec = asio::error::eof;
  std::string request(5 + kTargetHost.size() + 2, '\0');
  if (choice.size() == 2) std::tie(request_ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(request), tuple_awaitable);
  if (!request_ec) {
    std::string expected{5, 1, 0, 3, static_cast<char>(kTargetHost.size())};
    expected += kTargetHost;
    expected.push_back(static_cast<char>(kTargetPort >> 8));
    expected.push_back(static_cast<char>(kTargetPort & 0xFF));
    require(request == expected);
    const std::string_view rest = in.substr(choice.size());
    (void)co_await asio::async_write(socket, asio::buffer(rest.data(), rest.size()), tuple_awaitable);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 64> drain{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(drain), tuple_awaitable);
    if (ec) break;
  }
}

// The node's side: the client must reach the verdict `want` foresees.
asio::awaitable<void> run_client(std::string proxy, std::optional<std::string> want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string host(kTargetHost);
  auto connected = co_await qeln::p2p::socks5_connect(std::move(proxy), std::move(host), kTargetPort, deadline);
  if (!want) {
    require(connected.has_value());
  } else {
    require(!connected.has_value());
    require(connected.error().kind != qeln::p2p::NetErrorKind::timed_out);
    if (!want->empty()) require(connected.error().message == *want);
  }
}

asio::awaitable<void> run_proxy(tcp::acceptor* acceptor, std::string_view bytes) {
  tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
  co_await serve_proxy(socket, bytes);
}

asio::awaitable<void> exchange(qeln::fuzz::LoopbackRunner* runner, std::string_view bytes,
                               std::optional<std::string> want) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, run_client(runner->address_text(), std::move(want)), asio::deferred),
      asio::co_spawn(executor, run_proxy(&runner->acceptor(), bytes), asio::deferred));
  auto [order, client_error, proxy_error] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (client_error) std::rethrow_exception(client_error);
  if (proxy_error) std::rethrow_exception(proxy_error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qeln::fuzz::LoopbackRunner runner;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  runner.run(exchange(&runner, in, expected_outcome(in)));
  return 0;
}
