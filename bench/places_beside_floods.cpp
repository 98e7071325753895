// Honest peers of a running node beside clients that hold its places. The
// node serves a large block at height 1 (bench/bench_places.sh puts it
// there).
//
//   places_beside_floods <p2p port> pings <seconds> <flood>
//     For `seconds`, a peer on 127.0.0.6 asks Ping after Ping, each sent
//     300 ms after its connection opens (a peer behind a proxy or a Tor
//     exit), beside `flood`: none; service (64 connections from 127.0.0.1
//     asking the block and reading it at once: the shared address's whole
//     share with requests in service); or readers (32 connections from
//     127.0.0.1 each taking the block at 12 kB/s, renewed as each ends).
//     Prints: pings asked, answered, the answered ones' p50 and p99 in ms,
//     and the flood's replies begun.
//
//   places_beside_floods <p2p port> block <bytes a second> <traffic>
//     A peer on 127.0.0.1 takes the block at that rate through a small
//     receive window, beside `traffic`: none, or honest (48 connections
//     from 127.0.3.1-12 asking the block and reading it at once, and
//     pings). A refusal before any byte is asked again. Prints: bytes
//     received, 1 when that is the whole frame, seconds taken, refusals.
//
// Nothing here uses the node's runtime: blocking sockets and threads only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../qeln-node/tests/p2p/idle_flood.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

namespace {

using namespace qeln;
using Clock = std::chrono::steady_clock;

std::string frame_of(const p2p::P2PMessage& message) {
  auto frame = p2p::encode_frame(p2p::serialize_p2p_message(message), p2p::network_magic());
  if (!frame) std::exit(1);
  return std::move(*frame);
}

// A connection from `source` with a receive buffer of `receive_buffer`
// bytes (0: the system's), or -1.
int connect_from(std::uint16_t port, const char* source, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads the reply until the node closes, at `rate`
// bytes a second (0: at once), while `go` holds; counts in `begun` a reply
// whose first bytes came. Returns the bytes read.
std::size_t ask_and_read(std::uint16_t port, const char* source, const std::string& request, double rate,
                         const std::atomic<bool>& go, std::atomic<long>* begun = nullptr) {
  const int fd = connect_from(port, source, rate > 0 ? 16384 : 0);
  if (fd < 0) return 0;
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto began = Clock::now();
    std::vector<char> buffer(rate > 0 ? 4096 : 1 << 20);
    while (go) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (got == 0 && begun != nullptr) ++*begun;
      got += static_cast<std::size_t>(n);
      if (rate > 0) {
        const auto due = began + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(got) / rate));
        while (go && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ::close(fd);
  return got;
}

// `count` clients from `sources` in turn, each asking `request` again as
// soon as its reply ends.
class Clients {
 public:
  Clients(std::uint16_t port, std::vector<std::string> sources, int count, std::string request, double rate)
      : sources_(std::move(sources)), request_(std::move(request)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, rate, i] {
        const std::string& source = sources_[static_cast<std::size_t>(i) % sources_.size()];
        while (go_) {
          if (ask_and_read(port, source.c_str(), request_, rate, go_, &replies_) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
    }
  }
  ~Clients() { stop(); }
  void stop() {
    go_ = false;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Replies whose first bytes came.
  long replies() const { return replies_; }

 private:
  std::vector<std::string> sources_;
  std::string request_;
  std::atomic<bool> go_{true};
  std::atomic<long> replies_{0};
  std::vector<std::thread> threads_;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

int pings(std::uint16_t port, double seconds, std::string_view flood, const std::string& get_block) {
  std::optional<Clients> clients;
  if (flood == "service") clients.emplace(port, std::vector<std::string>{"127.0.0.1"}, 64, get_block, 0);
  if (flood == "readers") clients.emplace(port, std::vector<std::string>{"127.0.0.1"}, 32, get_block, 12'000);
  if (clients) std::this_thread::sleep_for(std::chrono::seconds(3));  // every place taken
  const std::string ping = frame_of(p2p::P2PMessage{p2p::PingMessage{p2p::network_magic(), 7}});
  const std::string pong = p2p::serialize_p2p_message(p2p::P2PMessage{p2p::PongMessage{p2p::network_magic(), 7}});
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int asked = 0;
  std::vector<double> latencies_ms;
  while (Clock::now() < until) {
    const auto began = Clock::now();
    const std::optional<std::string> reply = p2p::testing::reply_after_pause(port, ping, 300, "127.0.0.6");
    ++asked;
    if (reply == pong) latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  const long replies = clients ? clients->replies() : 0;
  clients.reset();
  std::printf("%d %zu %.1f %.1f %ld\n", asked, latencies_ms.size(), quantile(latencies_ms, 0.5),
              quantile(latencies_ms, 0.99), replies);
  return 0;
}

int block(std::uint16_t port, double rate, std::string_view traffic, const std::string& get_block) {
  std::optional<Clients> others;
  std::optional<Clients> pingers;
  if (traffic == "honest") {
    std::vector<std::string> sources;
    for (int i = 1; i <= 12; ++i) sources.push_back("127.0.3." + std::to_string(i));
    others.emplace(port, sources, 48, get_block, 0);
    pingers.emplace(port, std::vector<std::string>{"127.0.4.1", "127.0.4.2"}, 4,
                    frame_of(p2p::P2PMessage{p2p::PingMessage{p2p::network_magic(), 7}}), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The whole frame's size: one read at full speed first.
  const std::atomic<bool> go{true};
  const std::size_t whole = ask_and_read(port, "127.0.0.2", get_block, 0, go);
  int refused = 0;
  std::size_t got = 0;
  double took = 0;
  for (; refused < 1000; ++refused) {
    const auto began = Clock::now();
    got = ask_and_read(port, "127.0.0.1", get_block, rate, go);
    took = std::chrono::duration<double>(Clock::now() - began).count();
    if (got > 0 || took > 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  others.reset();
  pingers.reset();
  std::printf("%zu %d %.1f %d\n", got, got == whole && whole > 8 ? 1 : 0, took, refused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: places_beside_floods <p2p port> pings <seconds> <none|service|readers>\n"
                 "       places_beside_floods <p2p port> block <bytes a second> <none|honest>\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string_view mode = argv[2];
  const std::string get_block = frame_of(p2p::P2PMessage{p2p::GetBlockMessage{p2p::network_magic(), 1, std::nullopt}});
  if (mode == "pings") return pings(port, std::atof(argv[3]), argv[4], get_block);
  if (mode == "block") return block(port, std::atof(argv[3]), argv[4], get_block);
  std::fprintf(stderr, "places_beside_floods: unknown mode %s\n", argv[2]);
  return 2;
}
