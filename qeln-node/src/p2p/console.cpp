/*
 * Writes console lines and limits how many about peers get through. A line about a peer is first
 * weighed by one process-wide limiter, which under its mutex works out what to print now: counts
 * that have come due, then the line unless it is left out. The printing itself happens after that
 * mutex is let go. Two budgets apply, one per peer and kind and one for all peers, and a count
 * that finds no room in the second is carried there until a later window.
 */
#include "p2p/console.h"

#include <fmt/core.h>

#include <cstdio>

namespace qeln::p2p {

void print_out_line(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

void print_err_line(std::string_view line) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

PeerLineLimiter::PeerLineLimiter(Limits limits) : limits_(limits) {}

void PeerLineLimiter::print_or_count(std::vector<Line>& out, Line line, std::uint64_t weight) {
  if (all_.printed < limits_.all_peers) {
    ++all_.printed;
    out.push_back(std::move(line));
    return;
  }
  // The weight is how many lines this one stands for: a summary of 40 lines that finds no room
  // adds 40, not 1.
  all_.left_out[line.stream == ConsoleStream::out ? 0 : 1] += weight;
}

void PeerLineLimiter::close_share(std::vector<Line>& out, Share& share) {
  if (share.left_out == 0) return;
  print_or_count(out,
                 Line{share.stream, fmt::format("lines left out | peer={} count={} kind={}", share.peer,
                                                share.left_out, share.kind)},
                 share.left_out);
  share.left_out = 0;
}

// A new window for the share of all peers, and every peer's share whose
// window has passed closed and dropped; at most once a window.
void PeerLineLimiter::roll(std::vector<Line>& out, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    all_.start = now;
    last_sweep_ = now;
    return;
  }
  if (now - all_.start >= limits_.window) {
    // Saved before the reset, because the summaries printed next already count in the new window.
    const std::uint64_t left[2] = {all_.left_out[0], all_.left_out[1]};
    all_ = AllPeers{now, 0, {0, 0}};
    for (int s = 0; s < 2; ++s) {
      if (left[s] == 0) continue;
      const ConsoleStream stream = s == 0 ? ConsoleStream::out : ConsoleStream::err;
      print_or_count(out, Line{stream, fmt::format("lines left out | peer=(any) count={} kind=(any)", left[s])},
                     left[s]);
    }
  }
  if (now - last_sweep_ < limits_.window) return;
  last_sweep_ = now;
  for (auto it = shares_.begin(); it != shares_.end();) {
    if (now - it->second.start < limits_.window) {
      ++it;
      continue;
    }
    close_share(out, it->second);
    it = shares_.erase(it);
  }
}

std::vector<PeerLineLimiter::Line> PeerLineLimiter::admit(ConsoleStream stream, std::string_view peer,
                                                          std::string_view kind, std::string line,
                                                          Clock::time_point now) {
  std::vector<Line> out;
  const std::lock_guard lock(mutex_);
  // Runs before the lookup, since it may erase shares and would leave the iterator dangling.
  roll(out, now);
  std::string key;
  key.reserve(peer.size() + kind.size() + 1);
  // The line feed keeps the parts apart: peer ab with kind c and peer a with kind bc get different
  // keys.
  key.append(peer).append(1, '\n').append(kind);
  auto it = shares_.find(key);
  // The sweep in roll comes at most once a window, so a share can run out in between. With a 10 s
  // window, a share begun at 5 s and a sweep at 10 s, a line at 16 s finds the share 11 s old and
  // restarts it here.
  if (it != shares_.end() && now - it->second.start >= limits_.window) {
    close_share(out, it->second);
    it->second.start = now;
    it->second.printed = 0;
  }
  if (it == shares_.end() && shares_.size() < limits_.peers) {
    it = shares_.emplace(std::move(key), Share{now, 0, 0, stream, std::string(peer), std::string(kind)}).first;
  }
  if (it != shares_.end()) {
    Share& share = it->second;
    if (share.printed >= limits_.per_peer) {
      ++share.left_out;
      return out;
    }
    // A peer's first line of a window is printed even past the share of
    // all peers, so that a flood from some addresses hides no other's
    // lines altogether; the table bounds how many such lines there are.
    if (share.printed == 0 || all_.printed < limits_.all_peers) {
      ++share.printed;
      ++all_.printed;
      out.push_back(Line{stream, std::move(line)});
      return out;
    }
  }
  // Reached by keys the full table does not track, and by tracked ones past their first line once
  // the share of all peers is used up. Both are counted in all_, not per peer.
  print_or_count(out, Line{stream, std::move(line)}, 1);
  return out;
}

// A reason of "read: timeout: 5 s" gives "read: timeout". With fewer than two colons end is npos
// and the cap decides. The result points into the caller's text, which must outlive it.
std::string_view reason_kind(std::string_view reason) {
  constexpr std::size_t kMostBytes = 64;
  std::size_t end = reason.find(':');
  if (end != std::string_view::npos) end = reason.find(':', end + 1);
  return reason.substr(0, std::min(end, kMostBytes));
}

void print_peer_line(ConsoleStream stream, std::string_view peer, std::string_view kind, std::string_view line) {
  static PeerLineLimiter limiter(PeerLineLimiter::Limits{});
  for (const PeerLineLimiter::Line& printed : limiter.admit(stream, peer, kind, std::string(line))) {
    if (printed.stream == ConsoleStream::out) {
      print_out_line(printed.text);
    } else {
      print_err_line(printed.text);
    }
  }
}

}  // namespace qeln::p2p
