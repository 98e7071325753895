#pragma once
// The desktop's log: the last 300 lines in memory ("[<unix seconds>] <message>",
// shown by the page) and desktop.log in the data root through the node's
// rotating log writer. Called with the runtime lock held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"

namespace qeln::desktop {

inline constexpr std::size_t kLogRingLines = 300;

// Seconds since 1970 by the system clock; 0 before that.
std::uint64_t unix_seconds_now();

// Adds "[{}] {}" to the ring (dropping the oldest past 300 lines) and, once
// the data root is known, the bare message to desktop.log. Never fails:
// a failed file append loses the line in the file only.
void append_log_line(DesktopRuntimeState& state, std::string_view message);

// The ring, oldest first (the command desktop_logs).
std::vector<std::string> desktop_logs(DesktopRuntime& runtime);

}  // namespace qeln::desktop
