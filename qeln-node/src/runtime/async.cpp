#include "runtime/async.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "runtime/thread.h"

namespace qeln {
namespace {

std::atomic<AsyncRuntime*> g_current{nullptr};

// The cores this process may run on (taskset, cpusets), not all the
// machine's: more io threads than cores only add switches.
unsigned cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

AsyncRuntime::AsyncRuntime(unsigned io_threads, unsigned blocking_threads)
    : io_(static_cast<int>(io_threads ? io_threads : cores())),
      pool_(blocking_threads ? blocking_threads : std::max(4u, 2 * cores())),
      io_threads_(io_threads ? io_threads : cores()) {
  g_current.store(this);
}

AsyncRuntime::~AsyncRuntime() {
  io_.stop();
  pool_.join();
  AsyncRuntime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

// An exception escaping a handler must not end an io thread: report it and
// keep running.
void AsyncRuntime::run_io() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      report_exception(std::current_exception());
    }
  }
}

void AsyncRuntime::run_until_stopped() {
  auto guard = asio::make_work_guard(io_);
  std::vector<NativeThread> threads;
  for (unsigned i = 0; i < io_threads_; ++i) {
    // Same stack as the main worker: the asynchronous main may resume on any
    // io thread.
    auto thread = start_thread("qeln-io", kMainWorkerStackBytes, [this] { run_io(); });
    if (!thread) {
      io_.stop();
      for (auto& t : threads) t.join();
      panic("Asenkron runtime başlatılamadı: " + thread.error());
    }
    threads.push_back(std::move(*thread));
  }
  run_io();
  for (auto& t : threads) t.join();
}

AsyncRuntime& current_runtime() {
  AsyncRuntime* runtime = g_current.load();
  if (runtime == nullptr) panic("no asynchronous runtime is running");
  return *runtime;
}

void spawn_detached(asio::awaitable<void> task) {
  asio::co_spawn(current_runtime().io(), std::move(task), [](std::exception_ptr error) {
    if (error) report_exception(error);
  });
}

}  // namespace qeln
