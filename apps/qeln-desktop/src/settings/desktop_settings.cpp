/*
 * Loads and saves the desktop's lasting choices as one JSON file in the data root, with the token
 * sealed on disk and plain in memory. Loading maps the text leniently onto a record, then opens
 * the token; saving seals it, moves an unusable file out of the way and replaces the file whole.
 * Setters go through a locked read, merge and write, so fields they did not change keep the file's
 * values. A process-wide slot with its own mutex links loads to saves: it holds a sealed token
 * that could not be decided yet.
 */
#include "settings/desktop_settings.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "ledger/files.h"
#include "logs/desktop_log.h"
#include "settings/token_seal.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

// The mapping of a parsed value onto the record; none when it fails.
std::optional<DesktopSettings> map_settings(const json::Value& value) {
  DesktopSettings out;
  // The three tables share one index, and at each index exactly one of flags and texts is
  // non-null, which is how take picks the type. Index 2, duckdns_token, has a null flag and a text
  // target. The order is also the element order of the array form.
  bool* flags[] = {&out.seed_node_mode, nullptr, nullptr, &out.first_run_completed, &out.autostart_enabled,
                   &out.participate_in_testnet};
  std::string* texts[] = {nullptr, &out.duckdns_subdomain, &out.duckdns_token, nullptr, nullptr, nullptr};
  static constexpr std::string_view keys[] = {"seed_node_mode",      "duckdns_subdomain", "duckdns_token",
                                              "first_run_completed", "autostart_enabled", "participate_in_testnet"};
  auto take = [&](std::size_t i, const json::Value& v) {
    if (flags[i] != nullptr) {
      const bool* b = v.get_if<bool>();
      if (b == nullptr) return false;
      *flags[i] = *b;
    } else {
      const std::string* s = v.get_if<std::string>();
      if (s == nullptr) return false;
      *texts[i] = *s;
    }
    return true;
  };
  if (const auto* object = value.get_if<json::Value::Object>()) {
    // Unknown keys are ignored and a missing key keeps its default, but one value of the wrong
    // type, such as a string for seed_node_mode, rejects the whole record.
    for (std::size_t i = 0; i < 6; ++i) {
      if (auto it = object->find(keys[i]); it != object->end() && !take(i, it->second)) return std::nullopt;
    }
    return out;
  }
  if (const auto* array = value.get_if<json::Value::Array>()) {
    // A shorter array is accepted and leaves the remaining fields at their defaults; a seventh
    // element would index past the tables.
    if (array->size() > 6) return std::nullopt;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!take(i, (*array)[i])) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

struct ReadSettings {
  DesktopSettings settings;
  bool usable = false;  // the text parsed and mapped
};

ReadSettings read_settings_text(const std::optional<std::string>& text) {
  ReadSettings out;
  // No text and text that does not parse both give plain defaults, so first_run_completed stays
  // false.
  if (!text) return out;
  auto value = json::parse<json::Value>(*text);
  if (!value) return out;
  if (auto mapped = map_settings(*value)) {
    out.settings = std::move(*mapped);
    out.usable = true;
  }
  // An object holding only seed_node_mode true comes out with first_run_completed,
  // autostart_enabled and participate_in_testnet all true, and still counts as usable.
  const auto* object = value->get_if<json::Value::Object>();
  if (object == nullptr || object->find("first_run_completed") == object->end()) {
    // Files from before the first-run screen: that user has set up already.
    out.settings.first_run_completed = true;
    out.settings.autostart_enabled = out.settings.seed_node_mode;
    out.settings.participate_in_testnet = true;
  }
  return out;
}

// A token sealed under the keyring's key that this process read while the
// keyring did not answer (locked, slow to start): while the token stays
// empty, saves keep the stored value, so a late keyring loses nothing.
struct UndecidedToken {
  std::mutex mutex;
  // The settings file's path and the sealed text read from it; the path keeps a token of one data
  // root from being written into another's file.
  std::optional<std::pair<std::filesystem::path, std::string>> stored;
};

UndecidedToken& undecided_token() {
  // Never destroyed: a save on the command pool may end after the statics.
  static auto* const token = new UndecidedToken;
  return *token;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Only a regular file under the cap: a FIFO, device or folder, or a huge
  // file, is never waited on or read, and counts as damaged.
  auto text = read_file_utf8(path, kSettingsFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::filesystem::path> desktop_settings_path(const AppPaths& paths) {
  auto root = data_root_location(paths);
  if (!root) return std::nullopt;
  return root->path / "desktop_settings.json";
}

TokenKeyPlaces token_key_places(const AppPaths& paths) {
  TokenKeyPlaces places;
  if (paths.config_home) places.key_file = *paths.config_home / "org.qeln.desktop" / "token-seal.key";
  if (auto path = desktop_settings_path(paths)) places.legacy_key_file = path->parent_path() / "desktop_settings.key";
  return places;
}

DesktopSettings settings_from_text(const std::optional<std::string>& text) { return read_settings_text(text).settings; }

DesktopSettings load_desktop_settings(const AppPaths& paths) {
  return load_desktop_settings(paths, token_key_places(paths));
}

DesktopSettings load_desktop_settings(const AppPaths& paths, const TokenKeyPlaces& keys) {
  auto path = desktop_settings_path(paths);
  if (!path) return {};
  DesktopSettings settings = settings_from_text(read_text(*path));
  if (is_sealed_token(settings.duckdns_token)) {
    OpenedToken opened = open_sealed_token(keys, settings.duckdns_token);
    UndecidedToken& undecided = undecided_token();
    std::lock_guard lock(undecided.mutex);
    // Undecided means the sealed text may still open later, so it is remembered; any decided
    // answer for the same file, opened or not, makes the remembered copy obsolete.
    if (opened.undecided) {
      undecided.stored.emplace(*path, settings.duckdns_token);
    } else if (undecided.stored && undecided.stored->first == *path) {
      undecided.stored.reset();
    }
    settings.duckdns_token = std::move(opened.plain).value_or("");
  }
  // A value without the prefix is a plain token of an older file; the next
  // save seals it.
  return settings;
}

std::string settings_file_text(const DesktopSettings& settings) {
  return json::to_json(settings, json::Style::pretty);
}

Result<SettingsSaved> save_desktop_settings(const AppPaths& paths, const DesktopSettings& settings) {
  return save_desktop_settings(paths, settings, token_key_places(paths));
}

Result<SettingsSaved> save_desktop_settings(const AppPaths& paths, const DesktopSettings& settings,
                                            const TokenKeyPlaces& keys) {
  auto path = desktop_settings_path(paths);
  if (!path) return std::unexpected(std::string("Desktop data klasoru belirlenemedi."));
  if (path->has_parent_path()) {
    if (auto made = ensure_private_folder(path->parent_path()); !made) {
      return std::unexpected("settings dizini olusturulamadi: " + made.error());
    }
  }
  // The sealed text goes into a copy, because the caller's plain token is tested again after the
  // write.
  DesktopSettings stored = settings;
  std::optional<std::string> kept;
  {
    UndecidedToken& undecided = undecided_token();
    std::lock_guard lock(undecided.mutex);
    // An empty token here may only mean that the load could not open it, so the remembered sealed
    // text is written back unchanged. A non-empty token is a real value and is sealed instead.
    if (settings.duckdns_token.empty() && undecided.stored && undecided.stored->first == *path) {
      kept = undecided.stored->second;
    }
  }
  if (kept) {
    stored.duckdns_token = std::move(*kept);
  } else {
    auto sealed = seal_token(keys, settings.duckdns_token);
    if (!sealed) return std::unexpected("settings serialize edilemedi: " + sealed.error());
    stored.duckdns_token = std::move(*sealed);
  }
  const std::string text = settings_file_text(stored);

  SettingsSaved saved;
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as existing. It tells a missing
  // file, which needs no rescue, from one that read_text could not use.
  if (::lstat(path->c_str(), &st) == 0) {
    auto existing = read_text(*path);
    const bool usable = existing && read_settings_text(std::move(*existing)).usable;
    if (!usable) {
      auto moved = move_aside_corrupt(*path);
      // Giving up here leaves the unusable file in place instead of overwriting the only copy of
      // it.
      if (!moved) return std::unexpected("settings yazilamadi: " + moved.error().message);
      saved.moved_aside = std::move(*moved);
    }
  }
  if (auto written = write_file_atomic(*path, text, FileMode::secret); !written) {
    return std::unexpected("settings yazilamadi: " + written.error().message);
  }
  // The file now holds nothing the old beside-the-file key opens.
  retire_legacy_token_key(keys);
  // A new token is now on disk. Were the remembered one kept, a later save with an empty token
  // would bring the old one back.
  if (!settings.duckdns_token.empty()) {
    UndecidedToken& undecided = undecided_token();
    std::lock_guard lock(undecided.mutex);
    if (undecided.stored && undecided.stored->first == *path) undecided.stored.reset();
  }
  return saved;
}

DesktopSettings settings_from_runtime(const DesktopRuntimeState& state) {
  // Filled by position, so the order must match the members of DesktopSettings; two swapped flags
  // would still compile.
  return DesktopSettings{state.seed_node_mode,      state.duckdns_subdomain, state.duckdns_token,
                         state.first_run_completed, state.autostart_enabled, state.participate_in_testnet};
}

void copy_settings_into_runtime(const DesktopSettings& settings, DesktopRuntimeState& state) {
  state.seed_node_mode = settings.seed_node_mode;
  state.duckdns_subdomain = settings.duckdns_subdomain;
  state.duckdns_token = settings.duckdns_token;
  state.first_run_completed = settings.first_run_completed;
  state.autostart_enabled = settings.autostart_enabled;
  state.participate_in_testnet = settings.participate_in_testnet;
}

DesktopSettings merge_settings(DesktopSettings base, const DesktopSettings& from, unsigned changed) {
  // Each bit is tested on its own: changed = 5 (1 + 4) takes seed_node_mode and duckdns_token from
  // `from` and leaves the other four as in base, while 0 returns base untouched.
  if (changed & kSeedNodeModeField) base.seed_node_mode = from.seed_node_mode;
  if (changed & kDuckDnsSubdomainField) base.duckdns_subdomain = from.duckdns_subdomain;
  if (changed & kDuckDnsTokenField) base.duckdns_token = from.duckdns_token;
  if (changed & kFirstRunCompletedField) base.first_run_completed = from.first_run_completed;
  if (changed & kAutostartEnabledField) base.autostart_enabled = from.autostart_enabled;
  if (changed & kParticipateInTestnetField) base.participate_in_testnet = from.participate_in_testnet;
  return base;
}

Result<SettingsSaved> save_changed_settings(const AppPaths& paths, const DesktopSettings& settings, unsigned changed) {
  auto path = desktop_settings_path(paths);
  if (!path) return std::unexpected(std::string("Desktop data klasoru belirlenemedi."));
  if (path->has_parent_path()) {
    if (auto made = ensure_private_folder(path->parent_path()); !made) {
      return std::unexpected("settings dizini olusturulamadi: " + made.error());
    }
  }
  // Held until return, so it spans both the read and the write. Without it two savers could read
  // the same old file and the later write would drop the earlier one's change.
  const StateFileLock lock(*path);
  const TokenKeyPlaces keys = token_key_places(paths);
  // With an undecided token and a change to another field, the load yields an empty token, the
  // merge keeps it empty, and the save puts the remembered sealed text back.
  return save_desktop_settings(paths, merge_settings(load_desktop_settings(paths, keys), settings, changed), keys);
}

Status save_runtime_settings(const AppPaths& paths, DesktopRuntimeState& state, unsigned changed) {
  auto saved = save_changed_settings(paths, settings_from_runtime(state), changed);
  // The fields already changed in `state` are not rolled back; the caller only gets the error
  // text.
  if (!saved) return std::unexpected(saved.error());
  if (saved->moved_aside) {
    append_log_line(state, fmt::format("settings file could not be read; kept it as {}", saved->moved_aside->string()));
  }
  return {};
}

}  // namespace qeln::desktop
