#include "seed/local_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ledger/text.h"

namespace qeln::desktop {
namespace {

constexpr int kArphrdNone = 65534;  // tun and WireGuard devices

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void describe_interface(LocalAddress& local, const in_addr& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (in->sin_addr.s_addr != address.s_addr) continue;
    local.interface_name = it->ifa_name;
    local.tunnel = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    // The link type, asked of this network namespace (sysfs may show
    // another's).
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      ifreq request{};
      std::strncpy(request.ifr_name, it->ifa_name, IFNAMSIZ - 1);
      if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == kArphrdNone) local.tunnel = true;
      ::close(fd);
    }
    break;
  }
  ::freeifaddrs(list);
}

std::optional<std::uint32_t> hex_u32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The kernel prints each 32-bit word of the address as a number in host
// byte order; copying the numbers back gives the address bytes.
bool is_loopback_entry(std::string_view hex_address, bool ipv6) {
  if (!ipv6) {
    auto word = hex_u32(hex_address);
    if (!word) return true;
    in_addr addr{};
    addr.s_addr = *word;
    return (ntohl(addr.s_addr) >> 24) == 127;
  }
  if (hex_address.size() != 32) return true;
  in6_addr addr{};
  for (int i = 0; i < 4; ++i) {
    auto word = hex_u32(hex_address.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return true;
    std::memcpy(reinterpret_cast<unsigned char*>(&addr) + i * 4, &*word, 4);
  }
  if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&addr)) return reinterpret_cast<const unsigned char*>(&addr)[12] == 127;
  return false;
}

}  // namespace

std::optional<LocalAddress> find_local_ipv4(std::string_view route_probe) {
  const std::string probe(route_probe);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, probe.c_str(), &target.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET;
  ::close(fd);
  if (!ok) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  LocalAddress out{text, {}, false};
  describe_interface(out, local.sin_addr);
  return out;
}

bool table_listens_beyond_loopback(std::string_view table, std::uint16_t port, bool ipv6) {
  std::size_t begin = 0;
  bool header = true;
  while (begin < table.size()) {
    std::size_t end = table.find('\n', begin);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(begin, end - begin);
    begin = end + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto fields = split_unicode_whitespace(line);
    // sl local_address rem_address st ...
    if (fields.size() < 4 || fields[3] != "0A") continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto entry_port = hex_u32(fields[1].substr(colon + 1));
    if (!entry_port || *entry_port != port) continue;
    if (!is_loopback_entry(fields[1].substr(0, colon), ipv6)) return true;
  }
  return false;
}

bool listens_beyond_loopback(std::uint16_t port) {
  return table_listens_beyond_loopback(read_small_file("/proc/net/tcp"), port, false) ||
         table_listens_beyond_loopback(read_small_file("/proc/net/tcp6"), port, true);
}

}  // namespace qeln::desktop
