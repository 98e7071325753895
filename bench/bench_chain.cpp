// Chain file loading and mempool admission.
//
// LoadChain/N loads a generated chain file of N blocks (each block: a
// coinbase and three signed transfers), replaying it from genesis. Its
// counters: us_per_block, file_MB, peak_MB (resident peak during the load),
// and the goal figure `baseline_ms` = the chain's signature checks alone
// (libsecp256k1 on pre-parsed keys, signatures and digests, one thread,
// measured in the same run) + reading the file at 300 MB/s; `ratio` =
// load time / baseline (goal: at most 1.5, and us_per_block flat from 1k to
// 10k). SignatureChecksOnly/N times those checks by themselves.
//
// MempoolAdmission/N admits one signed transfer into a pool already holding
// N entries (removed again outside the timing): the latency should not
// depend on N.
//
// LoadChainParallel/N: load_chain with the block checks spread over every
// usable core (the node's set-up) against load_chain with the plain
// single-thread replay, alternately in the same run; counters single_ms,
// parallel_ms and ratio (goal: at most 0.3 on 8 cores), cores.
//
// Chains: chain_fixtures.h.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "chain_fixtures.h"
#include "ledger/chain_file.h"
#include "ledger/chain.h"
#include "ledger/mempool.h"
#include "peak_rss.h"
#include "runtime/worker_pool.h"

namespace {

using namespace qeln;
using testing::TestWallet;

using bench::kFee;

const std::vector<TestWallet>& wallets() { return bench::ring_wallets(); }

std::filesystem::path chain_fixture(std::size_t blocks) { return bench::bench_chain_file(blocks); }

// Every signature check of a chain, parsed ahead of time.
struct SignatureCheck {
  secp256k1_pubkey key;
  secp256k1_ecdsa_signature sig;
  Hash32 digest;
};

std::vector<SignatureCheck> signature_checks(const Chain& chain) {
  std::vector<SignatureCheck> checks;
  for (const Block& block : chain.blocks) {
    for (const Transaction& tx : block.transactions) {
      if (is_coinbase_inputs(tx.inputs)) continue;
      const Hash32 digest = sha256(signing_message(tx));
      for (const TxInput& in : tx.inputs) {
        SignatureCheck c{};
        c.digest = digest;
        const auto key = *hex_decode(in.public_key);
        const auto sig = *hex_decode(in.signature);
        if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &c.key, key.data(), key.size()) != 1 ||
            secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &c.sig, sig.data(), sig.size()) != 1) {
          std::fprintf(stderr, "unparsable key or signature in the fixture\n");
          std::exit(1);
        }
        checks.push_back(c);
      }
    }
  }
  return checks;
}

