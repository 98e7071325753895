// The HTTP API of a running node while peers ask it for header pages.
//
//   serving_beside_peers <rpc port> <p2p port> <seconds> <peers in flight>
//     For `seconds`, eight clients on keep-alive connections ask
//     /api/status every 5 ms each (as a dashboard and a few scripts would,
//     not as fast as they can: that would time the clients' own queue),
//     each request timed from its due time; meanwhile that
//     many peers (0: none) each ask GetHeaders for a full page of 2,048
//     headers from genesis, one connection per request, the next as soon
//     as the reply is read, from 127.0.0.2-127.0.0.5 in turn. Prints one
//     line: status requests, their p50 and p99 in milliseconds, and the
//     header pages served.
//
// Nothing here uses the node's runtime: blocking sockets and threads only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../qeln-node/tests/runtime/loopback_listener.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"
#include "socket_io.h"

namespace {

using namespace qeln;
using namespace qeln::bench;
using Clock = std::chrono::steady_clock;

constexpr int kStatusClients = 8;
constexpr auto kStatusPeriod = std::chrono::milliseconds(5);

// A connection to the node's `port` from `source`, without Nagle's delay.
int connect_to(std::uint16_t port, const char* source) {
  const int fd = connect_loopback(port, source);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One keep-alive response: its header up to the blank line, then the body
// of its Content-Length. False on a close or anything but a 200.
bool read_response(int fd, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (!buffer.starts_with("HTTP/1.1 200")) return false;
  const std::size_t at = buffer.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  const std::size_t total = end + 4 + std::strtoull(buffer.c_str() + at + 16, nullptr, 10);
  while (buffer.size() < total) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.erase(0, total);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: serving_beside_peers <rpc port> <p2p port> <seconds> <peers in flight>\n");
    return 2;
  }
  const auto rpc_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto p2p_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  const int peers = std::atoi(argv[4]);

  const std::string request = [] {
    auto frame = p2p::encode_frame(
        p2p::serialize_p2p_message(p2p::P2PMessage{p2p::GetHeadersMessage{p2p::network_magic(), 0, {}, 2048}}),
        p2p::network_magic());
    if (!frame) std::exit(1);
    return std::move(*frame);
  }();
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rpc_port) + "\r\n\r\n";

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> pages{0};
  std::mutex mutex;
  std::vector<double> latencies_ms;

  std::vector<std::thread> threads;
  for (int i = 0; i < peers; ++i) {
    threads.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(2 + i % 4);
      std::string payload;
      while (!stop) {
        const int fd = connect_to(p2p_port, source.c_str());
        const bool ok = fd >= 0 && send_all(fd, request) && receive_frame(fd, payload) &&
                        payload.starts_with("{\"Headers\"");
        if (fd >= 0) ::close(fd);
        if (ok) ++pages;
      }
    });
  }
  // The peers under way before the first status request is timed.
  if (peers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kStatusClients; ++i) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      const int fd = connect_to(rpc_port, "127.0.0.1");
      std::string buffer;
      // From the time each request was due: a slow reply delays the next,
      // and that wait counts too.
      for (auto due = Clock::now(); fd >= 0 && due < until; due += kStatusPeriod) {
        std::this_thread::sleep_until(due);
        if (!send_all(fd, get) || !read_response(fd, buffer)) {
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
      if (fd < 0) failed = true;
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : clients) t.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  if (failed || latencies_ms.empty()) {
    std::fprintf(stderr, "serving_beside_peers: a status request failed\n");
    return 1;
  }
  std::ranges::sort(latencies_ms);
  const auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  std::printf("%zu %.3f %.3f %ld\n", latencies_ms.size(), at(0.5), at(0.99), pages.load());
  return 0;
}
