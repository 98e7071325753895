#pragma once
// Clients of the shared address for the tests and the benchmarks: a flood
// of connections that never send a byte, and a request sent as an onion
// peer sends it, one circuit round trip after its connection. Plain
// blocking sockets and a thread; nothing of the node's runtime.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../runtime/loopback_listener.h"

namespace qeln::p2p::testing {

// Connections from `source` that send nothing, each held until the node
// closes it: `per_second` new ones a second, or with per_second 0 a pool
// of `pool`, one opened again as soon as the node closes one.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, int per_second, int pool, const char* source = "127.0.0.1")
      : thread_([this, port, per_second, pool, source] { run(port, per_second, pool, source); }) {}
  ~IdleFlood() { stop(); }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int opened() const { return opened_; }
  int closed() const { return closed_; }

 private:
  void run(std::uint16_t port, int per_second, int pool, const char* source) {
    std::vector<int> fds;
    std::vector<pollfd> watched;
    const auto began = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      const long due = per_second > 0 ? ms.count() * per_second / 1000 - opened_ : pool - static_cast<long>(fds.size());
      for (long i = 0; i < due && !stop_; ++i) {
        const int fd = connect_loopback(port, source);
        if (fd < 0) break;
        fds.push_back(fd);
        ++opened_;
      }
      watched.clear();
      for (const int fd : fds) watched.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 0) > 0) {
        for (const pollfd& p : watched) {
          char byte;
          if (p.revents != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
            std::erase(fds, p.fd);
            ::close(p.fd);
            ++closed_;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const int fd : fds) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Connects from `source`, waits `pause_ms` (a circuit's round trip), sends
// `frame` and returns the reply frame's payload, or none when the node
// closed first or nothing came within `timeout_ms` of the send.
inline std::optional<std::string> reply_after_pause(std::uint16_t port, std::string_view frame, int pause_ms,
                                                    const char* source = "127.0.0.1", int timeout_ms = 5000) {
  const int fd = connect_loopback(port, source);
  if (fd < 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  std::string received;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (received.size() < 8) return std::nullopt;
  return received.substr(8);
}

}  // namespace qeln::p2p::testing
