#pragma once
// The program's start-up and exit without a toolkit: the setup hook's steps
// (settings, data root, start at login, the start page, a seed setup run in
// seed-node mode, the node start once the first run was answered, the
// supervisor, the tray, then the "startup profile" line) and the exit path.
// The shell runs them; tests run the same steps with a tray of their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "ledger/error.h"
#include "state/runtime_state.h"

namespace qeln::desktop {

// The tray step, given by the shell: builds the tray icon (or logs why there
// is none) with the data root the setup found; an error ends the start-up.
using BuildTray = std::function<Status(const std::optional<std::filesystem::path>& data_root)>;

// The setup hook, on the event-loop thread. Holds the lock only while it
// copies the settings, resolves the data root and applies start at login,
// while it stores the start page and for the profile line; the worker
// threads it starts may lock at once. Fails with build_tray's error (no
// profile line then).
Status setup_desktop(const AppHandle& app, const BuildTray& build_tray);

// The exit paths (the tray's exit, the window system's exit request): marks
// the program as exiting (no window shown again, no node started from then
// on), stops the node child and the Tor child, also after a panic poisoned
// the lock; errors are dropped. Kills and waits outside the lock, and
// returns once a stop of the node begun earlier has ended too.
void stop_children_for_exit(DesktopRuntime& runtime);

// The largest of s, ms, µs, ns in which the value is at least 1 (ns below
// that), trailing fractional zeros dropped: 1.5s, 12.345678ms, 250µs, 0ns.
std::string compact_duration(std::chrono::nanoseconds value);

}  // namespace qeln::desktop
