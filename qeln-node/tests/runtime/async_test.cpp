/*
 * Exercises the coroutine runtime: blocking jobs awaited from a coroutine, detached tasks,
 * background jobs with or without a delay, and how a panic travels out of each. A test builds an
 * AsyncRuntime and either drives a main coroutine with block_on or posts jobs and waits for them.
 * Panics are observed through a process-wide hook, which HookRecorder swaps in and later puts
 * back. Locals that jobs refer to must outlive those jobs, which decides several declaration
 * orders below.
 */
#include "runtime/async.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qeln {
namespace {

// Collects the messages reported through the panic hook while alive.
class HookRecorder {
 public:
  // The old hook is taken in the initialiser, before the new one is set. The new one captures
  // this, so the recorder has to be declared before the runtime: it's then destroyed after it,
  // when no worker can still report.
  HookRecorder() : previous_(take_panic_hook()) {
    set_panic_hook([this](const PanicInfo& info) {
      // Panics are reported on whichever thread they happen, so the list is locked here and copied
      // out under the same lock.
      std::lock_guard lock(mutex_);
      messages_.push_back(info.message);
    });
  }
  ~HookRecorder() { set_panic_hook(previous_); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  PanicHook previous_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(AsyncTest, RunBlockingRunsOffTheIoThreadAndResumesWithTheResult) {
  AsyncRuntime runtime(2, 2);
  auto main = []() -> asio::awaitable<int> {
    const auto io_thread = std::this_thread::get_id();
    // The id is captured by value because the job runs on another thread while the coroutine is
    // suspended.
    auto job = [io_thread] {
      EXPECT_NE(std::this_thread::get_id(), io_thread);
      return 41;
    };
    const int value = co_await run_blocking(std::move(job));
    // A job without a result takes its own path through run_blocking, since there is no value to
    // hand back.
    auto nothing = [] {};
    co_await run_blocking(std::move(nothing));
    co_return value + 1;
  };
  EXPECT_EQ(runtime.block_on(main()), 42);
}

TEST(AsyncTest, PanicInABlockingJobReachesTheAwaiterAndIsReportedOnce) {
  HookRecorder hook;
  AsyncRuntime runtime(2, 2);
  auto main = []() -> asio::awaitable<std::string> {
    auto job = []() -> int { panic("job broke"); };
    try {
      co_await run_blocking(std::move(job));
    } catch (const BlockingJobPanic& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  };
  EXPECT_EQ(runtime.block_on(main()), "job broke");
  // One entry shows that rethrowing in the awaiter, as BlockingJobPanic, doesn't report the panic
  // a second time.
  EXPECT_EQ(hook.messages(), std::vector<std::string>{"job broke"});
}

TEST(AsyncTest, PanicInADetachedTaskEndsOnlyThatTask) {
  HookRecorder hook;
  AsyncRuntime runtime(2, 2);
  std::atomic<bool> other_finished{false};
  auto main = [&]() -> asio::awaitable<int> {
    spawn_detached([]() -> asio::awaitable<void> {
      panic("task broke");
      // Never reached, but it makes the lambda a coroutine. Without it the panic would be thrown
      // while the argument is evaluated, inside main itself.
      co_return;
    }());
    spawn_detached([]() -> asio::awaitable<void> {
      auto job = []() -> int { panic("awaited job broke"); };
      co_await run_blocking(std::move(job));  // not caught: the task ends
    }());
    // The flag is a parameter and not a capture because the closure is a temporary that dies at
    // the end of this statement. Parameters live in the coroutine frame, so the reference is still
    // there when the timer fires.
    spawn_detached([](std::atomic<bool>& finished) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      finished = true;
    }(other_finished));
    // Main must outlast the other tasks, as block_on drops what is pending when it returns: 200 ms
    // against the 20 ms timer.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await wait.async_wait(asio::use_awaitable);
    co_return 7;
  };
  EXPECT_EQ(runtime.block_on(main()), 7);
  EXPECT_TRUE(other_finished);
  auto messages = hook.messages();
  // The two panics come from independent tasks in no fixed order, so they are sorted before
  // comparing.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"awaited job broke", "task broke"}));
}

TEST(AsyncTest, BackgroundJobsAreWaitedForWithTheOnesTheyStartAndTheirPanicsReported) {
  HookRecorder hook;
  AsyncRuntime runtime(1, 2);
  std::atomic<int> ended{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    runtime.post_background([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ended;
    });
  }
  runtime.post_background([&] {
    // Handed on from a job: waited for too.
    runtime.post_background([&] { ++ended; });
    panic("save broke");
  });
  // Releasing only after 50 ms makes the wait really block; jobs already done would prove nothing.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  runtime.wait_for_background_jobs();
  // Three released jobs plus the one handed on make 4. The job that panics doesn't count itself,
  // yet its panic must not stop the wait.
  EXPECT_EQ(ended, 4);
  releaser.join();
  EXPECT_EQ(hook.messages(), std::vector<std::string>{"save broke"});
  runtime.wait_for_background_jobs();  // none left: returns at once
}

TEST(AsyncTest, DelayedBackgroundJobsRunAtOnceWhenWaitedForOrAtTheEnd) {
  // Declared outside the block because the runtime's destructor still runs jobs that add to it.
  // on_its_own can live inside, as its job has finished before the block ends.
  std::atomic<int> ran{0};
  {
    AsyncRuntime runtime(1, 2);
    std::atomic<bool> on_its_own{false};
    runtime.post_background_after(std::chrono::milliseconds(20), [&] { on_its_own = true; });
    while (!on_its_own) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // its time came, nobody waiting
    // An hour away each: a wait, and then the end, cut the delay short.
    runtime.post_background_after(std::chrono::hours(1), [&] { ++ran; });
    runtime.post_background_after(std::chrono::hours(1), [&] {
      ++ran;
      runtime.post_background_after(std::chrono::hours(1), [&] { ++ran; });  // handed on while waited for
    });
    runtime.wait_for_background_jobs();
    // One plain job, one that hands on another, and the one handed on: 1 + 1 + 1 = 3. The two
    // posted next are left to the destructor, which brings the total to 5.
    EXPECT_EQ(ran, 3);
    runtime.post_background_after(std::chrono::hours(1), [&] { ++ran; });
    runtime.post_background_after(std::chrono::milliseconds(0), [&] { ++ran; });
  }
  EXPECT_EQ(ran, 5);
}

TEST(AsyncTest, BlockOnRethrowsTheMainsPanicAndDropsPendingTasks) {
  AsyncRuntime runtime(2, 2);
  auto main = []() -> asio::awaitable<void> {
    spawn_detached([]() -> asio::awaitable<void> {
      // An hour is far beyond what a test can take, so a runtime that waited for this task instead
      // of dropping it would hang here.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }());
    panic("main broke");
    co_return;
  };
  EXPECT_THROW(runtime.block_on(main()), Panic);
  EXPECT_EQ(&current_runtime(), &runtime);
}

}  // namespace
}  // namespace qeln
