/*
 * Finds the machine's outgoing IPv4 address by letting the kernel choose a route, then matches
 * that address against the interface list to name its carrier and tell whether it is a tunnel. The
 * address alone decides success: when the interface lookup fails, the caller still gets it, with
 * an empty name and tunnel false.
 */
#include "seed/local_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "ledger/descriptor.h"

namespace qeln::desktop {
namespace {

constexpr int kArphrdNone = 65534;  // tun and WireGuard devices

void describe_interface(LocalAddress& local, const in_addr& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // Both addresses are in network byte order, so they compare without conversion.
    if (in->sin_addr.s_addr != address.s_addr) continue;
    local.interface_name = it->ifa_name;
    local.tunnel = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    // The link type, asked of this network namespace (sysfs may show
    // another's).
    if (const Descriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); sock) {
      ifreq request{};
      // The zeroed request and the copy of at most IFNAMSIZ - 1 bytes keep the name terminated.
      std::strncpy(request.ifr_name, it->ifa_name, IFNAMSIZ - 1);
      if (::ioctl(sock.get(), SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == kArphrdNone) {
        local.tunnel = true;
      }
    }
    break;
  }
  ::freeifaddrs(list);
}

}  // namespace

std::optional<LocalAddress> find_local_ipv4(std::string_view route_probe) {
  const std::string probe(route_probe);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // Takes a numeric address only; a host name gives nullopt, with no DNS lookup.
  if (::inet_pton(AF_INET, probe.c_str(), &target.sin_addr) != 1) return std::nullopt;
  const Descriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: connect makes the kernel pick the source address for the route, and
  // getsockname can read it only after that.
  const bool ok = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                  ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                  local.sin_family == AF_INET;
  if (!ok) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  LocalAddress out{text, {}, false};
  describe_interface(out, local.sin_addr);
  return out;
}

}  // namespace qeln::desktop
