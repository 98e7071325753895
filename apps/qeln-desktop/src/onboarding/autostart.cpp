/*
 * Turns the start-at-login choice into a file in the user's autostart folder, or removes that
 * file. The entry's path comes from the configuration home and its Exec line from the program's
 * own path, escaped so that the desktop reads back exactly that path. Enabling and disabling
 * return their errors, while apply_autostart logs the result and passes no failure on.
 */
#include "onboarding/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "ledger/files.h"
#include "ledger/text.h"
#include "logs/desktop_log.h"
#include "state/data_paths.h"

namespace qeln::desktop {
namespace {

// An unset, empty or relative variable gives none, so config_home_from_environment moves on from
// XDG_CONFIG_HOME to HOME.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // The base-directory rules ignore a relative value.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Result<std::filesystem::path> entry_path_or_error(const AppPaths& paths) {
  auto path = autostart_entry_path(paths);
  if (!path) return std::unexpected(std::string("no config folder is known (XDG_CONFIG_HOME and HOME are unset)"));
  return *path;
}

}  // namespace

std::optional<std::filesystem::path> config_home_from_environment() {
  if (auto xdg = absolute_from_environment("XDG_CONFIG_HOME")) return xdg;
  if (auto home = absolute_from_environment("HOME")) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> autostart_entry_path(const AppPaths& paths) {
  if (!paths.config_home) return std::nullopt;
  return *paths.config_home / "autostart" / std::string(kAutostartEntryName);
}

// Two layers of escaping are applied in one pass. A path /opt/a$b is written as "/opt/a\\$b";
// undoing the string escapes leaves \$, and undoing the quoting leaves $.
Result<std::string> desktop_entry_exec(const std::filesystem::path& program) {
  const std::string& text = program.native();
  if (!program.is_absolute()) {
    return std::unexpected(fmt::format("the program path {} is not absolute", escape_for_display(text)));
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("the program path is not UTF-8"));
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      // Escaped for the quoting rule, then its backslash once more for the
      // string escapes, which are undone first when the entry is read.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        // One backslash becomes four: the string escapes reduce them to two and the quoting rule
        // to one.
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";  // not a field code
        break;
      case '\n':
        // Needs the string escape only, and keeps the value on one line; a raw newline would end
        // the Exec key.
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative there, compare below 0x20 and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return std::unexpected(
              fmt::format("the program path {} holds a control character", escape_for_display(text)));
        }
        out += c;
    }
  }
  out += '"';
  return out;
}

// The Exec value is the only variable part, and desktop_entry_exec lets no raw line break through,
// so a program path cannot add lines of its own.
Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = desktop_entry_exec(program);
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name=QELN Desktop\n"
      "Comment=Starts QELN Desktop and its node at login\n"
      "Exec={}\n"
      "Terminal=false\n",
      *exec);
}

// The entry's path, the program's path and the text are settled before anything is written, so a
// failure in one of them leaves an existing entry as it was.
Status enable_autostart(const AppPaths& paths) {
  auto path = entry_path_or_error(paths);
  if (!path) return std::unexpected(path.error());
  if (!paths.executable) return std::unexpected(std::string("the program's own path is unknown"));
  auto text = autostart_entry_text(*paths.executable);
  if (!text) return std::unexpected(text.error());
  if (auto made = ensure_private_folder(path->parent_path()); !made) {
    return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), made.error()));
  }
  if (auto written = write_file_atomic(*path, *text); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path->string(), written.error().message));
  }
  return {};
}

Status disable_autostart(const AppPaths& paths) {
  auto path = entry_path_or_error(paths);
  if (!path) return std::unexpected(path.error());
  // An entry that is already gone counts as removed, so disabling can be repeated. If the entry is
  // a link, unlink removes the link and not its target.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), std::strerror(errno)));
  }
  return {};
}

void apply_autostart(const AppHandle& app, DesktopRuntimeState& state, bool enabled) {
  const Status applied = enabled ? enable_autostart(*app.paths) : disable_autostart(*app.paths);
  if (applied) {
    append_log_line(state, enabled ? "autostart enabled" : "autostart disabled");
  } else {
    append_log_line(state, fmt::format("autostart {} failed: {}", enabled ? "enable" : "disable", applied.error()));
  }
}

}  // namespace qeln::desktop
