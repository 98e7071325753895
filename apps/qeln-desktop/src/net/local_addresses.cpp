#include "net/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>

namespace qeln::desktop {

bool machine_holds_ipv4(std::string_view dotted) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &wanted) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool held = false;
  for (const ifaddrs* it = list; it != nullptr && !held; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    held = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  ::freeifaddrs(list);
  return held;
}

}  // namespace qeln::desktop
