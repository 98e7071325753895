#pragma once
// What the machine itself knows of its network: the local IPv4 address the
// system would use toward the internet, the interface that carries it, and
// whether the node's P2P port is listened on beyond loopback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qeln::desktop {

struct LocalAddress {
  std::string ip;              // dotted decimal
  std::string interface_name;  // empty when no interface holds the address
  // The interface is a tunnel (a VPN's tun or WireGuard device, or a
  // point-to-point link), not the machine's own network.
  bool tunnel = false;
};

// Connects a UDP socket to route_probe:80 (no datagram is sent) and reads the
// address the system chose. None when the socket, the connect or the address
// query fails or the address is not IPv4.
std::optional<LocalAddress> find_local_ipv4(std::string_view route_probe);

// True when a socket in this network namespace listens on TCP port `port` on
// an address outside 127.0.0.0/8 and ::1 (0.0.0.0 and :: included).
bool listens_beyond_loopback(std::uint16_t port);

// The listening sockets of /proc/net/tcp or /proc/net/tcp6 text that match
// that rule (exposed for tests).
bool table_listens_beyond_loopback(std::string_view proc_net_tcp, std::uint16_t port, bool ipv6);

}  // namespace qeln::desktop
