#include "runtime/miner.h"

#include <atomic>
#include <mutex>

#include "ledger/block.h"

namespace qeln {
namespace {

// Tries a thread claims at once, and how often it looks whether a lower
// try has already won.
constexpr std::uint64_t kChunk = 1 << 16;
constexpr std::uint64_t kStep = 1 << 12;

std::atomic<unsigned> g_threads{0};

}  // namespace

std::uint64_t mine_nonce_on(WorkerPool& pool, BlockHeader& header) {
  std::atomic<std::uint64_t> next_chunk{0};
  std::atomic<std::uint64_t> best{UINT64_MAX};
  const BlockHeader start = header;
  pool.run_on_pool(pool.threads(), [&](std::size_t) {
    for (;;) {
      const std::uint64_t first = next_chunk.fetch_add(1) * kChunk;
      if (first >= best.load()) return;  // every lower try is someone else's
      for (std::uint64_t at = first; at < first + kChunk; at += kStep) {
        if (at >= best.load()) return;
        if (const auto hit = search_nonces(start, at, kStep)) {
          std::uint64_t known = best.load();
          while (*hit < known && !best.compare_exchange_weak(known, *hit)) {
          }
          return;  // the rest of this chunk lies above the hit
        }
      }
    }
  });
  advance_nonce(header, best.load());
  return header.nonce;
}

void set_miner_threads(unsigned threads) { g_threads.store(threads); }

unsigned miner_threads() {
  const unsigned set = g_threads.load();
  if (set != 0) return set;
  const unsigned cores = usable_cores();
  return cores > 1 ? cores - 1 : 1;
}

std::uint64_t mine_nonce_parallel(BlockHeader& header) {
  // Lives as long as the process: a block may be mined until its very end.
  static WorkerPool* const pool = new WorkerPool(miner_threads(), "qeln-miner");
  return mine_nonce_on(*pool, header);
}

}  // namespace qeln
