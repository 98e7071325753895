#pragma once
// Ending the process from a side thread or task (parent watchdog, update
// watcher, SIGTERM or SIGINT) while other threads may be mid-work.

#include <chrono>
#include <filesystem>
#include <functional>

namespace qeln {

// The longest an exit waits for its flushes and the state files' locks. A
// parent that stops the node (the desktop) gives it at least this long.
inline constexpr std::chrono::seconds kExitWriteWait{10};

// Adds a state file whose load-change-save cycle an early exit must not cut in
// half. The start-up sequence registers the configured files (as absolute
// paths), in the lock order chain, mempool, orphans, known peers, reputation,
// profiles; a command that writes another file may add it.
void register_state_file(const std::filesystem::path& path);

// Adds work an early exit does first: writing what a module keeps back to
// write later (the files written behind their changes, runtime/
// write_behind.h). It takes the locks it needs itself and must not wait for
// the exit.
void register_exit_flush(std::function<void()> flush);

// Stops the intake (runtime/stop.h: no new connection or request is taken)
// and lets the requests taken before end, for at most 5 s; runs the
// registered flushes, then waits (the whole exit at most kExitWriteWait)
// until no registered state file is being written, by taking each file's
// StateFileLock in registration order and keeping it;
// flushes standard output and standard error; then ends the process with
// code without running static destructors or waiting for other threads.
// A second caller waits for the first one's exit.
[[noreturn]] void exit_process_now(int code);

}  // namespace qeln
