#include "p2p/paced_write.h"

#include <algorithm>
#include <cerrno>

#include "p2p/socket_calls.h"

namespace qeln::p2p {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// How often a write that waits looks at what its peer has taken.
constexpr milliseconds kLookEvery{250};
// The longest quiet spell that still leaves progress within one step.
constexpr milliseconds kLongestQuiet{1000};

// `at` + `by`, stopping at the largest time.
SteadyTime later(SteadyTime at, milliseconds by) {
  return by >= std::chrono::duration_cast<milliseconds>(SteadyTime::max() - at) ? SteadyTime::max() : at + by;
}

// What `bytes` are worth at `rate` bytes a second.
milliseconds worth(std::uint64_t bytes, std::uint64_t rate) {
  if (rate == 0) return milliseconds::max();
  return milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

}  // namespace

ReplyPace::ReplyPace(SteadyTime start, milliseconds allowance, std::uint64_t min_bytes_per_second, SteadyTime until)
    : start_(start), last_(start), allowance_(allowance), min_rate_(min_bytes_per_second), until_(until) {}

milliseconds ReplyPace::quiet() const { return std::min(kLongestQuiet, allowance_ / 2); }

void ReplyPace::taken(std::uint64_t total, SteadyTime now) {
  if (total <= total_) return;
  const std::uint64_t more = total - total_;
  if (now - last_ >= quiet()) {
    // A step after a quiet spell: the peer freed room it had filled, so it
    // reads. (Its first buffers fill at once, in one step from the start.)
    reading_ = reading_ || total_ > 0;
    step_ = 0;
  }
  step_ += more;
  largest_ = std::max(largest_, step_);
  total_ = total;
  last_ = now;
}

SteadyTime ReplyPace::deadline() const {
  const SteadyTime floor = later(start_, allowance_);
  SteadyTime paced = SteadyTime::max();
  if (min_rate_ > 0) paced = later(floor, worth(total_, min_rate_));
  milliseconds stall = allowance_;
  if (reading_) stall += std::min(allowance_, worth(largest_, min_rate_));
  return std::min(std::max(floor, std::min(paced, later(last_, stall))), until_);
}

asio::awaitable<NetStatus> write_all_paced(asio::ip::tcp::socket& socket, std::span<const char> head,
                                           std::span<const char> body, ReplyPace& pace,
                                           std::string_view timeout_text, const ReplyTaken& taken) {
  const int fd = socket.native_handle();
  const std::size_t size = head.size() + body.size();
  std::size_t sent = 0;
  for (;;) {
    bool moved = false;
    if (sent < size) {
      const SocketMove n = sent < head.size() ? send_now(fd, head.subspan(sent), body)
                                              : send_now(fd, {}, body.subspan(sent - head.size()));
      if (n && *n > 0) {
        sent += *n;
        moved = true;
      } else if (n) {
        co_return net_error(NetErrorKind::write_zero, "failed to write whole buffer");
      } else if (n.error() == EINTR) {
        continue;
      } else if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) {
        co_return net_error(system_error_code(n.error()));
      }
    }
    // What the peer has taken: what was sent less what it has not
    // acknowledged. A socket that cannot be asked counts what it took.
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::size_t unacknowledged = std::min(bytes_unacknowledged(fd).value_or(0), sent);
    const std::uint64_t before = pace.total();
    pace.taken(sent - unacknowledged, now);
    if (pace.total() > before && taken) taken(pace);
    if (sent == size) co_return NetStatus{};
    if (moved) continue;
    if (now >= pace.deadline()) co_return net_error(NetErrorKind::timed_out, std::string(timeout_text));
    const SteadyTime look = std::min(pace.deadline(), later(now, kLookEvery));
    NetStatus ready = co_await wait_ready_until(socket, asio::ip::tcp::socket::wait_write, look, timeout_text);
    if (!ready && ready.error().kind != NetErrorKind::timed_out) co_return ready;
  }
}

}  // namespace qeln::p2p
