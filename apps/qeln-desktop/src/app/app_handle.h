#pragma once
// The application handle: what the desktop's own code needs of the program
// around it (the shared runtime state, the folders it was started with, the
// main window and the exit request). The GTK shell fills it in at start-up;
// tests fill it with fakes. Cheap to copy and safe to move to other threads.
// Only types live here: what the folders above implement is declared there.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qeln::desktop {

struct DesktopRuntime;

// Why a read of the window's address gave none.
enum class WindowReadError {
  no_address,  // no window, or nothing loaded yet
  timed_out,   // the event loop did not get to it within its deadline
};

// The main window ("main") and the event loop. Every member may be called from
// any thread: the shell runs window work on the event-loop thread. A member
// left empty means there is no window (headless use); callers then skip it.
struct WindowPort {
  // From another thread it waits for the event loop, up to a deadline that
  // keeps a caller holding a lock the loop waits for from hanging.
  std::function<std::expected<std::string, WindowReadError>()> current_url;
  std::function<void(const std::string& url)> navigate;
  // Asks `choose`, on the event loop, where to go from the address the
  // window shows (empty before the first load), and goes there unless it
  // answers none: the look and the navigation are one step, so no load
  // comes between them.
  std::function<void(std::function<std::optional<std::string>(const std::string& current)> choose)> navigate_from;
  std::function<void()> show;
  std::function<void()> hide;
  std::function<void()> focus;
  // Ends the event loop; the process then exits with this code.
  std::function<void(int code)> request_exit;
  // Opens an https address in the system browser (never inside the window).
  std::function<void(const std::string& url)> open_external;
};

// Folders the platform gives the program.
struct AppPaths {
  // $XDG_DATA_HOME/org.qeln.desktop (else ~/.local/share/org.qeln.desktop);
  // none when neither can be determined.
  std::optional<std::filesystem::path> local_data_dir;
  // <folder of the executable>/resources; none when the executable's path is unknown.
  std::optional<std::filesystem::path> resource_dir;
  // The running executable (/proc/self/exe); none when unknown.
  std::optional<std::filesystem::path> executable;
  // $XDG_CONFIG_HOME (else ~/.config), where the start-at-login entry goes;
  // none when neither can be determined (start at login then fails, logged).
  std::optional<std::filesystem::path> config_home;
  // Where the search for a source checkout starts; none: the current
  // directory (tests point it elsewhere).
  std::optional<std::filesystem::path> workspace_start;
};

struct AppHandle {
  std::shared_ptr<DesktopRuntime> runtime;
  std::shared_ptr<const AppPaths> paths;
  std::shared_ptr<const WindowPort> window;  // never null; members may be empty
};

}  // namespace qeln::desktop
