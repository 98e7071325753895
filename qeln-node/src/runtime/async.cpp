#include "runtime/async.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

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

// Threads sharing io_ wake each other for every handler posted; past a few
// of them the wake-ups cost more than the handlers (a peer's request took
// twice as long with eight as with four), and the heavy work is on the
// blocking pool anyway.
constexpr unsigned kSharedIoThreads = 4;

// Defined before the constructor: its unwind path destroys the lanes, which
// needs the complete type.
struct AsyncRuntime::Lane {
  Context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  NativeThread thread;
};

AsyncRuntime::AsyncRuntime(unsigned io_threads, unsigned blocking_threads)
    : connection_lanes_{"qeln-io", io_threads ? io_threads : cores(), {}},
      peer_lanes_{"qeln-peer", io_threads ? io_threads : std::min(cores(), kSharedIoThreads), {}},
      io_threads_(io_threads ? io_threads : std::min(cores(), kSharedIoThreads)),
      io_(static_cast<int>(io_threads_)),
      pool_(blocking_threads ? blocking_threads : std::max(4u, 2 * cores())) {
  g_current.store(this);
}

AsyncRuntime::~AsyncRuntime() {
  io_.stop();
  stop_lanes();
  // Delayed jobs run now, and any posted from here on at once: the pool's
  // join would otherwise wait out their delays.
  {
    std::lock_guard lock(background_mutex_);
    ending_ = true;
    for (auto& timer : delayed_) timer.cancel();
  }
  // A blocking job may still hand its result to a lane: the lanes outlive it.
  pool_.join();
  // Frames still pending go while every context exists: an accept loop on
  // a lane holds work of io_, whose frames may own sockets of a lane.
  for (Lanes* lanes : {&connection_lanes_, &peer_lanes_}) {
    for (auto& lane : lanes->started) lane->io.shutdown();
  }
  io_.shutdown();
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

asio::any_io_executor AsyncRuntime::connection_executor() { return lane_executor(connection_lanes_); }

asio::any_io_executor AsyncRuntime::peer_executor() { return lane_executor(peer_lanes_); }

asio::any_io_executor AsyncRuntime::lane_executor(Lanes& lanes) {
  std::lock_guard lock(lanes_mutex_);
  if (lanes_stopped_) return asio::make_strand(io_);
  if (lanes.started.empty()) {
    for (unsigned i = 0; i < lanes.count; ++i) {
      auto lane = std::make_unique<Lane>();
      asio::io_context* io = &lane->io;
      auto thread = start_thread(lanes.thread_name, kMainWorkerStackBytes, [io] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            report_exception(std::current_exception());
          }
        }
      });
      if (!thread) {
        // Too few threads: the lanes that started carry every connection.
        if (lanes.started.empty()) return asio::make_strand(io_);
        break;
      }
      lane->thread = std::move(*thread);
      lanes.started.push_back(std::move(lane));
    }
  }
  const unsigned at = lanes.next.fetch_add(1, std::memory_order_relaxed) % lanes.started.size();
  return lanes.started[at]->io.get_executor();
}

void AsyncRuntime::run_background(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    report_exception(std::current_exception());
  }
  std::lock_guard lock(background_mutex_);
  if (--background_jobs_ == 0) background_done_.notify_all();
}

void AsyncRuntime::post_background(std::function<void()> fn) {
  {
    std::lock_guard lock(background_mutex_);
    ++background_jobs_;
  }
  asio::post(pool_, [this, fn = std::move(fn)] { run_background(fn); });
}

void AsyncRuntime::post_background_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  std::unique_lock lock(background_mutex_);
  ++background_jobs_;
  if (hurrying_ > 0 || ending_ || delay <= std::chrono::steady_clock::duration::zero()) {
    lock.unlock();
    asio::post(pool_, [this, fn = std::move(fn)] { run_background(fn); });
    return;
  }
  // Cancelled (hurried) or expired, the job runs; the timer goes first, in
  // its own handler (the handler has been moved out of it by then).
  const auto timer = delayed_.emplace(delayed_.end(), pool_.get_executor(), delay);
  timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code&) {
    {
      std::lock_guard guard(background_mutex_);
      delayed_.erase(timer);
    }
    run_background(fn);
  });
}

void AsyncRuntime::wait_for_background_jobs() {
  std::unique_lock lock(background_mutex_);
  ++hurrying_;
  for (auto& timer : delayed_) timer.cancel();
  background_done_.wait(lock, [this] { return background_jobs_ == 0; });
  --hurrying_;
}

void AsyncRuntime::stop_lanes() {
  std::lock_guard lock(lanes_mutex_);
  lanes_stopped_ = true;
  for (Lanes* lanes : {&connection_lanes_, &peer_lanes_}) {
    for (auto& lane : lanes->started) {
      lane->guard.reset();
      lane->io.stop();
    }
  }
  for (Lanes* lanes : {&connection_lanes_, &peer_lanes_}) {
    for (auto& lane : lanes->started) lane->thread.join();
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
  stop_lanes();
}

AsyncRuntime* find_current_runtime() { return g_current.load(); }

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
