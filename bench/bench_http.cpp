// HTTP API handlers in process, without sockets: what one chain-reading
// request costs before any HTTP work, on chain files of N blocks (genesis,
// then blocks with a coinbase and one signed transfer each).
// LoadChainEveryTime/N is the full read, parse and replay; StatusHandler/N
// and ExplorerBlocksHandler/N answer /api/status and /api/explorer/blocks as
// the server does (the file is read and compared with the text verified
// last; only a changed file is parsed and replayed again).
//
// Also the chain writer for bench/bench_http.sh:
//   bench_http --write-chain <path> <blocks>
// Generated chains are cached as chain-fixtures/http-chain-N.json beside
// this program.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "benchmark_main.h"
#include "ledger/chain_file.h"
#include "ledger/transaction.h"
#include "rpc/explorer_routes.h"
#include "rpc/status_routes.h"

namespace {

using namespace qeln;

constexpr std::uint64_t kFee = 10'000;
constexpr std::uint64_t kAmount = 1'000'000;

// Each block from height 3 on spends the miner's coinbase of two blocks
// earlier (mature by then) in one signed transfer with change.
Chain generate_chain(std::size_t blocks) {
  const testing::TestWallet miner = testing::test_wallet("http bench miner");
  const testing::TestWallet payee = testing::test_wallet("http bench payee");
  Chain chain = chain_from_genesis(build_genesis_block());
  for (std::size_t h = 1; h <= blocks; ++h) {
    std::vector<Transaction> txs;
    if (h >= 3) {
      const Block& source = chain.blocks[h - 2];
      const Transaction& coinbase = source.transactions[0];
      const Utxo spent{OutPoint{compute_txid_hex(coinbase), 0}, coinbase.outputs[0], h - 2, true};
      const std::uint64_t change = spent.output.value - kAmount - kFee;
      txs.push_back(testing::make_spend({spent}, {TxOutput{kAmount, payee.address}, TxOutput{change, miner.address}},
                                        miner));
    }
    testing::extend_chain(chain, testing::make_block(chain, std::move(txs), miner.address));
  }
  return chain;
}

std::filesystem::path cached_chain(std::size_t blocks) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto dir = (ec ? std::filesystem::temp_directory_path() : self.parent_path()) / "chain-fixtures";
  std::filesystem::create_directories(dir);
  const auto path = dir / ("http-chain-" + std::to_string(blocks) + ".json");
  if (!std::filesystem::exists(path)) {
    if (!save_chain(generate_chain(blocks), path)) throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

// What every chain-reading request would cost without the verified-chain
// reuse: the full read, parse and replay.
void LoadChainEveryTime(benchmark::State& state) {
  const std::string chain = cached_chain(static_cast<std::size_t>(state.range(0))).string();
  for (auto _ : state) benchmark::DoNotOptimize(load_chain(chain));
}
BENCHMARK(LoadChainEveryTime)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The handlers as served: the file is read and compared with the last
// verified text, then answered from the shared chain (the first request of
// a run, made before the timing, pays the replay).
void StatusHandler(benchmark::State& state) {
  const std::string chain = cached_chain(static_cast<std::size_t>(state.range(0))).string();
  handle_status(chain, "no-peers.json", "no-mempool.json");
  for (auto _ : state) benchmark::DoNotOptimize(handle_status(chain, "no-peers.json", "no-mempool.json"));
}
BENCHMARK(StatusHandler)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void ExplorerBlocksHandler(benchmark::State& state) {
  const std::string chain = cached_chain(static_cast<std::size_t>(state.range(0))).string();
  handle_explorer_blocks(chain);
  for (auto _ : state) benchmark::DoNotOptimize(handle_explorer_blocks(chain));
}
BENCHMARK(ExplorerBlocksHandler)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write-chain") == 0) {
    return qeln::bench::copy_chain_file(cached_chain(std::strtoull(argv[3], nullptr, 10)), argv[2]);
  }
  return qeln::bench::run_benchmarks(argc, argv);
}
