#pragma once
// The IPv4 addresses this machine holds on its interfaces now.

#include <string_view>

namespace qeln::desktop {

enum class AddressHeld {
  no,            // no interface holds it
  on_down_link,  // an interface holds it, but is down or has no carrier
  yes,           // an interface that is up, with its link, holds it
};

// Whether an interface of this machine (in this network namespace) holds
// the dotted IPv4 address now, and whether that interface's link is up.
AddressHeld machine_holds_ipv4(std::string_view dotted);

}  // namespace qeln::desktop
