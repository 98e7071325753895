#pragma once
// The desktop program's part in the shell's life: the setup hook (settings,
// data root, start at login, a seed setup run in seed-node mode, the node
// start once the first run was answered, the supervisor, the tray, then the
// "startup profile" line), the main window's close request and the exit
// request. main.cpp runs it; tests run it in-process the same way.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "window/context.h"
#include "window/main_window.h"
#include "window/shell.h"
#include "window/tray_icon.h"

namespace qeln::desktop {

class DesktopProgram {
 public:
  DesktopProgram(AppContext context, AppPaths paths);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  const AppHandle& app() const { return app_; }

  // Runs the event loop until an exit request and answers the exit code (101
  // after a failed setup). after_setup runs on the event loop once the setup
  // hook has succeeded.
  int run(std::function<void()> after_setup = {});

  // The setup hook (lifecycle/setup.h with this program's tray); an error
  // ends the program ("Failed to setup app: ...").
  std::expected<void, std::string> setup_app();
  // Closing the main window hides it while a tray icon can bring it back;
  // without one closing it is the exit request. Always keeps the window.
  bool hide_on_close(MainWindow& window);
  // The exit request: stops the node child this program started.
  void on_run_event();

  // The tray icon; null before the setup hook and where no tray host exists.
  TrayIcon* tray() const { return tray_.get(); }

 private:
  // The tray icon, or the log line that says why there is none.
  std::expected<void, std::string> build_tray(const std::optional<std::filesystem::path>& data_root);

  std::vector<std::uint8_t> icon_rgba_;
  // Why no tray host can show the tray (none: one can); asked once at the
  // start of run().
  std::optional<std::optional<std::string>> tray_host_missing_;
  DesktopShell shell_;
  AppHandle app_;
  std::unique_ptr<TrayIcon> tray_;
};

// The program: crash hook, context on its own thread, the event loop; ends
// the process with the loop's exit code.
[[noreturn]] void desktop_main();

}  // namespace qeln::desktop
