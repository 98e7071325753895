#pragma once
// A reply written at the pace its peer takes it, seen from the socket's own
// view: the bytes the peer has acknowledged (bytes_unacknowledged), not the
// bytes the socket took. Those run a send buffer ahead of the peer, and a
// socket whose peer reads slowly turns writable only once much of that
// buffer has drained, many seconds apart at a few kB/s; the peer's
// acknowledgements come as it frees its receive buffer, in steps of a part
// of that buffer. While it waits, the write looks at the socket every
// quarter of a second (one ioctl), so one connection's cost stays a timer
// and a call per look.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/deadline.h"
#include "p2p/net_error.h"

namespace qeln::p2p {

// When a reply's write gives up. `allowance` for the first bytes the peer
// takes and for each stall, and in all no longer than the allowance plus
// the time the bytes taken are worth at `min_bytes_per_second`, never
// before `allowance` from the start. A peer that has shown it reads (it
// took more after a quiet spell, rather than only filling its receive
// buffer once) may stall a little longer: as long as the largest step it
// took is worth at the minimum rate, at most another allowance, because a
// receiver announces the room it frees in such steps. A peer that keeps
// taking its reply at the minimum rate therefore finishes it; one that
// never reads is given up on `allowance` after its buffers filled. `until`
// is a hard end.
class ReplyPace {
 public:
  ReplyPace(SteadyTime start, std::chrono::milliseconds allowance, std::uint64_t min_bytes_per_second,
            SteadyTime until = SteadyTime::max());

  // The peer has taken `total` bytes in all by `now` (never fewer than
  // before).
  void taken(std::uint64_t total, SteadyTime now);

  SteadyTime deadline() const;
  SteadyTime start() const { return start_; }
  // The bytes taken in all, and when the peer last took some.
  std::uint64_t total() const { return total_; }
  SteadyTime last_taken() const { return last_; }
  // It took more after a quiet spell: it reads its reply.
  bool reading() const { return reading_; }

  // Progress closer together than this belongs to one step.
  std::chrono::milliseconds quiet() const;

 private:
  SteadyTime start_;
  SteadyTime last_;
  std::chrono::milliseconds allowance_;
  std::uint64_t min_rate_;
  SteadyTime until_;
  std::uint64_t total_ = 0;
  std::uint64_t step_ = 0;     // the step under way
  std::uint64_t largest_ = 0;  // the largest step so far
  bool reading_ = false;
};

// Told each time the peer took more of the reply.
using ReplyTaken = std::function<void(const ReplyPace&)>;

// Writes all of `head` followed by `body` (one segment where they fit),
// before `pace`'s deadline, which the peer's taking moves on. Returns once
// the socket holds the last byte (what is still queued then is at most its
// send buffer). Errors: timed out with `timeout_text`, write zero when the
// stream stopped taking bytes, or the stream's own. Run it on a strand: the
// waits race timers.
boost::asio::awaitable<NetStatus> write_all_paced(boost::asio::ip::tcp::socket& socket, std::span<const char> head,
                                                  std::span<const char> body, ReplyPace& pace,
                                                  std::string_view timeout_text, const ReplyTaken& taken);

}  // namespace qeln::p2p
