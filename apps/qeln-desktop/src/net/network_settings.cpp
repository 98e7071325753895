/*
 * Turns the optional settings file into a NetworkSettings that starts from the defaults, and finds
 * programs in the folder lists those settings give. Reading goes through read_settings_file, which
 * calls back with the parsed table and turns a thrown SettingsProblem into the problem text.
 */
#include "net/network_settings.h"

#include <cstdlib>

#include "net/settings_file.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

// Null when the section is missing, is not a table or lacks the key; the caller then keeps its
// default.
const toml::node* member(const toml::table& root, std::string_view table, std::string_view key) {
  const toml::table* section = root[table].as_table();
  return section == nullptr ? nullptr : section->get(key);
}

// Fills a local copy, so a bad value that throws halfway discards the values read before it and
// the caller's defaults stay whole.
NetworkSettings read_settings(const toml::table& root) {
  NetworkSettings s;
  if (auto* n = member(root, "seed", "route_probe")) s.route_probe = settings_text(*n, "route_probe");
  if (auto* n = member(root, "seed", "echo_urls")) s.echo_urls = settings_text_list(*n, "echo_urls");
  if (auto* n = member(root, "seed", "upnp_search_seconds")) {
    s.upnp_search_timeout = settings_seconds(*n, "upnp_search_seconds", 1, 60);
  }
  if (auto* n = member(root, "seed", "run_seconds")) s.run_timeout = settings_seconds(*n, "run_seconds", 1, 3600);
  if (auto* n = member(root, "seed", "program_dirs")) s.program_dirs = settings_folder_list(*n, "program_dirs");
  if (auto* n = member(root, "seed", "ufw_conf")) s.ufw_conf = settings_text(*n, "ufw_conf");
  if (auto* n = member(root, "dynamic_dns", "endpoint")) s.duckdns_endpoint = settings_text(*n, "endpoint");
  return s;
}

}  // namespace

std::filesystem::path network_settings_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "config" / "desktop-network.toml";
}

LoadedNetworkSettings load_network_settings(const AppPaths& paths) {
  LoadedNetworkSettings out;
  out.problem = read_settings_file(paths, [&](const toml::table& root) { out.settings = read_settings(root); });
  return out;
}

std::vector<std::filesystem::path> system_program_dirs(const NetworkSettings& settings) {
  // A list in the file replaces the fixed folders entirely, even when it is empty; nothing is then
  // found.
  if (settings.program_dirs) return *settings.program_dirs;
  return {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

std::vector<std::filesystem::path> user_program_dirs(const std::optional<std::vector<std::filesystem::path>>& setting) {
  if (setting) return *setting;
  std::vector<std::filesystem::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // For the last entry colon is npos and substr takes all that is left. A PATH of
      // "/opt/x:bin:/usr/bin" yields /opt/x and /usr/bin, followed by the four fixed folders; a
      // repeated folder only costs a second look.
      const std::string_view dir = rest.substr(0, colon);
      // Only absolute folders: a relative PATH entry would depend on the
      // current directory.
      if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Firewall tools live in sbin folders, which a user's PATH often lacks.
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin"}) dirs.emplace_back(dir);
  return dirs;
}

std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& dirs,
                                                  std::string_view name) {
  for (const auto& dir : dirs) {
    // Pass a bare file name: joining an absolute path would replace the folder.
    const std::filesystem::path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qeln::desktop
