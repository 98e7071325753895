#pragma once
// Build constants shown in the diagnostics and the start-up log.

#include <string_view>

#include "runtime/revision.h"

namespace qeln::desktop {

inline constexpr std::string_view kDesktopVersion = "0.4.5";
inline constexpr std::string_view kBundledNodeVersion = "0.4.5";

// Seven lowercase hex digits of the commit this program was built from.
using qeln::source_revision;

}  // namespace qeln::desktop
