#pragma once
// The TCP listeners of this network namespace (the kernel's socket
// diagnostics), whose process holds them, and whether the node's own P2P
// listener is one that peers on the IPv4 internet can reach (bound to an
// IPv4 address outside 127.0.0.0/8, or to :: or a mapped IPv4 address with
// IPv4 accepted too) or one that Tor's hidden service reaches on 127.0.0.1.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Takes connections to 127.0.0.1 (where Tor's hidden service forwards):
// bound to 127.0.0.1 or 0.0.0.0, or to :: (or ::ffff:127.0.0.1) with IPv4
// accepted too.
bool takes_ipv4_loopback(const TcpListener& listener);

// Where the node's listener must take connections from.
enum class ListenerReach { beyond_loopback, loopback };

// True when process `pid` itself listens on `port` now, with the reach
// asked for. Another program's socket on the port does not count.
bool process_listens(pid_t pid, std::uint16_t port, ListenerReach reach);

// The process that listens at host:port for connections to that address
// (the RPC address of a node the desktop attached to); none when no process
// this user may look at does.
std::optional<pid_t> process_listening_at(std::string_view host_port);

// The socket inodes among a process's open descriptors (empty when they
// cannot be read).
std::vector<std::uint64_t> socket_inodes_of(pid_t pid);

}  // namespace qeln::desktop
