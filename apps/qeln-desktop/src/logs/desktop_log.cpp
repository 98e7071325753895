/*
 * Keeps recent log lines in the shared runtime state and copies each to a file once there is a
 * folder for it. Appending relies on the caller's lock, while reading the ring takes the lock
 * itself.
 */
#include "logs/desktop_log.h"

#include <chrono>

#include <fmt/core.h>

#include "runtime/log.h"
#include "state/data_paths.h"

namespace qeln::desktop {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void append_log_line(DesktopRuntimeState& state, std::string_view message) {
  while (state.log_lines.size() >= kLogRingLines) state.log_lines.pop_front();
  state.log_lines.push_back(fmt::format("[{}] {}", unix_seconds_now(), message));
  // Lines logged before the data root is known stay in the ring; they are not written to the file
  // later.
  if (!state.data_root) return;
  // The data root is private to the user; the writer would create it 0755.
  if (!ensure_private_folder(*state.data_root)) return;
  (void)append_rotating_log_line(*state.data_root / "desktop.log", "desktop", message);
}

std::vector<std::string> desktop_logs(DesktopRuntime& runtime) {
  RuntimeLock state = runtime.lock();
  return {state->log_lines.begin(), state->log_lines.end()};
}

}  // namespace qeln::desktop
