// Ping latency against a node serving a long chain, in this process. The
// sync itself is measured as a user runs it, whole processes against each
// other: bench/bench_sync.sh.
//
// Ping/N: one Ping round trip (a connection each) against a node whose chain
// file holds N blocks. Pings never load the chain, so the latency should not
// depend on N. PingDuringDownload/N: the same while another client keeps
// fetching blocks from that node (each GetBlock loads the verified chain).
//
// The coinbase-only chains (difficulty 4) are generated once per run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "../qeln-node/tests/p2p/serving_node.h"
#include "ledger/chain_file.h"
#include "p2p/outbound.h"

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

// A node serving a chain file from a folder of its own.
struct ServedChain {
  explicit ServedChain(const Chain& chain) {
    if (!save_chain(chain, dir / "chain.json")) throw std::runtime_error("save");
    // As many threads as a node of its own would have.
    node.emplace(dir.path(), 0, 64, 0, 0);
  }
  ScratchDir dir;
  std::optional<p2p::testing::ServingNode> node;
};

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
