#pragma once
// Work the ledger splits into independent jobs, run by whoever calls it. The
// ledger itself starts no thread and takes no lock: the layers above hand it
// a runner that may spread the jobs over threads of their own.

#include <cstddef>
#include <functional>

namespace qeln {

// Runs job(i) once for every i in [0, count) and returns when all have
// ended. The jobs touch disjoint data, so they may run at the same time on
// any threads; the first exception a job throws is rethrown here once every
// job has ended.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// The runner that uses no other thread: the jobs in index order on the
// caller's thread.
void run_in_order(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace qeln
