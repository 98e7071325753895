#pragma once
// The node's asynchronous runtime on Boost.Asio with C++20 coroutines.
//
// One multi-thread io_context carries network I/O and timers (beside it,
// single-thread contexts carry the HTTP API's connections, and others the
// peer-to-peer listener's); a bounded thread pool carries blocking work
// (chain loads and verification, nonce search, PBKDF2, HTTP fetches). Tasks
// are boost::asio::awaitable coroutines.
//
// Contracts for the other subsystems:
// - Only one AsyncRuntime exists at a time; current_runtime() names it while
//   it is alive (the node's lives for the whole asynchronous main).
// - Never block an io thread for long: wrap such work in run_blocking().
// - A task started with spawn_detached() that ends by an exception (a Panic or
//   anything else) is reported through the panic hook (crash.log) and ends
//   alone; the program goes on.
// - g++ 12 destroys some temporaries of a co_await expression twice: bind
//   every argument that has a destructor (strings, lambdas with captures,
//   records) to a named local first, then co_await f(std::move(local)).
// - A lambda coroutine keeps its captures in the closure, which a call like
//   spawn_detached([&]() -> awaitable<void> {...}()) destroys at once: give
//   such lambdas no captures and pass what they need as parameters (those
//   are copied into the coroutine frame).
// - When the asynchronous main completes, the runtime stops: detached tasks
//   still pending are dropped (their frames destroyed, never resumed).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/panic_hook.h"

namespace qeln {

namespace asio = boost::asio;

class AsyncRuntime {
 public:
  // io_threads / blocking_threads of 0 pick the defaults: one connection
  // context per core, at most four threads on the shared io_context and as
  // many peer contexts, and a blocking pool of twice the cores (at least 4).
  // A given io_threads is all three counts.
  explicit AsyncRuntime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }

  // For a connection whose handlers are short (the HTTP API): the executor
  // of one of the single-thread connection contexts, taken in turn. A
  // connection kept on one thread needs no strand and shares no queue lock
  // or timer queue with the others. Their threads start on first use and
  // stop with the runtime; after that, a strand of io().
  asio::any_io_executor connection_executor();

  // For the peer-to-peer listener: the executor of one of its own
  // single-thread contexts, taken in turn, started and stopped as the
  // connection contexts are. A header page or a block copy served there
  // takes milliseconds, and on a connection context every HTTP request
  // dealt to it would wait behind it.
  asio::any_io_executor peer_executor();

  // Runs fn on the blocking pool with nobody awaiting it (a file saved
  // behind a reply). An exception from fn is reported by the panic hook.
  // Such jobs are counted, so that whoever owns the runtime can wait for
  // them before the files or statics they use go away.
  void post_background(std::function<void()> fn);
  // post_background once `delay` has passed (a file written behind a burst
  // of changes), counted from now. The job runs at once instead when its
  // runtime's owner waits for the background jobs or the runtime ends, so a
  // deferred write is never lost to an orderly end nor run after it.
  void post_background_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Blocks until every job handed to post_background (or to
  // post_background_after, whose delays are cut short) has ended, those it
  // hands on included. The destructor does the same.
  void wait_for_background_jobs();

  // Runs main to completion; the calling thread helps run the io_context.
  // Returns main's value or rethrows its exception. Then the runtime is
  // stopped: call block_on once per runtime.
  template <class T>
  T block_on(asio::awaitable<T> main);

 private:
  // An io_context whose pending handlers can be destroyed while it and the
  // other contexts still exist: a frame left on one may hold an executor or
  // a socket of another.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  struct Lane;
  // Single-thread contexts of one kind, started together on first use.
  struct Lanes {
    const char* thread_name;
    unsigned count;
    std::vector<std::unique_ptr<Lane>> started;
    std::atomic<unsigned> next{0};
  };
  asio::any_io_executor lane_executor(Lanes& lanes);
  void run_until_stopped();
  void run_io();
  void stop_lanes();
  void run_background(const std::function<void()>& fn);

  // Declared first, so destroyed last: the frames that io_ still holds may
  // own sockets of a lane.
  std::mutex lanes_mutex_;
  Lanes connection_lanes_;
  Lanes peer_lanes_;
  bool lanes_stopped_ = false;

  std::mutex background_mutex_;
  std::condition_variable background_done_;
  std::size_t background_jobs_ = 0;
  // While a wait for the jobs or the end is on, a delayed job starts at once.
  unsigned hurrying_ = 0;
  bool ending_ = false;

  unsigned io_threads_;  // threads on io_, the caller of block_on besides
  Context io_;
  asio::thread_pool pool_;
  // The timers (on pool_) of delayed jobs not yet started, under
  // background_mutex_; destroyed before the pool (none is left by then).
  std::list<asio::steady_timer> delayed_;
};

// The runtime alive now; panics when there is none.
AsyncRuntime& current_runtime();
// The runtime alive now, or null.
AsyncRuntime* find_current_runtime();

// Runs fn() on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. When fn throws, the exception is rethrown in the
// awaiting coroutine; a panic is first reported by the hook (once) and then
// arrives as BlockingJobPanic. The result type must be default-constructible.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

// Starts task on the current runtime's io_context and forgets it. An
// exception that ends it is reported by the panic hook.
void spawn_detached(asio::awaitable<void> task);

// ---- implementation ----

template <class T>
T AsyncRuntime::block_on(asio::awaitable<T> main) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e) {
      error = e;
      result.emplace(true);
      io_.stop();
    });
  } else {
    asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e, T value) {
      error = e;
      result.emplace(std::move(value));
      io_.stop();
    });
  }
  run_until_stopped();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<R> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        co_return;
      } else {
        co_return fn();
      }
    } catch (const BlockingJobPanic&) {
      throw;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      report_exception(error);
      throw BlockingJobPanic(exception_message(error));
    }
  };
  auto pool = current_runtime().blocking_pool().get_executor();
  co_return co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
}

}  // namespace qeln
