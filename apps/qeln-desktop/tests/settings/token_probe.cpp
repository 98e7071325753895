// Saves or loads the settings of one user's folders as the desktop does,
// keyring included, for the tests that give each user a session bus and a
// keyring of their own. Prints one line.
//   token_probe <data home> <config home> save <token>
//   token_probe <data home> <config home> load
//   token_probe <data home> <config home> resave   (load, then save as read)

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "settings/desktop_settings.h"

using namespace qeln::desktop;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: token_probe <data home> <config home> save <token> | load | resave\n");
    return 2;
  }
  AppPaths paths;
  paths.local_data_dir = std::filesystem::path(argv[1]) / "org.qeln.desktop";
  paths.config_home = argv[2];
  paths.workspace_start = argv[1];
  const std::string_view command = argv[3];
  if (command == "save" && argc == 5) {
    DesktopSettings settings;
    settings.first_run_completed = true;
    settings.duckdns_token = argv[4];
    auto saved = save_desktop_settings(paths, settings);
    std::printf("%s\n", saved ? "saved" : ("error: " + saved.error()).c_str());
    return 0;
  }
  if (command == "load" || command == "resave") {
    DesktopSettings settings = load_desktop_settings(paths);
    if (command == "resave") {
      if (auto saved = save_desktop_settings(paths, settings); !saved) {
        std::printf("error: %s\n", saved.error().c_str());
        return 0;
      }
    }
    std::printf("token=%s\n", settings.duckdns_token.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
