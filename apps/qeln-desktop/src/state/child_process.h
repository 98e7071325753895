#pragma once
// Child processes the desktop owns (the node, later Tor): started with
// posix_spawn in a process group of their own, then held by a pidfd opened
// right after the spawn. Status, kill and wait go through the pidfd only, so
// a reused pid can never be signalled.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/descriptor.h"
#include "ledger/error.h"

namespace qeln::desktop {

struct ExitStatus {
  enum class Kind { code, signal };
  Kind kind = Kind::code;
  int value = 0;
  bool operator==(const ExitStatus&) const = default;
};

// "exit code: 75", or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, Descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Dropping it closes the pidfd; a running child keeps running.

  pid_t pid() const { return pid_; }

  // Without blocking: none while it runs, its exit status once it has ended
  // (the child is reaped then; later calls give the same status).
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL; a child that has ended already counts as killed.
  Status kill();
  // Asks the child to end (SIGTERM) and waits up to `grace` for it; one that
  // has not ended by then gets SIGKILL. Answers once it has ended. Errors: a
  // signal that could not be sent ("kill: ..."), a failed wait ("wait: ...").
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);
  // Blocks until the child has ended.
  Result<ExitStatus> wait();

 private:
  pid_t pid_ = -1;
  Descriptor pidfd_;
  std::optional<ExitStatus> exited_;
};

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program path
  std::filesystem::path working_dir;
  // The child's environment: ours, with these names set (a value) or
  // removed (none). Later entries win.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
};

// Starts the program with stdin /dev/null, in its own process group, with
// default signal dispositions and an empty signal mask; it inherits no
// descriptor but its three standard streams. Fails with the
// system's reason (spawn or pidfd_open).
Result<ChildProcess> spawn_child(const SpawnSpec& spec);

// The environment for a child: `base` ("NAME=value" entries) with the changes
// applied, in base order, set names appended at the end.
std::vector<std::string> child_environment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace qeln::desktop
