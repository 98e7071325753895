/*
 * Works out the program's folders from the environment and the link to its own executable. Nothing
 * here fails: a part that cannot be found is left as AppPaths starts it.
 */
#include "lifecycle/app_paths.h"

#include <cstdlib>
#include <system_error>

#include "onboarding/autostart.h"

namespace qeln::desktop {

AppPaths platform_app_paths(const std::string& identifier) {
  AppPaths paths;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    paths.local_data_dir = std::filesystem::path(xdg) / identifier;
  } else if (home && *home && std::filesystem::path(home).is_absolute()) {
    paths.local_data_dir = std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  paths.config_home = config_home_from_environment();
  std::error_code ec;
  // Given an error code, a failed read throws nothing; executable and resource_dir then both stay
  // unassigned.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) {
    paths.executable = exe;
    paths.resource_dir = exe.parent_path() / "resources";
  }
  return paths;
}

}  // namespace qeln::desktop
