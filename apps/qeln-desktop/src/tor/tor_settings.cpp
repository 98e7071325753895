/*
 * Reads the [tor] table of the settings file into TorSettings. load_tor_settings passes
 * read_settings_file a callback that finds the table, and read_tor_table starts from the defaults
 * and replaces a field only when its key is present. A value that breaks a rule leaves as a thrown
 * SettingsProblem.
 */
#include "tor/tor_settings.h"

#include "net/settings_file.h"

namespace qeln::desktop {
namespace {

TorSettings read_tor_table(const toml::table& tor) {
  TorSettings s;
  if (const toml::node* n = tor.get("program_dirs")) s.program_dirs = settings_folder_list(*n, "tor.program_dirs");
  if (const toml::node* n = tor.get("bundle_url")) s.bundle_url = settings_text(*n, "tor.bundle_url");
  if (const toml::node* n = tor.get("bundle_sha256")) s.bundle_sha256 = settings_text(*n, "tor.bundle_sha256");
  if (const toml::node* n = tor.get("bundle_program")) {
    s.bundle_program = settings_text(*n, "tor.bundle_program");
    // The program must lie inside the unpacked bundle.
    if (s.bundle_program.empty() || s.bundle_program.is_absolute()) {
      throw SettingsProblem{"`tor.bundle_program` must be a relative path"};
    }
    // Whole path components are compared, so "tor/../../x" is refused while a file name such as
    // "..tor" passes.
    for (const auto& part : s.bundle_program) {
      if (part == "..") throw SettingsProblem{"`tor.bundle_program` must not leave the bundle"};
    }
  }
  if (const toml::node* n = tor.get("ca_file")) s.ca_file = settings_text(*n, "tor.ca_file");
  if (const toml::node* n = tor.get("bootstrap_seconds")) {
    s.bootstrap_timeout = settings_seconds(*n, "tor.bootstrap_seconds", 1, 600);
  }
  return s;
}

}  // namespace

LoadedTorSettings load_tor_settings(const AppPaths& paths) {
  LoadedTorSettings out;
  out.problem = read_settings_file(paths, [&](const toml::table& root) {
    if (const toml::node* tor = root.get("tor")) {
      const toml::table* table = tor->as_table();
      if (table == nullptr) throw SettingsProblem{"`tor` must be a table"};
      // Assigned only once the whole table has been read, so a throw on a late key leaves the
      // defaults untouched.
      out.settings = read_tor_table(*table);
    }
  });
  return out;
}

}  // namespace qeln::desktop
