#include "p2p/deadline.h"

#include <algorithm>
#include <cerrno>

#include "p2p/socket_calls.h"

namespace qeln::p2p {

namespace asio = boost::asio;

asio::awaitable<NetStatus> wait_ready_until(asio::ip::tcp::socket& socket, asio::ip::tcp::socket::wait_type what,
                                            SteadyTime deadline, std::string_view timeout_text) {
  auto wait = socket.async_wait(what, asio::deferred);
  const RaceOutcome outcome = co_await race_deadline(std::move(wait), deadline);
  if (outcome.timed_out) co_return net_error(NetErrorKind::timed_out, std::string(timeout_text));
  if (outcome.ec) co_return net_error(outcome.ec);
  co_return NetStatus{};
}

namespace {

// A deadline that stays put.
struct FixedDeadline {
  SteadyTime at;
  SteadyTime deadline() const { return at; }
  void arrived(std::size_t, SteadyTime) {}
};

// Moves `size` bytes, `step(done)` making one non-blocking receive or send
// of what is left (socket_calls.h). Tried at once, and waited for only when
// the socket is not ready: a request and its reply usually fit the socket's
// buffers, so most of them complete without a timer, a wait or a hand-off
// to another thread. `clock` gives the deadline of each wait and hears of
// the bytes moved (PacedDeadline, FixedDeadline).
// A step that moves nothing ends with closed_kind and closed_text.
template <class Step, class Clock>
asio::awaitable<NetStatus> transfer_until(asio::ip::tcp::socket& socket, std::size_t size, Step step,
                                          asio::ip::tcp::socket::wait_type what, Clock& clock,
                                          std::string_view timeout_text, NetErrorKind closed_kind,
                                          std::string_view closed_text) {
  std::size_t done = 0;
  while (done < size) {
    const SocketMove n = step(done);
    if (n && *n > 0) {
      done += *n;
      clock.arrived(*n, std::chrono::steady_clock::now());
      continue;
    }
    if (n) co_return net_error(closed_kind, std::string(closed_text));
    if (n.error() == EINTR) continue;
    if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) co_return net_error(system_error_code(n.error()));
    if (auto ready = co_await wait_ready_until(socket, what, clock.deadline(), timeout_text); !ready) {
      co_return std::unexpected(std::move(ready.error()));
    }
  }
  co_return NetStatus{};
}

// `head` then `body` by transfer_until, the two in one send while both are
// left, calling `taken` each time the socket took some.
template <class Clock>
asio::awaitable<NetStatus> write_head_and_body(asio::ip::tcp::socket& socket, std::span<const char> head,
                                               std::span<const char> body, Clock& clock,
                                               std::string_view timeout_text, const std::function<void()>& taken) {
  auto step = [&](std::size_t done) {
    const SocketMove n = done < head.size() ? send_now(socket.native_handle(), head.subspan(done), body)
                                            : send_now(socket.native_handle(), {}, body.subspan(done - head.size()));
    if (taken && n && *n > 0) taken();
    return n;
  };
  co_return co_await transfer_until(socket, head.size() + body.size(), step, asio::ip::tcp::socket::wait_write,
                                    clock, timeout_text, NetErrorKind::write_zero, "failed to write whole buffer");
}

}  // namespace

PacedDeadline::PacedDeadline(SteadyTime start, std::chrono::milliseconds allowance,
                             std::uint64_t min_bytes_per_second, SteadyTime until)
    : start_(start), last_(start), allowance_(allowance), min_rate_(min_bytes_per_second), until_(until) {}

void PacedDeadline::arrived(std::size_t bytes, SteadyTime now) {
  received_ += bytes;
  last_ = now;
}

SteadyTime PacedDeadline::deadline() const {
  // Sums that would pass the largest time stop there.
  const auto later = [](SteadyTime at, std::chrono::milliseconds by) {
    return by >= std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - at) ? SteadyTime::max()
                                                                                               : at + by;
  };
  const SteadyTime floor = later(start_, allowance_);
  SteadyTime paced = SteadyTime::max();
  if (min_rate_ > 0) {
    const std::uint64_t earned_ms = received_ / min_rate_ * 1000 + received_ % min_rate_ * 1000 / min_rate_;
    paced = later(floor, std::chrono::milliseconds(earned_ms));
  }
  const SteadyTime stall = later(last_, allowance_);
  return std::min(std::max(floor, std::min(paced, stall)), until_);
}

asio::awaitable<NetStatus> read_exact_until(asio::ip::tcp::socket& socket, std::span<char> buffer,
                                            SteadyTime deadline, std::string_view timeout_text) {
  auto step = [&](std::size_t done) { return receive_now(socket.native_handle(), buffer.subspan(done)); };
  FixedDeadline clock{deadline};
  co_return co_await transfer_until(socket, buffer.size(), step, asio::ip::tcp::socket::wait_read, clock,
                                    timeout_text, NetErrorKind::unexpected_eof, "early eof");
}

asio::awaitable<NetStatus> read_exact_paced(asio::ip::tcp::socket& socket, std::span<char> buffer,
                                            PacedDeadline& pace, std::string_view timeout_text) {
  auto step = [&](std::size_t done) { return receive_now(socket.native_handle(), buffer.subspan(done)); };
  co_return co_await transfer_until(socket, buffer.size(), step, asio::ip::tcp::socket::wait_read, pace,
                                    timeout_text, NetErrorKind::unexpected_eof, "early eof");
}

asio::awaitable<NetResult<bool>> wait_readable_until(asio::ip::tcp::socket& socket, SteadyTime deadline,
                                                     std::string_view timeout_text) {
  // Look without taking first: a request usually arrives with its
  // connection, and then no wait is needed. A wait can also end with nothing
  // there yet; then look again.
  for (;;) {
    const SocketLook seen = look_now(socket.native_handle());
    if (seen == SocketLook::bytes) co_return true;
    if (seen != SocketLook::nothing_yet) co_return false;  // the peer's end, or a reset
    if (auto ready = co_await wait_ready_until(socket, asio::ip::tcp::socket::wait_read, deadline, timeout_text); !ready) {
      co_return std::unexpected(std::move(ready.error()));
    }
  }
}

asio::awaitable<NetStatus> write_all_until(asio::ip::tcp::socket& socket, std::span<const char> bytes,
                                           SteadyTime deadline, std::string_view timeout_text) {
  auto step = [&](std::size_t done) { return send_now(socket.native_handle(), bytes.subspan(done)); };
  FixedDeadline clock{deadline};
  co_return co_await transfer_until(socket, bytes.size(), step, asio::ip::tcp::socket::wait_write, clock,
                                    timeout_text, NetErrorKind::write_zero, "failed to write whole buffer");
}

asio::awaitable<NetStatus> write_all_until(asio::ip::tcp::socket& socket, std::span<const char> head,
                                           std::span<const char> body, SteadyTime deadline,
                                           std::string_view timeout_text) {
  // Named: a temporary in a co_await's arguments is not safe with every
  // compiler.
  const std::function<void()> untold;
  co_return co_await write_all_until(socket, head, body, deadline, timeout_text, untold);
}

asio::awaitable<NetStatus> write_all_until(asio::ip::tcp::socket& socket, std::span<const char> head,
                                           std::span<const char> body, SteadyTime deadline,
                                           std::string_view timeout_text, const std::function<void()>& taken) {
  FixedDeadline clock{deadline};
  co_return co_await write_head_and_body(socket, head, body, clock, timeout_text, taken);
}

}  // namespace qeln::p2p
