/*
 * Reads the settings file and checks its values for the code that knows the keys. The typed
 * readers throw SettingsProblem, and read_settings_file catches it, so they are meant to run
 * inside its callback. The caller gets the problem as text with the file's path in front.
 */
#include "net/settings_file.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "ledger/files.h"
#include "net/network_settings.h"

namespace qeln::desktop {
namespace {

constexpr std::uint64_t kSettingsFileMaxBytes = 256 * 1024;

}  // namespace

std::string settings_text(const toml::node& node, std::string_view name) {
  auto value = node.value<std::string>();
  if (!value) throw SettingsProblem{fmt::format("`{}` must be a string", name)};
  return *value;
}

// One item that is not a string refuses the whole list, and the message names the setting rather
// than the item.
std::vector<std::string> settings_text_list(const toml::node& node, std::string_view name) {
  const toml::array* list = node.as_array();
  if (list == nullptr) throw SettingsProblem{fmt::format("`{}` must be an array of strings", name)};
  std::vector<std::string> out;
  for (const toml::node& item : *list) out.push_back(settings_text(item, name));
  return out;
}

std::vector<std::filesystem::path> settings_folder_list(const toml::node& node, std::string_view name) {
  std::vector<std::filesystem::path> dirs;
  for (auto& dir : settings_text_list(node, name)) dirs.emplace_back(dir);
  return dirs;
}

std::chrono::seconds settings_seconds(const toml::node& node, std::string_view name, std::int64_t min,
                                      std::int64_t max) {
  auto seconds = node.value<std::int64_t>();
  // Both bounds are allowed: with 1 to 60, a value of 60 passes and 0 or 61 throws.
  if (!seconds || *seconds < min || *seconds > max) {
    throw SettingsProblem{fmt::format("`{}` must be {} to {}", name, min, max)};
  }
  return std::chrono::seconds(*seconds);
}

std::optional<std::string> read_settings_file(const AppPaths& paths,
                                              const std::function<void(const toml::table&)>& read) {
  // No value means there is nothing to report, whether the file was read or there was none to
  // read.
  if (!paths.resource_dir) return std::nullopt;
  const std::filesystem::path path = network_settings_path(*paths.resource_dir);
  struct stat st {};
  // A missing file is normal and gives no problem, but so does any other reason stat fails, such
  // as a folder that may not be searched.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A regular file of a few settings; anything larger is no settings file.
  auto text = read_file_utf8(path, kSettingsFileMaxBytes);
  if (!text) return fmt::format("{}: {}", path.string(), text.error().message);
  // Parsing and the callback share one try, so a syntax error and a wrong value both come back as
  // text; other exceptions pass through to the caller.
  try {
    read(toml::parse(*text));
  } catch (const toml::parse_error& err) {
    return fmt::format("{}: {}", path.string(), err.description());
  } catch (const SettingsProblem& problem) {
    return fmt::format("{}: {}", path.string(), problem.text);
  }
  return std::nullopt;
}

}  // namespace qeln::desktop
