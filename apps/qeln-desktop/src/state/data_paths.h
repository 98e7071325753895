#pragma once
// Where the desktop keeps its files: the data root (installed layout under
// the per-user data folder, else the source checkout's apps/qeln-desktop/data)
// and the source checkout itself (development layout).

#include <filesystem>
#include <optional>

#include "app/app_handle.h"
#include "ledger/error.h"

namespace qeln::desktop {

// The path's metadata can be read: a file or a folder (a link whose target
// is missing does not count).
bool path_exists(const std::filesystem::path& path);
// A regular file (a link is followed) this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// The nearest folder, from paths.workspace_start (else the current
// directory) upwards, that holds CMakeLists.txt and qeln-node/src/main.cpp.
std::optional<std::filesystem::path> find_workspace_root(const AppPaths& paths);

struct DataRootLocation {
  std::filesystem::path path;
  bool fallback = false;  // the source checkout's folder, not the per-user one
};

// <local data dir>/node-runtime, else <workspace>/apps/qeln-desktop/data;
// none when neither is known. Creates nothing.
std::optional<DataRootLocation> data_root_location(const AppPaths& paths);

// Creates the folder and its missing parents, each new one with mode 0700.
// Fails with the system's text.
Status ensure_private_folder(const std::filesystem::path& folder);

}  // namespace qeln::desktop