double time_signature_checks(const std::vector<SignatureCheck>& checks) {
  const auto start = std::chrono::steady_clock::now();
  int valid = 0;
  for (const SignatureCheck& c : checks) {
    valid += secp256k1_ecdsa_verify(secp256k1_context_static, &c.sig, c.digest.data(), &c.key);
  }
  benchmark::DoNotOptimize(valid);
  if (valid != static_cast<int>(checks.size())) std::fprintf(stderr, "signature check failed\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void LoadChain(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  const auto path = chain_fixture(blocks);
  const double file_bytes = static_cast<double>(std::filesystem::file_size(path));
  double sig_seconds = 0;
  {
    const Chain chain = *load_chain(path);
    sig_seconds = time_signature_checks(signature_checks(chain));
  }
  long peak_kb = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    auto chain = load_chain(path);
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kb = std::max(peak_kb, bench::peak_rss_kb());
    if (!chain) state.SkipWithError(chain.error().message.c_str());
    benchmark::DoNotOptimize(chain);
  }
  const double per_load = total_seconds / static_cast<double>(state.iterations());
  const double baseline = sig_seconds + file_bytes / 300e6;
  state.counters["us_per_block"] = per_load * 1e6 / static_cast<double>(blocks);
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["baseline_ms"] = baseline * 1e3;
  state.counters["ratio"] = per_load / baseline;
}
BENCHMARK(LoadChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void LoadChainParallel(benchmark::State& state) {
  const auto path = chain_fixture(static_cast<std::size_t>(state.range(0)));
  WorkerPool pool(usable_cores() > 1 ? usable_cores() - 1 : 1, "bench-verify");
  double single = 0, parallel = 0;
  for (auto _ : state) {
    for (const bool spread : {false, true}) {
      set_replay_runner(spread ? pool.runner() : ParallelFor{});
      const auto start = std::chrono::steady_clock::now();
      auto chain = load_chain(path);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (spread ? parallel : single) += seconds;
      if (!chain) state.SkipWithError(chain.error().message.c_str());
    }
  }
  set_replay_runner({});
  const auto n = static_cast<double>(state.iterations());
  state.counters["single_ms"] = single / n * 1e3;
  state.counters["parallel_ms"] = parallel / n * 1e3;
  state.counters["ratio"] = parallel / single;
  state.counters["cores"] = static_cast<double>(usable_cores());
}
BENCHMARK(LoadChainParallel)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void SignatureChecksOnly(benchmark::State& state) {
  const auto path = chain_fixture(static_cast<std::size_t>(state.range(0)));
  const auto checks = signature_checks(*load_chain(path));
  for (auto _ : state) state.SetIterationTime(time_signature_checks(checks));
  state.counters["checks"] = static_cast<double>(checks.size());
}
BENCHMARK(SignatureChecksOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// A confirmed set of `count` outputs owned by one wallet, a pool of the first
// `pooled` of them spent, and signed candidates spending others.
struct AdmissionFixture {
  UtxoSet utxos;
  Mempool pool = new_mempool();
  std::vector<Transaction> candidates;
};

AdmissionFixture make_admission_fixture(std::size_t pooled) {
  constexpr std::size_t kCandidates = 256;
  const TestWallet& owner = wallets()[1];
  AdmissionFixture f;
  std::vector<Utxo> coins;
  for (std::size_t i = 0; i < pooled + kCandidates; ++i) {
    const std::string txid = to_hex(sha256("bench coin " + std::to_string(i)));
    Utxo u{OutPoint{txid, 0}, TxOutput{1'000'000, owner.address}, 1, false};
    f.utxos.entries.emplace(outpoint_key(txid, 0), u);
    coins.push_back(std::move(u));
  }
  auto spend = [&](const Utxo& u) {
    return testing::make_spend({u}, {TxOutput{1'000'000 - kFee, wallets()[2].address}}, owner);
  };
  for (std::size_t i = 0; i < pooled; ++i) {
    if (!add_to_mempool(f.pool, spend(coins[i]), f.utxos, 10)) std::abort();
  }
  for (std::size_t i = pooled; i < coins.size(); ++i) f.candidates.push_back(spend(coins[i]));
  return f;
}

void MempoolAdmission(benchmark::State& state) {
  MempoolPolicy policy;
  policy.max_transactions = 1'000'000;
  policy.max_size_bytes = 1ull << 40;
  set_mempool_policy(policy);
  static std::map<std::size_t, AdmissionFixture> fixtures;
  const auto pooled = static_cast<std::size_t>(state.range(0));
  if (!fixtures.contains(pooled)) fixtures.emplace(pooled, make_admission_fixture(pooled));
  AdmissionFixture& f = fixtures.at(pooled);
  std::size_t next = 0;
  for (auto _ : state) {
    const Transaction& tx = f.candidates[next++ % f.candidates.size()];
    auto id = add_to_mempool(f.pool, tx, f.utxos, 10);
    state.PauseTiming();
    if (!id) {
      state.SkipWithError(id.error().c_str());
      break;
    }
    remove_mempool_tx(f.pool, *id);
    state.ResumeTiming();
  }
  state.counters["pool"] = static_cast<double>(f.pool.transactions.size());
  set_mempool_policy(MempoolPolicy{});
}
BENCHMARK(MempoolAdmission)->Arg(0)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Also the chain writer of bench/bench_node.sh:
//   bench_chain --write-chain <path> <blocks>
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--write-chain") {
    return qeln::bench::copy_chain_file(qeln::bench::bench_chain_file(std::strtoull(argv[3], nullptr, 10)), argv[2]);
  }
  return qeln::bench::run_benchmarks(argc, argv);
}
