#pragma once
// The node program's process shell: panic hook, parent watchdog, the
// "qeln-main" worker thread with its 64 MiB stack, and the asynchronous
// runtime that runs the asynchronous main on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async.h"

namespace qeln {

// The asynchronous main: takes the raw process arguments, returns the exit code.
using AsyncMain = std::function<asio::awaitable<int>(std::vector<std::string>)>;

// The program's main on the first thread, in order: crash hook (crash.log in
// the folder QELN_LOG_DIR names, read once here), the stop on SIGTERM and
// SIGINT (stop_on_signals), watchdog (when QELN_DESKTOP_PARENT_PID names a
// pid), worker thread running async_main, join.
// Returns async_main's exit code, or 101 when a panic reached the join
// ("Main worker thread panic etti: ..." is reported by the hook).
int node_main(std::vector<std::string> args, AsyncMain async_main);

// The pid named by a QELN_DESKTOP_PARENT_PID value: ASCII digits with one
// optional leading "+", at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_parent_pid(std::string_view value);

// Blocks until process pid has ended; returns at once when it cannot be
// watched (no such process, not ours to see, a value beyond the pid range).
// Only observes (pidfd_open + poll): no signal is ever sent.
void wait_for_process_exit(std::uint32_t pid);

// Watchdog thread body: waits for pid, then ends the process with code 0
// (exit_process_now: 1 when its exit left files unwritten).
[[noreturn]] void parent_watchdog_thread(std::uint32_t pid);

// From now on SIGTERM and SIGINT end the process with code 0 the orderly way
// an early exit does (exit_process_now): no new connection or request is
// taken, those taken end, what is written behind is written, and a state
// file's write in progress ends before the process does (code 1, and a line
// naming them, when files were left unwritten at the exit wait's end). A thread of its
// own waits for the signal. Installed once per process; the node's main
// installs it first thing, node_main again (for callers that start there).
void stop_on_signals();

// Builds the runtime and blocks on async_main(args); panics when the runtime
// cannot be built.
int run_async_main(const AsyncMain& async_main, std::vector<std::string> args);

}  // namespace qeln
