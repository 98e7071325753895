#pragma once
// Ending the process from a side thread or task (parent watchdog, update
// watcher, SIGTERM or SIGINT) while other threads may be mid-work.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qeln {

// The longest an exit waits for its flushes, the replies under way and the
// state files' locks. A parent that stops the node (the desktop) gives it
// at least this long.
inline constexpr std::chrono::seconds kExitWriteWait{10};

// Adds a state file whose load-change-save cycle an early exit must not cut in
// half. The start-up sequence registers the configured files (as absolute
// paths), in the lock order chain, mempool, orphans, known peers, reputation,
// profiles; a command that writes another file may add it. Called once an
// exit has begun, it never returns (the exit ends the process): the file
// is written by no one the exit does not wait for.
void register_state_file(const std::filesystem::path& path);

// Adds work an early exit does first: writing what a module keeps back to
// write later (the files written behind their changes, runtime/
// write_behind.h). `flush` takes the locks it needs itself and must not wait
// for the exit; it may run twice. `unwritten` names the files whose changes
// the module still holds unwritten (asked when the exit's wait has ended,
// while a flush may still run): it must not block.
void register_exit_flush(std::function<void()> flush, std::function<std::vector<std::string>()> unwritten);

// The line an exit prints (standard error) and logs (node.log) when its wait
// ended before all was written: "exit left unwritten | files={} replies={}
// requests={}", the files (comma-separated, "none") whose changes this
// process had not written or whose save under way here was cut, the replies
// still being written, the requests still at their work.
struct ExitLeft {
  std::vector<std::string> files;
  std::size_t replies = 0;
  std::size_t requests = 0;
  bool empty() const { return files.empty() && replies == 0 && requests == 0; }
};
std::string exit_left_line(const ExitLeft& left);

// The code the process ends with: `code`, but 1 in place of 0 when files
// were left unwritten (a failure is never reported with 0). A cut reply is
// no failure of the node's own; other codes (75, 101) keep their meaning.
int exit_code_after(int code, const ExitLeft& left);

// In order, all within kExitWriteWait of the call:
// - stops the intake (runtime/stop.h: no new connection or request is
//   taken) and lets the requests taken before do their work, for at most
//   5 s;
// - runs the registered flushes;
// - lets the replies under way be written until one second before the
//   wait ends (kept for what follows), then lets no further reply begin
//   and runs the flushes again (what the replies' ends changed);
// - waits until no registered state file is being written, by taking each
//   file's StateFileLock in registration order and keeping it.
// What the wait's end left is named (exit_left_line); standard output and
// error are flushed; the process ends with exit_code_after(code) without
// running static destructors or waiting for other threads. A second caller
// waits for the first one's exit.
[[noreturn]] void exit_process_now(int code);

}  // namespace qeln
