#include "net/network_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "ledger/files.h"

namespace qeln::desktop {
namespace {

struct FileProblem {
  std::string text;
};

const toml::node* member(const toml::table& root, std::string_view table, std::string_view key) {
  const toml::table* section = root[table].as_table();
  return section == nullptr ? nullptr : section->get(key);
}

std::string text_value(const toml::node& node, std::string_view key) {
  auto value = node.value<std::string>();
  if (!value) throw FileProblem{fmt::format("`{}` must be a string", key)};
  return *value;
}

std::vector<std::string> text_list(const toml::node& node, std::string_view key) {
  const toml::array* list = node.as_array();
  if (list == nullptr) throw FileProblem{fmt::format("`{}` must be an array of strings", key)};
  std::vector<std::string> out;
  for (const toml::node& item : *list) out.push_back(text_value(item, key));
  return out;
}

NetworkSettings read_settings(const toml::table& root) {
  NetworkSettings s;
  if (auto* n = member(root, "seed", "route_probe")) s.route_probe = text_value(*n, "route_probe");
  if (auto* n = member(root, "seed", "echo_urls")) s.echo_urls = text_list(*n, "echo_urls");
  if (auto* n = member(root, "seed", "upnp_search_seconds")) {
    auto seconds = n->value<std::int64_t>();
    if (!seconds || *seconds < 1 || *seconds > 60) throw FileProblem{"`upnp_search_seconds` must be 1 to 60"};
    s.upnp_search_timeout = std::chrono::seconds(*seconds);
  }
  if (auto* n = member(root, "seed", "program_dirs")) {
    std::vector<std::filesystem::path> dirs;
    for (auto& dir : text_list(*n, "program_dirs")) dirs.emplace_back(dir);
    s.program_dirs = std::move(dirs);
  }
  if (auto* n = member(root, "seed", "ufw_conf")) s.ufw_conf = text_value(*n, "ufw_conf");
  if (auto* n = member(root, "dynamic_dns", "endpoint")) s.duckdns_endpoint = text_value(*n, "endpoint");
  return s;
}

}  // namespace

std::filesystem::path network_settings_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "config" / "desktop-network.toml";
}

LoadedNetworkSettings load_network_settings(const AppPaths& paths) {
  LoadedNetworkSettings out;
  if (!paths.resource_dir) return out;
  const std::filesystem::path path = network_settings_path(*paths.resource_dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  auto text = read_file_utf8(path);
  if (!text) {
    out.problem = fmt::format("{}: {}", path.string(), text.error().message);
    return out;
  }
  try {
    out.settings = read_settings(toml::parse(*text));
  } catch (const toml::parse_error& err) {
    out.problem = fmt::format("{}: {}", path.string(), err.description());
  } catch (const FileProblem& problem) {
    out.problem = fmt::format("{}: {}", path.string(), problem.text);
  }
  return out;
}

std::vector<std::filesystem::path> program_search_dirs(const NetworkSettings& settings) {
  if (settings.program_dirs) return *settings.program_dirs;
  std::vector<std::filesystem::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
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
    const std::filesystem::path candidate = dir / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace qeln::desktop
