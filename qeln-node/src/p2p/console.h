#pragma once
// Console lines of the peer-to-peer tasks. Many tasks print at once: each
// line is written with one call, so lines never interleave, and standard
// output is flushed before anything goes to standard error so the two
// streams keep their order on a shared terminal.
//
// Lines about what one peer did (a penalty, a connection refused or closed,
// a hello) come as often as the peer connects, so they are rate-limited
// (PeerLineLimiter): a flood of junk from one address cannot write the disk
// full through the node's output, and the lines left out are counted and
// named once in a while.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qeln::p2p {

// The line and a line feed on standard output, flushed.
void print_out_line(std::string_view line);

// The line and a line feed on standard error, flushed.
void print_err_line(std::string_view line);

enum class ConsoleStream { out, err };

// Which lines about peers are printed. Per peer key and kind of line, at
// most `per_peer` lines in each `window` (from its first line); all peers
// together at most `all_peers` lines in each window, bar the first line of
// each key tracked (at most `peers` more), so a flood from some addresses
// does not hide every other address's lines. A line beyond either share
// is left out and counted; once its window has passed, the count is
// printed on the line's stream as "lines left out | peer={} count={}
// kind={}" (its peer's and kind's, or, for the share of all peers, "lines
// left out | peer=(any) count={} kind=(any)"), itself within the share of
// all peers (beyond it, its count joins that share's). The kind keeps apart
// what one peer key does not: on the shared loopback address, where every
// Tor peer arrives, a client flooding one kind of junk leaves other
// clients' other lines their own share, and every window starts afresh.
// At most `peers` keys are tracked (lines of others count only against the
// share of all peers), and keys whose window has passed are dropped, their
// counts printed, whenever a window has passed since the last look.
//
// Any thread may call admit: one mutex.
class PeerLineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds window{10'000};
    std::size_t per_peer = 8;
    std::size_t all_peers = 200;
    std::size_t peers = 256;
  };
  struct Line {
    ConsoleStream stream;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
  };

  explicit PeerLineLimiter(Limits limits);

  // What to print for `line` about `peer`: the counts that have come due,
  // then the line itself unless it is left out.
  std::vector<Line> admit(ConsoleStream stream, std::string_view peer, std::string_view kind, std::string line,
                          Clock::time_point now = Clock::now());

 private:
  struct Share {
    Clock::time_point start;
    std::size_t printed = 0;
    std::uint64_t left_out = 0;
    ConsoleStream stream = ConsoleStream::out;
    std::string peer;
    std::string kind;
  };
  struct AllPeers {
    Clock::time_point start;
    std::size_t printed = 0;
    std::uint64_t left_out[2] = {0, 0};  // per stream
  };

  // A line (a count or the line asked about) within the share of all
  // peers, or counted in it (`weight` lines).
  void print_or_count(std::vector<Line>& out, Line line, std::uint64_t weight);
  void close_share(std::vector<Line>& out, Share& share);
  void roll(std::vector<Line>& out, Clock::time_point now);

  const Limits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Share> shares_;
  AllPeers all_;
  Clock::time_point last_sweep_;
  bool started_ = false;
};

// The head of a reason text, the kind of a line about it: up to its second
// ':' (what failed and how; the rest names details a peer may vary), at most
// 64 bytes. A read that timed out and one that met junk are two kinds.
std::string_view reason_kind(std::string_view reason);

// Prints `line` on `stream` as the node's PeerLineLimiter (the default
// limits) admits it, with the counts that have come due.
void print_peer_line(ConsoleStream stream, std::string_view peer, std::string_view kind, std::string_view line);

}  // namespace qeln::p2p
