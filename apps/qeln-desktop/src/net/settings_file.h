#pragma once
// The reading of the network settings file (network_settings_path): each
// part of the desktop reads the tables it knows, and a value it cannot use
// is reported as the file's problem, its defaults left standing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "app/app_handle.h"

namespace qeln::desktop {

// Why a value cannot be used: thrown by a reader, caught by read_settings_file.
struct SettingsProblem {
  std::string text;
};

// The value as text; else "`{name}` must be a string".
std::string settings_text(const toml::node& node, std::string_view name);

// The value as a list of texts; else "`{name}` must be an array of strings"
// ("`{name}` must be a string" for an item).
std::vector<std::string> settings_text_list(const toml::node& node, std::string_view name);

// The same list, as folders.
std::vector<std::filesystem::path> settings_folder_list(const toml::node& node, std::string_view name);

// A whole number of seconds from min to max; else "`{name}` must be {min} to
// {max}".
std::chrono::seconds settings_seconds(const toml::node& node, std::string_view name, std::int64_t min,
                                      std::int64_t max);

// Hands the file, read as TOML, to `read`. Without a resource folder or a
// file there: nothing (the defaults stand). Else the problem "<path>:
// <reason>" when the file is not a regular file of UTF-8 text of at most
// 256 KiB, not TOML, or `read` throws.
std::optional<std::string> read_settings_file(const AppPaths& paths,
                                              const std::function<void(const toml::table&)>& read);

}  // namespace qeln::desktop
