#pragma once
// The IPv4 addresses this machine holds on its interfaces now.

#include <string_view>

namespace qeln::desktop {

// True when an interface of this machine (in this network namespace) holds
// the dotted IPv4 address now.
bool machine_holds_ipv4(std::string_view dotted);

}  // namespace qeln::desktop
