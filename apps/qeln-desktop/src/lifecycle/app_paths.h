#pragma once
// The folders the platform gives the program.

#include <string>

#include "app/app_handle.h"

namespace qeln::desktop {

// local_data_dir: $XDG_DATA_HOME/<identifier> when that variable holds an
// absolute path, else $HOME/.local/share/<identifier>; resource_dir:
// <folder of the executable>/resources; executable: /proc/self/exe;
// config_home: $XDG_CONFIG_HOME, else $HOME/.config.
AppPaths platform_app_paths(const std::string& identifier);

}  // namespace qeln::desktop
