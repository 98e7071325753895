#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for test
// servers; a port, free a moment ago, for a server started later; and a
// blocking client connection to a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace qeln {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// fd -1 and port 0 when the socket cannot be made, bound or set listening.
inline LoopbackListener listen_on_free_loopback_port(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(addr.sin_port)};
}

// True when nothing holds the port on any IPv4 or IPv6 address.
inline bool port_bindable(int port) {
  const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
  if (v4 < 0) return false;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = htons(static_cast<uint16_t>(port));
  const bool free4 = ::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
  ::close(v4);
  if (!free4) return false;
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (v6 < 0) return errno == EAFNOSUPPORT;  // no IPv6: nothing to collide with
  const int one = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  const bool free6 = ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  ::close(v6);
  return free6;
}

// A port for a server a test starts later (a node's configuration), free
// a moment ago on every address. Picked below the system's ephemeral
// range: a port from that range can be taken by any test's outgoing
// connection before the server binds it. The node's defaults (28332, 28333)
// stay clear; a port is handed out once per process. 0 when none is found.
inline int pick_free_port() {
  static std::mutex mutex;
  static std::vector<int> handed_out;
  static std::mt19937 random{std::random_device{}()};
  const std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(10000, 27999);
  for (int i = 0; i < 1000; ++i) {
    const int port = pick(random);
    if (std::find(handed_out.begin(), handed_out.end(), port) != handed_out.end() || !port_bindable(port)) continue;
    handed_out.push_back(port);
    return port;
  }
  return 0;
}

// A connection to 127.0.0.1:port from `source` (any 127.x address, bound
// before connecting), or -1 when it cannot be made.
inline int connect_loopback(int port, const char* source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qeln
