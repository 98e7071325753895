#pragma once
// Start-up helpers of the shell that need no window: the folders the platform
// gives the program, and the compact duration form of the "startup profile"
// log line.

#include <chrono>
#include <string>

#include "app/app_handle.h"

namespace qeln::desktop {

// local_data_dir: $XDG_DATA_HOME/<identifier> when that variable holds an
// absolute path, else $HOME/.local/share/<identifier>; resource_dir:
// <folder of the executable>/resources; executable: /proc/self/exe;
// config_home: $XDG_CONFIG_HOME, else $HOME/.config.
AppPaths platform_app_paths(const std::string& identifier);

// The largest of s, ms, µs, ns in which the value is at least 1 (ns below
// that), trailing fractional zeros dropped: 1.5s, 12.345678ms, 250µs, 0ns.
std::string compact_duration(std::chrono::nanoseconds value);

}  // namespace qeln::desktop
