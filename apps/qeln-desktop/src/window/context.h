#pragma once
// The application context: what the shell needs to open the window, fixed at
// build time (product name, identifier, version, the main window, the icon).
// The packaged page itself is the table of assets.h.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qeln::desktop {

struct MainWindowConfig {
  std::string label = "main";
  std::string title = "QELN Desktop";
  int width = 1280, height = 860;          // inner size
  int min_width = 1024, min_height = 700;  // no maximum
  std::string start_uri = "qeln://app/index.html";
};

struct AppContext {
  std::string product_name = "QELN Desktop";
  std::string identifier = "org.qeln.desktop";
  std::string version;  // the program's version
  std::string description = "QELN desktop shell";
  MainWindowConfig main_window;
  std::vector<std::uint8_t> icon_rgba;  // window_icon_size square, RGBA
};

AppContext generate_app_context();

// generate_app_context on a thread with an 8 MiB stack, joined before it
// returns; fails with "unable to create thread with 8MiB stack" when that
// thread cannot be made, or with the text of a failure while building.
std::expected<AppContext, std::string> build_app_context_on_own_thread();

}  // namespace qeln::desktop
