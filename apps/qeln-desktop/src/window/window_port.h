#pragma once
// The WindowPort of the application handle, served by the GTK main window:
// every member may be called from any thread and is carried out on the event
// loop. The target is filled in on the event loop once the window exists;
// until then (and after it is gone) the members do nothing.

#include <chrono>
#include <functional>
#include <memory>

#include "app/app_handle.h"
#include "window/main_window.h"

namespace qeln::desktop {

// Event loop only.
struct WindowPortTarget {
  MainWindow* window = nullptr;
  std::function<void(int code)> request_exit;
  ExternalOpener open_external;
};

// How long another thread waits for the window's address. The event loop
// may be slow on a busy machine; only one that is stuck (waiting for a lock
// the caller holds) takes this long, and the caller is told so.
inline constexpr std::chrono::milliseconds kWindowReadDeadline{20'000};

std::shared_ptr<const WindowPort> make_window_port(std::shared_ptr<WindowPortTarget> target,
                                                  std::chrono::milliseconds url_wait = kWindowReadDeadline);

}  // namespace qeln::desktop
