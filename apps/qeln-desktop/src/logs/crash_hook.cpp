/*
 * Chooses the crash log's folder from environment variables alone and hands it to the panic hook,
 * so it can run before any runtime state exists.
 */
#include "logs/crash_hook.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "runtime/panic_hook.h"

namespace qeln::desktop {
namespace {

// Unset, empty and relative values all count as missing, so a relative XDG_DATA_HOME falls through
// to HOME.
std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path crash_log_folder_from_environment() {
  std::optional<std::filesystem::path> base = env_folder("XDG_DATA_HOME");
  if (!base) {
    if (auto home = env_folder("HOME")) base = *home / ".local" / "share";
  }
  if (base) return *base / "org.qeln.desktop" / "node-runtime";
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

void install_desktop_crash_hook(std::filesystem::path folder) { install_crash_log_hook(std::move(folder), "desktop"); }

}  // namespace qeln::desktop
