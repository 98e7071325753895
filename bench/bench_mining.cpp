// Mining a block out of a full mempool: building the block from 20,000
// pooled transfers within the P2P message limit, and the whole --mine-mempool
// cycle on files (load chain and pool, build, mine, validate, commit).
// Counters: peak heap bytes during the operation, transactions taken and
// left, and the Block reply's size against the frame limit.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "ledger/chain_file.h"
#include "ledger/clock.h"
#include "ledger/consensus.h"
#include "ledger/mempool.h"
#include "ledger/mining.h"
#include "ledger/transaction.h"

// ---- heap accounting: live bytes and their peak since the last reset

namespace {
// Live bytes are counted in malloc_usable_size units, on allocation and on free alike, so a block
// takes off exactly what it added even when malloc handed out more than was asked. Only memory
// that passes through the operators below is counted; a direct malloc is not.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// fetch_add returns the total before the addition, so the size is added once more to get the total
// that includes this block: with 100 live and a block of 24, it returns 100 and now is 124.
void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  // A failed exchange reloads peak with the current value, so the loop ends once this total is
  // stored or another thread has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// Must run before the block is released, because malloc_usable_size reads a block that is still
// allocated.
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 100 bytes at alignment 64 become 128.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// free releases blocks of both malloc and aligned_alloc, so this one function can serve the plain,
// sized and aligned forms of delete.
void counted_free(void* p) noexcept {
  note_free(p);
  std::free(p);
}

// Peak heap above what was live when it was created.
class HeapPeak {
 public:
  // The peak is one global, so a new HeapPeak also resets the figure an older one reads: use one
  // at a time.
  HeapPeak() : base_(g_live.load()) { g_peak.store(base_); }
  double bytes() const { return static_cast<double>(g_peak.load() - base_); }

 private:
  std::int64_t base_;
};
}  // namespace

