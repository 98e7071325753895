/*
 * Finds the desktop's data folder and creates private folders, asking the file system afresh on
 * each call. A configured local directory wins; otherwise the search climbs from a start directory
 * to the workspace root.
 */
#include "state/data_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace qeln::desktop {
// Follows links, so a dangling link counts as missing, as does a path that may not be examined.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Directories can pass the X_OK test too, hence the regular-file check.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_workspace_root(const AppPaths& paths) {
  std::filesystem::path dir;
  if (paths.workspace_start) {
    dir = *paths.workspace_start;
  } else {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
  }
  for (;;) {
    if (path_exists(dir / "CMakeLists.txt") && path_exists(dir / "qeln-node" / "src" / "main.cpp")) return dir;
    // The parent of "/" is "/" again, so without this stop the climb would not end.
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<DataRootLocation> data_root_location(const AppPaths& paths) {
  if (paths.local_data_dir) return DataRootLocation{*paths.local_data_dir / "node-runtime", false};
  if (auto workspace = find_workspace_root(paths)) {
    return DataRootLocation{*workspace / "apps" / "qeln-desktop" / "data", true};
  }
  return std::nullopt;
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  // Collects missing folders from the deepest up: for /a/b/c with only /a present, c then b,
  // created in reverse. Existing folders keep their mode.
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (!p.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder meanwhile; the final stat checks that the result is
    // a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  return {};
}

}  // namespace qeln::desktop
