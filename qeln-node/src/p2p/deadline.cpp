#include "p2p/deadline.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qeln::p2p {

namespace asio = boost::asio;

asio::awaitable<NetStatus> read_exact_until(asio::ip::tcp::socket& socket, std::span<char> buffer,
                                            SteadyTime deadline, std::string_view timeout_text) {
  auto read = asio::async_read(socket, asio::buffer(buffer.data(), buffer.size()), asio::deferred);
  const RaceOutcome outcome = co_await race_deadline(std::move(read), deadline);
  if (outcome.timed_out) co_return net_error(NetErrorKind::timed_out, std::string(timeout_text));
  if (outcome.ec == asio::error::eof) co_return net_error(NetErrorKind::unexpected_eof, "early eof");
  if (outcome.ec) co_return net_error(outcome.ec);
  co_return NetStatus{};
}

asio::awaitable<NetResult<bool>> wait_readable_until(asio::ip::tcp::socket& socket, SteadyTime deadline,
                                                     std::string_view timeout_text) {
  // Look without taking first: a request usually arrives with its
  // connection, and then no wait is needed. A wait can also end with nothing
  // there yet; then look again.
  for (;;) {
    char byte = 0;
    const ssize_t seen = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (seen > 0) co_return true;
    if (seen == 0) co_return false;  // the peer's end
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;  // reset
    auto wait = socket.async_wait(asio::ip::tcp::socket::wait_read, asio::deferred);
    const RaceOutcome outcome = co_await race_deadline(std::move(wait), deadline);
    if (outcome.timed_out) co_return net_error(NetErrorKind::timed_out, std::string(timeout_text));
    if (outcome.ec) co_return net_error(outcome.ec);
  }
}

asio::awaitable<NetStatus> write_all_until(asio::ip::tcp::socket& socket, std::span<const char> bytes,
                                           SteadyTime deadline, std::string_view timeout_text) {
  auto write = asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::deferred);
  const RaceOutcome outcome = co_await race_deadline(std::move(write), deadline);
  if (outcome.timed_out) co_return net_error(NetErrorKind::timed_out, std::string(timeout_text));
  if (outcome.ec) co_return net_error(outcome.ec);
  if (outcome.bytes < bytes.size()) co_return net_error(NetErrorKind::write_zero, "failed to write whole buffer");
  co_return NetStatus{};
}

}  // namespace qeln::p2p
