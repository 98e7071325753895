/*
 * Runs the asynchronous main on a worker thread and turns its result, or a failure carried back
 * from that thread, into the process's exit code. Two helper threads run beside it, one waiting
 * for a stop signal and one for the parent process's end, and both finish through
 * exit_process_now. The signal handler and its thread share one pipe, which has to exist before
 * the handler is installed.
 */
#include "runtime/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ledger/descriptor.h"
#include "ledger/text.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/thread.h"

namespace qeln {

std::optional<std::uint32_t> parse_parent_pid(std::string_view value) {
  auto pid = parse_unsigned_decimal(value, UINT32_MAX);
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

void wait_for_process_exit(std::uint32_t pid) {
  // kill reads 0 and negative pids as groups of processes, and 4294967295 would turn into -1 as a
  // pid_t, so such values never reach the calls below.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) {
    // A process already gone gives ESRCH and counts as ended, so the watchdog then ends this
    // process at once.
    if (errno != ENOSYS) return;
    // Kernels without pidfd: look (signal 0 sends nothing) twice a second.
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return;
  }
  // A pidfd turns readable when its process ends; with no time-out, only an interrupted poll needs
  // repeating.
  pollfd watched{pidfd.get(), POLLIN, 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
}

void parent_watchdog_thread(std::uint32_t pid) {
  wait_for_process_exit(pid);
  exit_process_now(0);
}

namespace {

// The signal handler's only work: one byte into the pipe the stop thread
// waits on (a handler may do almost nothing else safely).
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  // The handler may interrupt code that has yet to read errno from its own failed call, so write
  // must not change it.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void stop_on_signals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;  // the default end, then
    auto stopper = start_thread("qeln-signals", 256 * 1024, [] {
      char byte = 0;
      while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      exit_process_now(0);
    });
    if (!stopper) return;
    // Handlers go in last: without the pipe and its reader, a caught signal would be swallowed
    // instead of ending the process.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  });
}

int run_async_main(const AsyncMain& async_main, std::vector<std::string> args) {
  // The optional lets the try cover construction alone; exceptions from async_main go on to the
  // caller.
  std::optional<AsyncRuntime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    panic(std::string("Asenkron runtime başlatılamadı: ") + e.what());
  }
  return runtime->block_on(async_main(std::move(args)));
}

int node_main(std::vector<std::string> args, AsyncMain async_main) {
  install_crash_log_hook(log_folder_from_environment(), "node");
  stop_on_signals();
  try {
    const char* parent = std::getenv("QELN_DESKTOP_PARENT_PID");
    if (parent != nullptr && is_valid_utf8(parent)) {
      if (auto pid = parse_parent_pid(parent)) {
        auto watchdog = start_thread("", 256 * 1024, [p = *pid] { parent_watchdog_thread(p); });
        if (!watchdog) panic("failed to spawn thread: " + watchdog.error());
        // Detached when the handle goes out of scope: nobody joins it.
      }
    }

    int exit_code = 0;
    bool worker_panicked = false;
    std::string worker_message;
    // Capturing locals by reference holds because the join below comes before they go; it also
    // makes the worker's writes visible here without a lock.
    auto worker = start_thread("qeln-main", kMainWorkerStackBytes, [&] {
      try {
        exit_code = run_async_main(async_main, std::move(args));
      } catch (...) {
        const auto error = std::current_exception();
        report_exception(error);
        worker_panicked = true;
        worker_message = exception_message(error);
      }
    });
    if (!worker) panic("Main worker thread başlatılamadı: " + worker.error());
    worker->join();
    if (worker_panicked) panic("Main worker thread panic etti: " + worker_message);
    return exit_code;
  } catch (...) {
    report_exception(std::current_exception());
    return 101;
  }
}

}  // namespace qeln
