#pragma once
// The TCP listeners of this network namespace (the kernel's socket
// diagnostics), and whether the node's own P2P listener is one that peers
// on the IPv4 internet can reach: bound to an IPv4 address outside
// 127.0.0.0/8, or to :: (or a mapped IPv4 address) with IPv4 accepted too.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/error.h"

namespace qeln::desktop {

struct TcpListener {
  int family = 0;                     // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four
  std::uint16_t port = 0;
  bool v6_only = false;  // IPv6 only: IPv4 peers cannot reach it
  std::uint64_t inode = 0;
};

// Every listening TCP socket on `port`, both families.
Result<std::vector<TcpListener>> tcp_listeners(std::uint16_t port);

// Reachable from IPv4 peers beyond this machine (see above).
bool takes_ipv4_from_outside(const TcpListener& listener);

// Whose listener it must be: the desktop's own node child (its sockets),
// else a node it attached to, at the listen address its configuration
// names ("0.0.0.0:28333", "[::]:28333", "192.0.2.2:28333").
struct NodeListener {
  std::optional<pid_t> child_pid;
  std::string listen_addr;
  std::uint16_t port = 0;
};

// True when that node listens on its port now, on an address IPv4 peers
// from outside reach. Another program's socket on the port does not count.
bool node_listens_beyond_loopback(const NodeListener& node);

// The socket inodes among a process's open descriptors (empty when they
// cannot be read).
std::vector<std::uint64_t> socket_inodes_of(pid_t pid);

}  // namespace qeln::desktop
