/*
 * Looks an IPv4 address up in the system's interface list; text that does not parse and a list
 * that cannot be read both give no.
 */
#include "net/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

namespace qeln::desktop {

AddressHeld machine_holds_ipv4(std::string_view dotted) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &wanted) != 1) return AddressHeld::no;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return AddressHeld::no;
  AddressHeld held = AddressHeld::no;
  // Only yes ends the search: after on_down_link a later interface may hold the same address with
  // its link up.
  for (const ifaddrs* it = list; it != nullptr && held != AddressHeld::yes; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    // Both sides are in network byte order, so they compare without conversion.
    if (reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr != wanted.s_addr) continue;
    // IFF_RUNNING: the link has its carrier (a cable, an associated radio).
    const bool up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    held = up ? AddressHeld::yes : AddressHeld::on_down_link;
  }
  ::freeifaddrs(list);
  return held;
}

}  // namespace qeln::desktop
