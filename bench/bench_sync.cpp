// Header sync and block download from a node on loopback, and ping latency
// against a node serving a long chain.
//
// SyncFromPeer/N/P: a node holding only the genesis block syncs N blocks from
// a listening node (both in this process): hello, header pages, the N block
// requests (each on its own connection, P in flight at once; P = 1 is one
// after another), fork choice and the writes. Its figure `sync_ms` comes
// with the baseline measured in the same run, `load_ms` = load_chain of the
// synced chain file (read, parse, replay from genesis), and `ratio` =
// sync_ms / load_ms (goal at 10,000 blocks with 4 in flight: at most 2).
// `us_per_block` should stay flat from 2,500 to 10,000 blocks (time linear
// in the blocks synced); peak_MB is the resident peak of the process
// during the sync, serving side included. The serving node verifies its
// chain once before the first sync, as a node does at start
// (`served_load_ms`, not part of sync_ms).
//
// SyncSignedFromPeer/N/P: the same with the shared benchmark chain
// (chain_fixtures.h: each block a coinbase and three signed transfers), whose
// load checks every signature.
//
// Ping/N: one Ping round trip (a connection each) against a node whose chain
// file holds N blocks. Pings never load the chain, so the latency should not
// depend on N. PingDuringDownload/N: the same while another client keeps
// fetching blocks from that node (each GetBlock loads the verified chain).
//
// The coinbase-only chains (difficulty 4) are generated once per run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "../qeln-node/tests/p2p/serving_node.h"
#include "chain_fixtures.h"
#include "ledger/chain_file.h"
#include "ledger/verified_chain.h"
#include "p2p/outbound.h"
#include "p2p/sync.h"
#include "peak_rss.h"

namespace {

using namespace qeln;
using qeln::testing::ScratchDir;

const Chain& coinbase_chain(std::size_t blocks) {
  static std::map<std::size_t, Chain> chains;
  auto it = chains.find(blocks);
  if (it == chains.end()) {
    it = chains.emplace(blocks, qeln::testing::make_chain(blocks, qeln::testing::test_wallet("bench-miner"))).first;
  }
  return it->second;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A node serving a chain file from a folder of its own.
struct ServedChain {
  explicit ServedChain(const Chain& chain) {
    if (!save_chain(chain, dir / "chain.json")) throw std::runtime_error("save");
    start();
  }
  explicit ServedChain(const std::filesystem::path& file) {
    std::filesystem::copy_file(file, dir / "chain.json");
    start();
  }
  void start() {
    // As many threads as a node of its own would have.
    node.emplace(dir.path(), 0, 64, 0, 0);
  }
  // A node verifies its chain at start, before it serves a peer: the syncs
  // then time the sync alone, not the serving node's start.
  void verify_as_at_start() {
    const auto load_start = std::chrono::steady_clock::now();
    if (!load_verified_chain(dir / "chain.json")) throw std::runtime_error("served chain does not load");
    served_load_ms = seconds_since(load_start) * 1e3;
  }
  ScratchDir dir;
  std::optional<p2p::testing::ServingNode> node;
  double served_load_ms = 0;  // the serving node's own verification at start
};

// Syncs `blocks` blocks from `served` into a fresh folder holding `genesis`,
// once per iteration; the counters of SyncFromPeer.
void sync_iterations(benchmark::State& state, ServedChain& served, const Chain& genesis, std::size_t blocks,
                     p2p::SyncOptions options) {
  served.verify_as_at_start();
  double sync_seconds = 0;
  double load_seconds = 0;
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir local;
    if (!save_chain(genesis, local / "chain.json")) state.SkipWithError("save");
    bench::reset_peak_rss();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto result = served.node->run(p2p::sync_with_peer(served.node->address(), (local / "chain.json").string(),
                                                       (local / "mempool.json").string(),
                                                       (local / "orphans.json").string(), options));
    sync_seconds += seconds_since(start);
    state.PauseTiming();
    peak_kb = std::max(peak_kb, bench::peak_rss_kb());
    if (!result || result->local_after != blocks) {
      state.SkipWithError(result ? "nothing adopted" : result.error().c_str());
      break;
    }
    // The baseline: the same chain loaded from disk, in this run.
    const auto load_start = std::chrono::steady_clock::now();
    auto loaded = load_chain(local / "chain.json");
    load_seconds += seconds_since(load_start);
    if (!loaded) state.SkipWithError("load_chain");
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["sync_ms"] = sync_seconds * 1e3 / runs;
  state.counters["load_ms"] = load_seconds * 1e3 / runs;
  state.counters["ratio"] = load_seconds > 0 ? sync_seconds / load_seconds : 0;
  state.counters["us_per_block"] = sync_seconds * 1e6 / runs / static_cast<double>(blocks);
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["served_load_ms"] = served.served_load_ms;
}

void SyncFromPeer(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  ServedChain served(coinbase_chain(blocks));
  sync_iterations(state, served, qeln::testing::make_chain(0, qeln::testing::test_wallet("bench-miner")), blocks,
                  p2p::SyncOptions{static_cast<std::size_t>(state.range(1))});
}
BENCHMARK(SyncFromPeer)
    ->ArgNames({"blocks", "in_flight"})
    ->Args({2500, 4})
    ->Args({5000, 4})
    ->Args({10000, 4})
    ->Args({10000, 1})
    ->Args({10000, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void SyncSignedFromPeer(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  const auto file = bench::bench_chain_file(blocks);
  ServedChain served(file);
  auto full = load_chain(file);
  if (!full) {
    state.SkipWithError("load_chain");
    return;
  }
  sync_iterations(state, served, qeln::testing::chain_prefix(*full, 1), blocks,
                  p2p::SyncOptions{static_cast<std::size_t>(state.range(1))});
}
BENCHMARK(SyncSignedFromPeer)
    ->ArgNames({"blocks", "in_flight"})
    ->Args({2500, 4})
    ->Args({10000, 4})
    ->Args({10000, 8})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

asio::awaitable<bool> ping_once(std::string peer) {
  auto reply = co_await p2p::request_ping(std::move(peer), 42);
  co_return reply.has_value();
}

void time_pings(benchmark::State& state, p2p::testing::ServingNode& node) {
  for (auto _ : state) {
    if (!node.run(ping_once(node.address()))) {
      state.SkipWithError("ping failed");
      break;
    }
  }
}

void Ping(benchmark::State& state) {
  ServedChain served(coinbase_chain(static_cast<std::size_t>(state.range(0))));
  time_pings(state, *served.node);
}
BENCHMARK(Ping)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void PingDuringDownload(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  ServedChain served(coinbase_chain(blocks));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> fetched{0};
  const std::uint16_t port = served.node->port();
  std::thread downloader([&] {
    for (std::uint64_t h = 1; !stop; h = h % blocks + 1) {
      const std::string request =
          p2p::serialize_p2p_message(p2p::P2PMessage{p2p::GetBlockMessage{p2p::network_magic(), h, std::nullopt}});
      if (p2p::testing::exchange(port, request).replied) ++fetched;
    }
  });
  time_pings(state, *served.node);
  stop = true;
  downloader.join();
  state.counters["blocks_fetched"] = static_cast<double>(fetched.load());
}
BENCHMARK(PingDuringDownload)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
