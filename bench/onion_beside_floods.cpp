// An onion peer's answers from a running node while one client on the same
// address floods it with idle connections.
//
//   onion_beside_floods <p2p port> <seconds> <idle connections a second>
//     For `seconds`, a peer on 127.0.0.1 asks Ping after Ping, each on a
//     connection of its own that sends its request 300 ms after it opens
//     (one circuit round trip, as a Tor hidden service forwards it), while
//     a client on 127.0.0.1 opens that many connections a second (0: none)
//     that send nothing and are held until the node closes them. Prints one
//     line: pings asked, answered, the answered ones' p50 and p99 in
//     milliseconds, and the idle connections opened.
//
// Nothing here uses the node's runtime: blocking sockets and threads only.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../qeln-node/tests/p2p/idle_flood.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

namespace {

using namespace qeln;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTripMs = 300;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: onion_beside_floods <p2p port> <seconds> <idle connections a second>\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  const int per_second = std::atoi(argv[3]);

  const auto ping = p2p::serialize_p2p_message(p2p::P2PMessage{p2p::PingMessage{p2p::network_magic(), 7}});
  const auto pong = p2p::serialize_p2p_message(p2p::P2PMessage{p2p::PongMessage{p2p::network_magic(), 7}});
  auto frame = p2p::encode_frame(ping, p2p::network_magic());
  if (!frame) return 1;

  // The flood holds a connection per idle client for the node's first-byte
  // deadline: 1,600 at 200 a second.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::optional<p2p::testing::IdleFlood> flood;
  if (per_second > 0) {
    flood.emplace(port, per_second, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // under way
  }
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int asked = 0;
  std::vector<double> latencies_ms;
  while (Clock::now() < until) {
    const auto began = Clock::now();
    const std::optional<std::string> reply = p2p::testing::reply_after_pause(port, *frame, kRoundTripMs);
    ++asked;
    if (reply == pong) latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  const int opened = flood ? flood->opened() : 0;
  flood.reset();
  std::ranges::sort(latencies_ms);
  const auto at = [&](double q) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  std::printf("%d %zu %.1f %.1f %d\n", asked, latencies_ms.size(), at(0.5), at(0.99), opened);
  return 0;
}
