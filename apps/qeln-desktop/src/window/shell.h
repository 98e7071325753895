#pragma once
// The GTK application around the main window: the event loop, the exit
// request, and the hooks through which the program takes part (setup, the
// window's close request, the exit request).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "window/bridge.h"
#include "window/context.h"
#include "window/main_window.h"
#include "window/window_port.h"

namespace qeln::desktop {

struct ShellHooks {
  // Once, on the event loop, after the main window was created. An error ends
  // the program: "Failed to setup app: {error}" is reported as a panic.
  std::function<std::expected<void, std::string>()> setup;
  // The main window was asked to close; true keeps it (the hook hides it).
  std::function<bool(MainWindow& window)> on_close_request;
  // An exit was requested (the window port, SIGTERM or SIGINT); runs before
  // the loop ends. The exit is never cancelled.
  std::function<void()> on_exit_request;
  // Another start of the program asked this one to show itself (SIGUSR2).
  std::function<void()> on_show_request;
  // Handed to the main window (main_window.h): the node's RPC address, and
  // the window's own menu with its handler.
  std::function<std::string()> node_address;
  std::vector<WindowMenuItem> window_menu;
  std::function<void(const std::string& id)> on_window_menu;
};

class DesktopShell {
 public:
  explicit DesktopShell(AppContext context, ExternalOpener open_external = open_in_system_browser);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Usable before run(): calls made before the window exists do nothing.
  std::shared_ptr<const WindowPort> window_port() const { return port_; }

  // Runs the application until an exit request; returns the requested code
  // (1 when GTK cannot start, e.g. without a display).
  int run(BridgeDispatch dispatch, ShellHooks hooks);

 private:
  AppContext context_;
  std::shared_ptr<WindowPortTarget> target_;
  std::shared_ptr<const WindowPort> port_;
};

}  // namespace qeln::desktop
