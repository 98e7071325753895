#pragma once
// Threads of the node's own for CPU-bound work that splits into independent
// jobs: the block checks of a chain replay and the nonce search. They keep
// that work off the I/O threads and the blocking pool, and their number
// follows the cores the process may use. Shorter independent jobs of a
// request (profile key stretching) go to the blocking pool instead.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/parallel.h"

namespace qeln {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one) named `name`.
  WorkerPool(unsigned threads, std::string name);
  // Ends the threads once the jobs already handed to them are done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Runs job(i) once for every i in [0, count) and returns when all have
  // ended; the first exception a job throws is rethrown then. The caller
  // takes jobs too, so the call finishes even while every pool thread is
  // busy with other callers' work.
  void run(std::size_t count, const std::function<void(std::size_t)>& job);
  // The same with every job on the pool's threads; the caller only waits.
  void run_on_pool(std::size_t count, const std::function<void(std::size_t)>& job);

  // A ParallelFor that runs its jobs through run() of this pool (which must
  // outlive it).
  ParallelFor runner();

 private:
  void post(std::function<void()> task);
  void serve();
  void run_batch(std::size_t count, const std::function<void(std::size_t)>& job, bool caller_helps);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The cores this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

// Runs job(i) once for every i in [0, count): `helpers` tasks handed to
// `post` claim jobs by index, and so does the caller when `caller_helps`.
// Returns when every job has ended and rethrows the first exception a job
// threw. A task that starts after the last job was claimed does nothing.
void run_claimed_jobs(std::size_t count, const std::function<void(std::size_t)>& job, std::size_t helpers,
                      const std::function<void(std::function<void()>)>& post, bool caller_helps);

// A ParallelFor on the blocking pool of the runtime running at the time of
// the call: at most usable_cores() - 1 pool tasks beside the caller, which
// takes jobs too, so a busy pool only makes it slower, never stuck.
ParallelFor blocking_pool_runner();

// Makes chain loads and fork choice check blocks on every usable core: a
// process-wide pool of usable_cores() - 1 threads beside the loading thread.
// On a single core the plain replay stays. Call once at start-up.
void use_parallel_chain_checks();

}  // namespace qeln
