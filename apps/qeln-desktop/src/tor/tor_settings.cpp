#include "tor/tor_settings.h"

#include <sys/stat.h>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "ledger/files.h"
#include "net/network_settings.h"

namespace qeln::desktop {
namespace {

struct Problem {
  std::string text;
};

std::string text_value(const toml::node& node, std::string_view key) {
  auto value = node.value<std::string>();
  if (!value) throw Problem{fmt::format("`tor.{}` must be a string", key)};
  return *value;
}

TorSettings read_tor_table(const toml::table& tor) {
  TorSettings s;
  if (const toml::node* n = tor.get("program_dirs")) {
    const toml::array* list = n->as_array();
    if (list == nullptr) throw Problem{"`tor.program_dirs` must be an array of strings"};
    std::vector<std::filesystem::path> dirs;
    for (const toml::node& item : *list) dirs.emplace_back(text_value(item, "program_dirs"));
    s.program_dirs = std::move(dirs);
  }
  if (const toml::node* n = tor.get("bundle_url")) s.bundle_url = text_value(*n, "bundle_url");
  if (const toml::node* n = tor.get("bundle_sha256")) s.bundle_sha256 = text_value(*n, "bundle_sha256");
  if (const toml::node* n = tor.get("bundle_program")) {
    s.bundle_program = text_value(*n, "bundle_program");
    // The program must lie inside the unpacked bundle.
    if (s.bundle_program.empty() || s.bundle_program.is_absolute()) throw Problem{"`tor.bundle_program` must be a relative path"};
    for (const auto& part : s.bundle_program) {
      if (part == "..") throw Problem{"`tor.bundle_program` must not leave the bundle"};
    }
  }
  if (const toml::node* n = tor.get("ca_file")) s.ca_file = text_value(*n, "ca_file");
  if (const toml::node* n = tor.get("bootstrap_seconds")) {
    auto seconds = n->value<std::int64_t>();
    if (!seconds || *seconds < 1 || *seconds > 600) throw Problem{"`tor.bootstrap_seconds` must be 1 to 600"};
    s.bootstrap_timeout = std::chrono::seconds(*seconds);
  }
  return s;
}

}  // namespace

LoadedTorSettings load_tor_settings(const AppPaths& paths) {
  LoadedTorSettings out;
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
    const toml::table root = toml::parse(*text);
    if (const toml::node* tor = root.get("tor")) {
      const toml::table* table = tor->as_table();
      if (table == nullptr) throw Problem{"`tor` must be a table"};
      out.settings = read_tor_table(*table);
    }
  } catch (const toml::parse_error& err) {
    out.problem = fmt::format("{}: {}", path.string(), err.description());
  } catch (const Problem& problem) {
    out.problem = fmt::format("{}: {}", path.string(), problem.text);
  }
  return out;
}

}  // namespace qeln::desktop
