/*
 * Turns a "host:port" text into a connected, non-blocking TCP socket. An IP literal is used as it
 * stands; a name is looked up on the blocking pool, and the endpoints are then tried one after
 * another. The lookup job and the coroutine waiting for it share a Resolution under its mutex, and
 * a timer ended by the deadline or by the finished lookup. An attempt still under way after
 * start_connect waits for writability, then asks connect_result. Lookup and attempts draw on one
 * deadline, so a slow first address leaves less time for the next.
 */
#include "p2p/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "runtime/async.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the sum cannot overflow: the largest value formed is 65535 * 10
    // + 9 = 655359. "+0080" gives 80; "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

NetResult<HostPort> split_host_port(std::string_view text) {
  // The last colon, since an IPv6 literal has its own: "[::1]:8080" splits into "[::1]" and 8080.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return net_error(NetErrorKind::invalid_input, "invalid socket address");
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return net_error(NetErrorKind::invalid_input, "invalid port value");
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::optional<tcp::endpoint> literal_endpoint(const HostPort& address) {
  std::string_view host = address.host;
  // make_address takes an IPv6 literal without brackets. The size test comes first because front()
  // and back() need a non-empty text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, address.port);
}

NetResult<std::vector<tcp::endpoint>> resolve_endpoints_blocking(const HostPort& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the resolver could list an address once per type and dial would try it
  // repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno, so it is read before another call can change it.
    const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return net_error(NetErrorKind::other, "failed to lookup address information: " + reason);
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // The endpoint's storage holds either address family, and its size() follows from the family
    // copied in.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

namespace {

struct Resolution {
  std::mutex mutex;
  bool done = false;
  NetResult<std::vector<tcp::endpoint>> result;
};

// The lookup runs on the blocking pool; when the deadline passes first the
// coroutine goes on and the late result is dropped with the shared state.
asio::awaitable<NetResult<std::vector<tcp::endpoint>>> resolve_before(HostPort address, SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<Resolution>();
  auto wake = std::make_shared<asio::steady_timer>(executor, deadline);
  // The job owns copies and shared pointers because it may outlive the coroutine.
  asio::post(current_runtime().blocking_pool(), [state, wake, executor, address] {
    auto result = resolve_endpoints_blocking(address);
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
    }
    // Cancelled through the executor, as a timer must not be touched from two threads. On a strand
    // this runs only once the coroutine has suspended in its wait, so an early result cannot
    // cancel too soon and be missed.
    asio::post(executor, [wake] { wake->cancel(); });
  });
  auto wait = wake->async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
  std::lock_guard lock(state->mutex);
  // `done` decides, not how the wait ended: a result stored just as the deadline passes is still
  // used.
  if (!state->done) co_return net_error(NetErrorKind::timed_out, "p2p connect timeout");
  co_return std::move(state->result);
}

// The connection's outcome once the socket is writable.
boost::system::error_code connect_result(tcp::socket& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so an attempt's error can be fetched only once.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return system_error_code(errno);
  return error == 0 ? boost::system::error_code() : system_error_code(error);
}

// Opens the socket and starts connecting without waiting. True while the
// connection is still under way (wait until the socket is writable, then
// read connect_result); false when it is made, or failed with `ec`. A peer
// on this host (a Tor proxy, a loopback node) has usually answered before
// connect returns, and then no wait is needed.
bool start_connect(tcp::socket& socket, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  socket.open(endpoint.protocol(), ec);
  // Before connect, which would otherwise block the thread until the peer answers.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return false;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return false;
  // An interrupted connect carries on in the background, so EINTR counts as under way.
  if (errno != EINPROGRESS && errno != EINTR) {
    ec = system_error_code(errno);
    return false;
  }
  pollfd ready{socket.native_handle(), POLLOUT, 0};
  // A zero timeout only looks. A failed poll also returns true, leaving the outcome to the
  // caller's wait.
  if (::poll(&ready, 1, 0) <= 0) return true;
  // Writable with nothing else to report: connected.
  if (ready.revents == POLLOUT) return false;
  ec = connect_result(socket);
  return false;
}

}  // namespace

asio::awaitable<NetResult<tcp::socket>> dial(std::string address_text, SteadyTime deadline) {
  auto address = split_host_port(address_text);
  if (!address) co_return std::unexpected(std::move(address.error()));
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_endpoint(*address)) {
    endpoints.push_back(*literal);
  } else {
    auto resolved = co_await resolve_before(std::move(*address), deadline);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return net_error(NetErrorKind::invalid_input, "could not resolve to any address");
  auto executor = co_await asio::this_coro::executor;
  NetError last;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    if (start_connect(socket, endpoint, ec)) {
      auto wait = socket.async_wait(tcp::socket::wait_write, asio::deferred);
      const RaceOutcome outcome = co_await race_deadline(std::move(wait), deadline);
      // The deadline is shared, so its passing ends the whole dial, even with addresses left.
      if (outcome.timed_out) co_return net_error(NetErrorKind::timed_out, "p2p connect timeout");
      ec = outcome.ec ? outcome.ec : connect_result(socket);
    }
    if (!ec) co_return std::move(socket);
    // Only the latest failure is kept: if the first address refuses and the second connects, the
    // refusal is dropped. The failed socket closes as it leaves scope.
    last = net_error(ec).error();
  }
  // `last` has been set by now, since an empty list returned earlier.
  co_return std::unexpected(std::move(last));
}

}  // namespace qeln::p2p
