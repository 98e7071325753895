#pragma once
// desktop_settings.json in the data root: the user's lasting choices. Read
// leniently once at start-up (anything unusable means the defaults; only a
// regular file of at most kSettingsFileCap bytes is read at all), written
// whole, atomically, 0600, pretty with two-space indent and no final line
// break. A file that exists but cannot be used is moved aside
// ("desktop_settings.json.corrupt-<unix>") before the next save overwrites it.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "ledger/json.h"
#include "settings/token_seal.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

// Far above any real settings file (a few hundred bytes).
inline constexpr std::uint64_t kSettingsFileCap = 64 * 1024;

struct DesktopSettings {
  bool seed_node_mode = false;
  std::string duckdns_subdomain;
  std::string duckdns_token;  // plain in memory; sealed in the file
  bool first_run_completed = false;
  bool autostart_enabled = false;
  bool participate_in_testnet = false;
  bool operator==(const DesktopSettings&) const = default;
};

constexpr auto describe(json::Tag<DesktopSettings>) {
  return json::record<DesktopSettings>(
      "DesktopSettings", json::field("seed_node_mode", &DesktopSettings::seed_node_mode),
      json::field("duckdns_subdomain", &DesktopSettings::duckdns_subdomain),
      json::field("duckdns_token", &DesktopSettings::duckdns_token),
      json::field("first_run_completed", &DesktopSettings::first_run_completed),
      json::field("autostart_enabled", &DesktopSettings::autostart_enabled),
      json::field("participate_in_testnet", &DesktopSettings::participate_in_testnet));
}

// <data root>/desktop_settings.json by the data-root rule; none without one.
std::optional<std::filesystem::path> desktop_settings_path(const AppPaths& paths);
// Where the token's key is kept for these folders: the keyring first, else
// <config home>/org.qeln.desktop/token-seal.key (outside the data folder);
// earlier versions' desktop_settings.key beside the settings file is only
// read.
TokenKeyPlaces token_key_places(const AppPaths& paths);

// The lenient reader over the file's text (none: no file or unreadable).
// Never fails. The token is taken as stored; see load_desktop_settings.
DesktopSettings settings_from_text(const std::optional<std::string>& text);

// Reads the file; never fails, logs nothing. A token that does not open
// (another user's or machine's file) reads as empty.
DesktopSettings load_desktop_settings(const AppPaths& paths);
DesktopSettings load_desktop_settings(const AppPaths& paths, const TokenKeyPlaces& keys);

// The exact bytes the writer stores (token as given).
std::string settings_file_text(const DesktopSettings& settings);

struct SettingsSaved {
  // Where an unusable earlier file was moved before this save.
  std::optional<std::filesystem::path> moved_aside;
};

// Writes the whole record. Errors: "Desktop data klasoru belirlenemedi.",
// "settings dizini olusturulamadi: {}", "settings serialize edilemedi: {}",
// "settings yazilamadi: {}".
// Earlier versions' key file is removed once the file is written.
Result<SettingsSaved> save_desktop_settings(const AppPaths& paths, const DesktopSettings& settings);
Result<SettingsSaved> save_desktop_settings(const AppPaths& paths, const DesktopSettings& settings,
                                            const TokenKeyPlaces& keys);

// The six settings fields of the runtime as a record, and back.
DesktopSettings settings_from_runtime(const DesktopRuntimeState& state);
void copy_settings_into_runtime(const DesktopSettings& settings, DesktopRuntimeState& state);

// Which of the six fields a save changes (bits, combined with |).
enum SettingsField : unsigned {
  kSeedNodeModeField = 1u << 0,
  kDuckDnsSubdomainField = 1u << 1,
  kDuckDnsTokenField = 1u << 2,
  kFirstRunCompletedField = 1u << 3,
  kAutostartEnabledField = 1u << 4,
  kParticipateInTestnetField = 1u << 5,
};

// `base` with the fields named in `changed` taken from `from`.
DesktopSettings merge_settings(DesktopSettings base, const DesktopSettings& from, unsigned changed);

// Writes what changed over what the file holds now: under the settings
// file's lock (within the process and across processes), reads the file,
// takes the `changed` fields from `settings` and saves the result, so
// another program's save in between (another instance, qeln-desktop-cli) is
// kept. Errors as save_desktop_settings.
Result<SettingsSaved> save_changed_settings(const AppPaths& paths, const DesktopSettings& settings, unsigned changed);

// What every setter command does after changing its fields (lock held):
// saves those fields (save_changed_settings) and logs a moved-aside file.
Status save_runtime_settings(const AppPaths& paths, DesktopRuntimeState& state, unsigned changed);

}  // namespace qeln::desktop
