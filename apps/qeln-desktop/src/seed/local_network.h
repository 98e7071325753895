#pragma once
// What the machine itself knows of its network: the local IPv4 address the
// system would use toward the internet and the interface that carries it
// (the node's P2P listener: net/tcp_listeners.h).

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

}  // namespace qeln::desktop
