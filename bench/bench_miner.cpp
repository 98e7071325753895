// The nonce search on the node's miner threads.
//
// MinerThreads: the time to mine three headers at difficulty 24 on one
// thread (mine_nonce, the one-thread search) and on the miner pool
// (miner_threads(): the usable cores minus one), in the same run; both find
// the same nonce. Counters: single_MHps, parallel_MHps (the tries of the
// one-thread search over each time), threads, and ratio = parallel /
// (threads x single) (goal: at least 0.85).
//
// StatusWhileMining: /api/status through the request pipeline on a runtime
// with the node's default threads, once a millisecond, while a block of
// difficulty 27 is mined on the miner pool, and the same with nothing
// mined: counters p99_ms (goal: under 20 ms), idle_p99_ms, requests and
// ratio = p99 / idle p99.

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chain_fixtures.h"
#include "ledger/block.h"
#include "rpc/pipeline.h"
#include "runtime/async.h"
#include "runtime/miner.h"

namespace {

using namespace qeln;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

BlockHeader hard_header(std::uint32_t difficulty, std::uint64_t height) {
  return BlockHeader{1, std::string(64, '0'), std::string(64, 'b'), 1'700'000'000, difficulty, 0, height};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void MinerThreads(benchmark::State& state) {
  WorkerPool pool(miner_threads(), "bench-miner");
  double single = 0, parallel = 0, tries = 0;
  for (auto _ : state) {
    for (std::uint64_t height = 1; height <= 3; ++height) {
      BlockHeader one = hard_header(24, height);
      auto start = Clock::now();
      mine_nonce(one);
      single += seconds_since(start);
      tries += static_cast<double>(one.nonce + 1);
      BlockHeader many = hard_header(24, height);
      start = Clock::now();
      mine_nonce_on(pool, many);
      parallel += seconds_since(start);
      if (!(many == one)) state.SkipWithError("the pool found another nonce");
    }
  }
  const double single_rate = tries / single, parallel_rate = tries / parallel;
  state.counters["single_MHps"] = single_rate / 1e6;
  state.counters["parallel_MHps"] = parallel_rate / 1e6;
  state.counters["threads"] = pool.threads();
  state.counters["ratio"] = parallel_rate / (pool.threads() * single_rate);
}
BENCHMARK(MinerThreads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double p99_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Status requests once a millisecond until `done`; their latencies.
asio::awaitable<void> poll_status(const RpcRequestContext* ctx, const std::atomic<bool>* done,
                                  std::vector<double>* latencies) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    const auto start = Clock::now();
    RpcRequest request;
    request.header.method(http::verb::get);
    request.header.target("/api/status");
    RpcResponse reply = co_await handle_rpc_request(request, *ctx);
    benchmark::DoNotOptimize(reply.body().size());
    latencies->push_back(seconds_since(start));
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void StatusWhileMining(benchmark::State& state) {
  testing::ScratchDir dir;
  RpcRequestContext ctx;
  ctx.chain_path = (dir / "chain.json").string();
  ctx.mempool_path = (dir / "mempool.json").string();
  ctx.known_peers_path = (dir / "known_peers.json").string();
  ctx.client_ip = "127.0.0.1";
  ctx.global_limit_lifted = true;
  fs::copy_file(bench::bench_chain_file(10000), ctx.chain_path);
  // A chain file written within the last second is read again on each
  // request: let it settle, as a node's does between blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::vector<double> mining, idle;
  for (auto _ : state) {
    AsyncRuntime runtime;
    runtime.block_on([](RpcRequestContext* ctx, std::vector<double>* mining,
                        std::vector<double>* idle) -> asio::awaitable<void> {
      std::atomic<bool> idle_done{false};
      std::atomic<bool> done{false};
      {
        // The first request loads and verifies the chain: part of neither figure.
        RpcRequest warm_up;
        warm_up.header.method(http::verb::get);
        warm_up.header.target("/api/status");
        benchmark::DoNotOptimize((co_await handle_rpc_request(warm_up, *ctx)).body().size());
      }
      {
        // Nothing mined: two seconds.
        asio::steady_timer stop(co_await asio::this_coro::executor);
        asio::co_spawn(co_await asio::this_coro::executor, poll_status(ctx, &idle_done, idle), asio::detached);
        stop.expires_after(std::chrono::seconds(2));
        co_await stop.async_wait(asio::use_awaitable);
        idle_done = true;
      }
      asio::co_spawn(co_await asio::this_coro::executor, poll_status(ctx, &done, mining), asio::detached);
      auto mine = [&done] {
        BlockHeader header = hard_header(27, 5);
        mine_nonce_parallel(header);
        done = true;
      };
      co_await run_blocking(std::move(mine));
      asio::steady_timer settle(co_await asio::this_coro::executor);
      settle.expires_after(std::chrono::milliseconds(20));
      co_await settle.async_wait(asio::use_awaitable);
    }(&ctx, &mining, &idle));
  }
  state.counters["p99_ms"] = p99_of(mining) * 1e3;
  state.counters["idle_p99_ms"] = p99_of(idle) * 1e3;
  state.counters["ratio"] = p99_of(mining) / p99_of(idle);
  state.counters["requests"] = static_cast<double>(mining.size());
  state.counters["miner_threads"] = miner_threads();
}
BENCHMARK(StatusWhileMining)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
