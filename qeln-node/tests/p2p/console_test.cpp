#include "p2p/console.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qeln::p2p {
namespace {

using Line = PeerLineLimiter::Line;
using std::chrono::milliseconds;

struct Limited {
  PeerLineLimiter limiter;
  PeerLineLimiter::Clock::time_point t0 = PeerLineLimiter::Clock::now();
  // Everything printed for `count` lines about `peer`, `at` from the start.
  std::vector<Line> lines(const std::string& peer, const std::string& kind, int count, milliseconds at,
                          ConsoleStream stream = ConsoleStream::out) {
    std::vector<Line> out;
    for (int i = 0; i < count; ++i) {
      for (Line& line : limiter.admit(stream, peer, kind, fmt::format("{} {} #{}", peer, kind, i), t0 + at)) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }
};

std::vector<Line> out_lines(std::vector<std::string> texts, ConsoleStream stream = ConsoleStream::out) {
  std::vector<Line> out;
  for (std::string& text : texts) out.push_back(Line{stream, std::move(text)});
  return out;
}

TEST(PeerLineLimiterTest, APeerGetsAFewLinesAWindowAndItsCountOnceTheWindowHasPassed) {
  Limited l{PeerLineLimiter({milliseconds(1000), 2, 100, 10})};
  EXPECT_EQ(l.lines("10.0.0.1", "junk", 5, milliseconds(0)), out_lines({"10.0.0.1 junk #0", "10.0.0.1 junk #1"}));
  // Within the window: nothing more, the count grows.
  EXPECT_EQ(l.lines("10.0.0.1", "junk", 3, milliseconds(900)), out_lines({}));
  // Another kind of line, and another peer, have shares of their own.
  EXPECT_EQ(l.lines("10.0.0.1", "hello", 1, milliseconds(900)), out_lines({"10.0.0.1 hello #0"}));
  EXPECT_EQ(l.lines("10.0.0.2", "junk", 1, milliseconds(900), ConsoleStream::err),
            out_lines({"10.0.0.2 junk #0"}, ConsoleStream::err));
  // A new window: the count first, then the line.
  EXPECT_EQ(l.lines("10.0.0.1", "junk", 1, milliseconds(1000)),
            out_lines({"lines left out | peer=10.0.0.1 count=6 kind=junk", "10.0.0.1 junk #0"}));
  // A peer that has gone quiet has its count printed by the next line of
  // anyone's once a window has passed, on its own stream.
  EXPECT_EQ(l.lines("10.0.0.2", "junk", 3, milliseconds(1100), ConsoleStream::err),
            out_lines({"10.0.0.2 junk #0"}, ConsoleStream::err));
  EXPECT_EQ(l.lines("10.0.0.3", "junk", 1, milliseconds(2200)),
            (std::vector<Line>{{ConsoleStream::err, "lines left out | peer=10.0.0.2 count=2 kind=junk"},
                               {ConsoleStream::out, "10.0.0.3 junk #0"}}));
}

TEST(PeerLineLimiterTest, AllPeersTogetherAreBoundedAndTheTableStaysSmall) {
  Limited l{PeerLineLimiter({milliseconds(1000), 2, 5, 5})};
  std::vector<Line> printed;
  // Many keys (a flood from many addresses): five lines in the window, and
  // the first line of each key tracked past them (five keys tracked).
  for (int peer = 0; peer < 50; ++peer) {
    for (Line& line : l.lines(fmt::format("10.1.0.{}", peer), "junk", 4, milliseconds(10))) printed.push_back(line);
  }
  ASSERT_EQ(printed.size(), 7u);
  EXPECT_EQ(printed[5].text, "10.1.0.3 junk #0");
  EXPECT_EQ(printed[6].text, "10.1.0.4 junk #0");
  // The next window starts with the counts, within its share: the share of
  // all peers' own first, then those of the keys tracked. Every line of the
  // flood is printed or counted.
  std::vector<Line> next = l.lines("10.2.0.1", "junk", 1, milliseconds(1010));
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next.front().text, "lines left out | peer=(any) count=189 kind=(any)");
  EXPECT_EQ(next.back().text, "10.2.0.1 junk #0");
  std::uint64_t counted = 0;
  for (const Line& line : next) {
    unsigned long n = 0;
    if (std::sscanf(line.text.c_str(), "lines left out | peer=%*s count=%lu", &n) == 1) counted += n;
  }
  EXPECT_EQ(counted + printed.size(), 50u * 4u);
}

TEST(PeerLineLimiterTest, ReasonKindIsTheTextBeforeItsSecondColon) {
  EXPECT_EQ(reason_kind("framed read failed: p2p frame read timeout"), "framed read failed: p2p frame read timeout");
  EXPECT_EQ(reason_kind("framed read failed: network magic mismatch: expected=1 got=2"),
            "framed read failed: network magic mismatch");
  EXPECT_EQ(reason_kind("tx has no input"), "tx has no input");
  EXPECT_EQ(reason_kind(std::string(100, 'x')).size(), 64u);
}

}  // namespace
}  // namespace qeln::p2p