// These replace the global operators for the whole program, so library containers and other
// threads are counted too. The sized forms of delete ignore the size they get, since the count
// relies on the usable size.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace qeln {
namespace {

constexpr std::size_t kPoolSize = 20'000;
constexpr std::uint64_t kFrameLimit = 4'194'304;  // the default max_message_size_bytes
constexpr std::uint64_t kCoinValue = 3'000;
constexpr std::uint64_t kFee = 100;

// A chain whose last block fans one coinbase out into kPoolSize small
// outputs, and a pool of one signed transfer per output.
struct FullPool {
  Chain chain;
  Mempool pool;
};

// Built on the first call and shared, unchanged, by both benchmarks, which call it before their
// timed loops so that signing 20,000 transfers is not measured.
const FullPool& full_pool() {
  static const FullPool built = [] {
    const testing::TestWallet miner = testing::test_wallet("bench mining miner");
    const testing::TestWallet bob = testing::test_wallet("bench mining bob");
    FullPool f;
    f.chain = testing::make_chain(3, miner);
    const Transaction& coinbase = f.chain.blocks[1].transactions.front();
    const Utxo source = f.chain.utxos.entries.at(outpoint_key(compute_txid_hex(coinbase), 0));
    std::vector<TxOutput> outputs(kPoolSize, TxOutput{kCoinValue, miner.address});
    // The change goes last so that outputs 0 to 19,999 are the small coins the loop below looks up
    // by index. The source coin must cover 20,000 x 3,000 + 100 = 60,000,100.
    outputs.push_back(TxOutput{source.output.value - kCoinValue * kPoolSize - kFee, miner.address});
    const Transaction fan_out = testing::make_spend({source}, std::move(outputs), miner);
    testing::mine_onto(f.chain, {fan_out}, miner);

    const std::string fan_id = compute_txid_hex(fan_out);
    f.pool = new_mempool();
    // Each transfer spends a coin of 3,000, and its fee runs from 100 (i = 0, paying 2,900) to 196
    // (i = 96, paying 2,804), then starts again at i = 97.
    for (std::uint32_t i = 0; i < kPoolSize; ++i) {
      const Utxo& coin = f.chain.utxos.entries.at(outpoint_key(fan_id, i));
      // Distinct amounts, so the mining order is a real sort.
      Transaction tx = testing::make_spend({coin}, {TxOutput{kCoinValue - kFee - i % 97, bob.address}}, miner);
      std::string id = compute_txid_hex(tx);
      // The id serves as a key here before the next line moves it into the other map.
      f.pool.first_seen_unix[id] = unix_now();
      f.pool.transactions.emplace(std::move(id), std::move(tx));
    }
    // The loop fills the maps directly, so the index is derived from them in one go once they are
    // complete.
    rebuild_mempool_index(f.pool);
    return f;
  }();
  return built;
}

void BM_BuildMempoolBlock(benchmark::State& state) {
  const FullPool& f = full_pool();
  const std::uint64_t limit = state.range(0) == 0 ? UINT64_MAX : kFrameLimit;
  double peak = 0, reply = 0, taken = 0, left = 0;
  for (auto _ : state) {
    // Created anew in each iteration, so the fixture's own memory is in the base and not in the
    // peak.
    const HeapPeak heap;
    auto built = build_mempool_block(f.chain, f.pool, TEST_MINER_ADDRESS, limit);
    // The result has two levels, a failure and an empty success; either one ends the benchmark, as
    // there is no block to measure.
    if (!built || !*built) {
      state.SkipWithError("no block");
      return;
    }
    // Read before the reply is sized, so that whatever block_reply_size allocates stays out of the
    // peak. The counters keep the last iteration's figures.
    peak = heap.bytes();
    reply = static_cast<double>(block_reply_size((*built)->block));
    taken = static_cast<double>((*built)->txids.size());
    left = static_cast<double>((*built)->left_out);
    benchmark::DoNotOptimize(built);
  }
  state.counters["peak_heap_MiB"] = peak / (1024 * 1024);
  state.counters["reply_bytes"] = reply;
  state.counters["frame_limit"] = static_cast<double>(kFrameLimit);
  state.counters["txs_in_block"] = taken;
  state.counters["txs_left"] = left;
}
// Arg 1: within the default frame limit; arg 0: every pool transaction.
BENCHMARK(BM_BuildMempoolBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MineMempoolCommand(benchmark::State& state) {
  const FullPool& f = full_pool();
  testing::ScratchDir dir;
  const auto chain_path = dir / "chain.json";
  const auto pool_path = dir / "mempool.json";
  double peak = 0, reply = 0, left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Both files are written again in each iteration, because the command commits to them and the
    // next run must start from the same chain and full pool. This happens with the timer paused.
    if (!save_chain(f.chain, chain_path) || !save_mempool(f.pool, pool_path)) {
      state.SkipWithError("cannot write the files");
      return;
    }
    // Taken after the saves, so their buffers do not raise the peak that is reported for the
    // command.
    const HeapPeak heap;
    state.ResumeTiming();
    MiningRequest request{chain_path, false, pool_path, std::string(TEST_MINER_ADDRESS), kFrameLimit};
    auto mined = mine_into_chain_file(request);
    state.PauseTiming();
    if (!mined) {
      state.SkipWithError(mined.error().message.c_str());
      return;
    }
    peak = heap.bytes();
    reply = static_cast<double>(block_reply_size(chain_tip(mined->chain)));
    left = static_cast<double>(mined->left_out);
    // The timer must be running again when the iteration ends, since the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.counters["peak_heap_MiB"] = peak / (1024 * 1024);
  state.counters["reply_bytes"] = reply;
  state.counters["frame_limit"] = static_cast<double>(kFrameLimit);
  state.counters["txs_left"] = left;
}
BENCHMARK(BM_MineMempoolCommand)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace qeln

BENCHMARK_MAIN();
