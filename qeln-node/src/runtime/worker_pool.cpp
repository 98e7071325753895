/*
 * Spreads independent jobs over threads by letting each thread claim the next index from a shared
 * counter, so uneven jobs balance themselves. run_claimed_jobs holds the scheme and only needs a
 * way to post a task: WorkerPool gives it its own queue, blocking_pool_runner the runtime's pool.
 * The caller blocks until the last job has ended; the Batch is shared with the posted tasks, as
 * one may start after that.
 */
#include "runtime/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/post.hpp>

#include "ledger/chain.h"
#include "runtime/async.h"

namespace qeln {
namespace {

// One run() call: jobs are claimed by index, by the pool's threads and
// (with caller_helps) the caller, until none is left.
struct Batch {
  Batch(std::size_t n, const std::function<void(std::size_t)>& j) : count(n), job(&j) {}

  void work() {
    for (;;) {
      // With count 3 and two threads, 0, 1 and 2 are handed out once each, then 3 and 4 end the
      // two loops.
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      // A claimed index below count means the caller still waits, so `job`
      // is alive.
      try {
        (*job)(i);
      } catch (...) {
        const std::lock_guard lock(mutex);
        // A failed job still counts as finished below, and the others go on, so the caller's wait
        // ends as usual.
        if (!error) error = std::current_exception();
      }
      if (finished.fetch_add(1) + 1 == count) {
        // Without the mutex the notification could fall between the caller's test of finished and
        // its sleep, and be lost.
        const std::lock_guard lock(mutex);
        done.notify_all();
      }
    }
  }

  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return finished.load() == count; });
  }

  const std::size_t count;
  const std::function<void(std::size_t)>* job;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable done;
  std::exception_ptr error;
};

}  // namespace

void run_claimed_jobs(std::size_t count, const std::function<void(std::size_t)>& job, std::size_t helpers,
                      const std::function<void(std::function<void()>)>& post, bool caller_helps) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>(count, job);
  // For 4 jobs and 7 helpers, 3 tasks are posted when the caller helps and 4 when it does not;
  // more would find nothing to claim.
  helpers = std::min<std::size_t>(helpers, caller_helps ? count - 1 : count);
  for (std::size_t i = 0; i < helpers; ++i) post([batch] { batch->work(); });
  // With no helper at all the caller has to work, or its wait would never end.
  if (caller_helps || helpers == 0) batch->work();
  batch->wait();
  if (batch->error) std::rethrow_exception(batch->error);
}

WorkerPool::WorkerPool(unsigned threads, std::string name) {
  if (threads == 0) threads = 1;
  // Linux refuses a thread name longer than 15 bytes instead of cutting it.
  name.resize(std::min<std::size_t>(name.size(), 15));
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { serve(); });
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::serve() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Reached with an empty queue only when stopping: tasks still queued are run first, so a
      // batch already posted is not left waiting.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();  // a batch's work, which catches what its jobs throw
  }
}

void WorkerPool::run_batch(std::size_t count, const std::function<void(std::size_t)>& job, bool caller_helps) {
  run_claimed_jobs(
      count, job, threads_.size(), [this](std::function<void()> task) { post(std::move(task)); }, caller_helps);
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& job) { run_batch(count, job, true); }

void WorkerPool::run_on_pool(std::size_t count, const std::function<void(std::size_t)>& job) {
  run_batch(count, job, false);
}

ParallelFor WorkerPool::runner() {
  return [this](std::size_t count, const std::function<void(std::size_t)>& job) { run(count, job); };
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failure, as with a kernel mask wider than cpu_set_t, counts as one core.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void use_parallel_chain_checks() {
  const unsigned cores = usable_cores();
  if (cores < 2) return;
  // Lives as long as the process: loads may run until its very end.
  static WorkerPool* const pool = new WorkerPool(cores - 1, "qeln-verify");
  set_replay_runner(pool->runner());
}

ParallelFor blocking_pool_runner() {
  return [](std::size_t count, const std::function<void(std::size_t)>& job) {
    auto pool = current_runtime().blocking_pool().get_executor();
    // usable_cores() is at least 1, so this cannot wrap; on one core it is 0 and the caller runs
    // the jobs alone.
    run_claimed_jobs(
        count, job, usable_cores() - 1,
        [&pool](std::function<void()> task) { boost::asio::post(pool, std::move(task)); }, true);
  };
}

}  // namespace qeln
