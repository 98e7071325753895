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
// Generated chains are cached as chain-fixtures/chain-N.json beside this
// program; delete them to regenerate.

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

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "ledger/chain_file.h"
#include "ledger/mempool.h"

namespace {

using namespace qeln;
using testing::TestWallet;

constexpr std::size_t kTransfersPerBlock = 3;
constexpr std::uint64_t kFee = 10'000;

std::filesystem::path fixture_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = (ec ? std::filesystem::temp_directory_path() : self.parent_path()) / "chain-fixtures";
  std::filesystem::create_directories(dir);
  return dir;
}

const std::vector<TestWallet>& wallets() {
  static const std::vector<TestWallet> ws = [] {
    std::vector<TestWallet> v;
    for (int i = 0; i < 8; ++i) v.push_back(testing::test_wallet("bench wallet " + std::to_string(i)));
    return v;
  }();
  return ws;
}

// Genesis + `blocks` blocks, 300 s apart, each with three transfers that pass
// outputs around a ring of wallets (wallet 0 mines).
Chain generate_chain(std::size_t blocks) {
  const auto& ws = wallets();
  struct Coin {
    Utxo utxo;
    std::size_t owner;
  };
  std::deque<Coin> coins;  // oldest first
  Chain chain = chain_from_genesis(build_genesis_block());
  for (std::size_t n = 0; n < blocks; ++n) {
    const std::uint64_t height = chain.blocks.size();
    std::vector<Transaction> txs;
    while (txs.size() < kTransfersPerBlock && !coins.empty()) {
      const Coin c = coins.front();
      if (c.utxo.coinbase && c.utxo.block_height + COINBASE_MATURITY > height) break;
      coins.pop_front();
      const std::uint64_t value = c.utxo.output.value;
      const std::size_t next = (c.owner + 1) % ws.size();
      std::vector<TxOutput> outs;
      if (value >= 2'000'000) {
        outs = {TxOutput{value / 2, ws[next].address}, TxOutput{value - value / 2 - kFee, ws[c.owner].address}};
      } else if (value > 2 * kFee) {
        outs = {TxOutput{value - kFee, ws[next].address}};
      } else {
        continue;  // dust: left unspent
      }
      txs.push_back(testing::make_spend({c.utxo}, std::move(outs), ws[c.owner]));
    }
    Block block = testing::make_block(chain, std::move(txs), ws[0].address);
    testing::extend_chain(chain, block);
    for (std::size_t t = 0; t < block.transactions.size(); ++t) {
      const Transaction& tx = block.transactions[t];
      const std::string id = compute_txid_hex(tx);
      for (std::uint32_t i = 0; i < tx.outputs.size(); ++i) {
        for (std::size_t owner = 0; owner < ws.size(); ++owner) {  // the treasury's share stays put
          if (ws[owner].address == tx.outputs[i].address) {
            coins.push_back(Coin{chain.utxos.entries.at(outpoint_key(id, i)), owner});
          }
        }
      }
    }
  }
  return chain;
}

std::filesystem::path chain_fixture(std::size_t blocks) {
  const auto path = fixture_dir() / ("chain-" + std::to_string(blocks) + ".json");
  if (std::filesystem::exists(path) && load_chain(path)) return path;
  std::fprintf(stderr, "generating a chain of %zu blocks into %s\n", blocks, path.c_str());
  if (auto saved = save_chain(generate_chain(blocks), path); !saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), saved.error().message.c_str());
    std::exit(1);
  }
  return path;
}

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

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
    reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    auto chain = load_chain(path);
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kb = std::max(peak_kb, status_kb("VmHWM"));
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

BENCHMARK_MAIN();
