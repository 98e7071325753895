/*
 * Starts programs and follows each one to its end through a pidfd. spawn_child prepares
 * environment, arguments and descriptors, spawns, and returns a ChildProcess holding the pidfd. A
 * child can be reaped once, so try_wait and wait store its status in exited_, and each operation
 * looks there before touching the pidfd. kill only sends the signal; a call to try_wait or wait
 * must follow to reap the child, whereas terminate does both.
 */
#include "state/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

extern char** environ;

namespace qeln::desktop {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Through syscall(2): glibc 12's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// si_status holds the exit code after a normal exit and the signal number otherwise: exit 75 gives
// {code, 75}, a SIGKILL gives {signal, 9}.
ExitStatus status_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::code, info.si_status};
  return {ExitStatus::Kind::signal, info.si_status};
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::code) return fmt::format("exit code: {}", status.value);
  // The abbreviation comes without "SIG", and is null for a number the library has no name for;
  // then the number stands alone.
  const char* abbrev = ::sigabbrev_np(status.value);
  if (abbrev == nullptr) return fmt::format("signal: {}", status.value);
  return fmt::format("signal: {} (SIG{})", status.value, abbrev);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), exited_(other.exited_) {}

// Replacing a handle sends no signal to the child it held before; end and reap that child first if
// it should not run on.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    exited_ = other.exited_;
  }
  return *this;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (exited_) return exited_;
  if (!pidfd_) return std::unexpected(std::string("no child process handle"));
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
    return std::unexpected(errno_text(errno));
  }
  // With WNOHANG, waitid also succeeds while the child still runs, and leaves si_pid at 0.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  exited_ = status_from_siginfo(info);
  return exited_;
}

Status ChildProcess::kill() {
  if (exited_) return {};
  if (!pidfd_) return std::unexpected(std::string("no child process handle"));
  // ESRCH means the process is already gone, which is what the caller wanted. The signal reaches
  // this one process, not others in its group.
  if (send_signal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

Result<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (exited_) return *exited_;
  if (!pidfd_) return std::unexpected(std::string("no child process handle"));
  if (send_signal(pidfd_.get(), SIGTERM) != 0 && errno != ESRCH) return std::unexpected("kill: " + errno_text(errno));
  // The pidfd becomes readable when the child ends.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Rounded up: a truncated wait would kill up to a millisecond before the grace ends.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    // A failed poll is not reported; it only cuts the grace short, and the check below decides
    // whether SIGKILL is needed.
    if (ready < 0 && errno != EINTR) break;
  }
  // A child that ends just after this check stays unreaped, so the SIGKILL changes nothing and
  // wait returns its real status, possibly an exit code.
  if (auto ended = try_wait(); ended && *ended) return **ended;
  if (send_signal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) return std::unexpected("kill: " + errno_text(errno));
  auto status = wait();
  if (!status) return std::unexpected("wait: " + status.error());
  return status;
}

Result<ExitStatus> ChildProcess::wait() {
  if (exited_) return *exited_;
  if (!pidfd_) return std::unexpected(std::string("no child process handle"));
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    // A signal handled by this thread can interrupt the wait, which then starts again.
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  exited_ = status_from_siginfo(info);
  return *exited_;
}

// Entries named in the changes are dropped from the base, then the last change for each name is
// applied. With base A=1, B=2, C=3 and changes B=9, A removed, B=7, the result is C=3, B=7.
std::vector<std::string> child_environment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // An entry without "=" is taken whole as its name, since substr accepts npos as length.
  auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  auto changed = [&](std::string_view name) {
    for (const auto& change : changes) {
      if (change.first == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const std::string& entry : base) {
    if (!changed(name_of(entry))) out.push_back(entry);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& [name, value] = changes[i];
    bool overridden = false;
    // A later change for the same name wins even if it removes the name, so the earlier value is
    // not added.
    for (std::size_t j = i + 1; j < changes.size(); ++j) overridden |= changes[j].first == name;
    if (!overridden && value) out.push_back(name + "=" + *value);
  }
  return out;
}

Result<ChildProcess> spawn_child(const SpawnSpec& spec) {
  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  std::vector<std::string> env = child_environment(base, spec.env_changes);
  // envp, like argv below, points into the strings of its vector, which must not change or go away
  // before posix_spawn returns. Both lists end with a null pointer.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = spec.program.string();
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child carries out the file actions in the order they are added. Closing everything above
  // stderr has to come last, because the descriptors given for stdout and stderr are themselves
  // among those closed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.stdout_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (spec.stderr_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const std::string cwd = spec.working_dir.string();
  // The directory changes before the program is executed, so a relative program path is resolved
  // from working_dir. An empty one keeps the parent's directory.
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing else of ours: a descriptor a library or our launcher left
  // inheritable (a pipe whose reader waits for its end) stays here.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Blocked and ignored signals would survive into the new program; a child that inherited a
  // blocked SIGTERM would sit out the whole grace in terminate.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(errno_text(rc));

  // Nobody else reaps our children, so the pid cannot be reused before this.
  Descriptor pidfd(open_pidfd(pid));
  if (!pidfd) {
    // Without a pidfd the child could not be managed, so it is killed and reaped here; errno is
    // saved first because those calls may change it.
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("pidfd_open: " + errno_text(err));
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return ChildProcess(pid, std::move(pidfd));
}

}  // namespace qeln::desktop
