#pragma once
// Start at login: an XDG autostart entry, <config home>/autostart/
// org.qeln.desktop.desktop, that starts this program's executable (its
// absolute path, quoted, and no argument). Enabling writes the entry
// atomically, disabling removes it. The program never reads it back: the
// stored setting is the user's choice, and every start applies it again.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::string_view kAutostartEntryName = "org.qeln.desktop.desktop";

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none
// when neither is usable. For the platform's AppPaths::config_home.
std::optional<std::filesystem::path> config_home_from_environment();

// <config home>/autostart/org.qeln.desktop.desktop; none without a config home.
std::optional<std::filesystem::path> autostart_entry_path(const AppPaths& paths);

// The Exec value that runs `program` with no argument: the path in double
// quotes, with the Desktop Entry quoting rule (\" \` \$ \\ inside the quotes),
// then the string escapes (\\ \n \t \r), and % doubled. Fails for a path
// that is not absolute, not UTF-8 or holds another control character.
Result<std::string> desktop_entry_exec(const std::filesystem::path& program);

// The entry's exact text for `program`.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// Write or remove the entry. Errors are the reason alone ("no config folder
// is known (XDG_CONFIG_HOME and HOME are unset)", "cannot write {}: {}", ...).
Status enable_autostart(const AppPaths& paths);
Status disable_autostart(const AppPaths& paths);

// Switches start at login to `enabled` and logs "autostart enabled" /
// "autostart disabled", or "autostart enable failed: {}" / "autostart
// disable failed: {}". Never fails (lock held by the caller).
void apply_autostart(const AppHandle& app, DesktopRuntimeState& state, bool enabled);

}  // namespace qeln::desktop
