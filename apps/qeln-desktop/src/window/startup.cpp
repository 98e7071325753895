/*
 * Derives the program's folders from the environment and its own executable link, leaving what
 * cannot be found at its default, and formats durations with integer arithmetic so no digit is
 * rounded.
 */
#include "window/startup.h"

#include <fmt/format.h>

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
  // The error_code overload keeps an unreadable link from throwing; both paths below then stay
  // unset.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) {
    paths.executable = exe;
    paths.resource_dir = exe.parent_path() / "resources";
  }
  return paths;
}

std::string compact_duration(std::chrono::nanoseconds value) {
  // Negative durations count as zero and come out as "0ns".
  const auto ns = value.count() < 0 ? 0 : static_cast<unsigned long long>(value.count());
  struct Unit {
    unsigned long long size;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000ULL, "s"}, {1'000'000ULL, "ms"}, {1'000ULL, "µs"}};
  for (const auto& u : units) {
    if (ns < u.size) continue;
    const auto whole = ns / u.size, rest = ns % u.size;
    // Past this return the rest is nonzero, so trimming zeros below cannot empty the string. For
    // 1'050'000 ns, whole is 1 and rest 50'000, padded to "050000" and trimmed to "05": "1.05ms".
    if (rest == 0) return fmt::format("{}{}", whole, u.name);
    // The fraction has as many digits as the unit has below it.
    std::string frac = fmt::format("{:0{}}", rest, fmt::format("{}", u.size).size() - 1);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}{}", whole, frac, u.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace qeln::desktop
