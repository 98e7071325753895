#include "runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qeln {
namespace {

// Every job once, spread over the pool's threads and the caller, for both
// forms; the pool-only form never uses the caller's thread.
TEST(WorkerPool, RunsEveryJobOnceOnItsThreads) {
  WorkerPool pool(3, "test-pool");
  EXPECT_EQ(pool.threads(), 3u);
  for (const bool pool_only : {false, true}) {
    std::vector<std::atomic<int>> runs(500);
    std::mutex m;
    std::set<std::thread::id> threads;
    const auto job = [&](std::size_t i) {
      ++runs[i];
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      const std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    };
    pool_only ? pool.run_on_pool(runs.size(), job) : pool.run(runs.size(), job);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_GT(threads.size(), 1u);
    EXPECT_EQ(threads.contains(std::this_thread::get_id()), !pool_only);
  }
  pool.run(0, [](std::size_t) { FAIL() << "no job to run"; });
}

// A failing job does not stop the others; the first failure reaches the
// caller once all have ended, and the pool serves the next call.
TEST(WorkerPool, RethrowsAfterEveryJobEnded) {
  WorkerPool pool(2, "test-pool");
  std::atomic<int> ended{0};
  EXPECT_THROW(pool.run(50,
                        [&](std::size_t i) {
                          ++ended;
                          if (i == 7) throw std::runtime_error("job 7");
                        }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 50);
  std::atomic<int> again{0};
  pool.run(10, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 10);
}

// Callers that outnumber the threads, and jobs that run batches of their
// own on the same pool, all finish: a caller works its own batch through.
TEST(WorkerPool, ManyCallersAndNestedBatchesFinish) {
  WorkerPool pool(2, "test-pool");
  std::atomic<int> leaves{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      pool.run(8, [&](std::size_t) { pool.run(8, [&](std::size_t) { ++leaves; }); });
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(leaves.load(), 6 * 8 * 8);
}

TEST(WorkerPool, UsableCoresFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace qeln
