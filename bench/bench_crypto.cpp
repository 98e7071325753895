// Cost of the primitives the chain replay and the miners lean on: signature
// checks (every input of every block on each load), signing, SHA-256 with and
// without a reused midstate, address derivation and the atomic writer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "ledger/crypto.h"
#include "ledger/files.h"
#include "ledger/sha256.h"

namespace {

// The function-local static makes one key pair on the first call and keeps it for the whole
// process. C++ guarantees that this initialisation runs once even when the threads of
// BM_VerifySignature arrive together.
const qeln::KeyPair& fixed_keys() {
  static const qeln::KeyPair kp = qeln::generate_keypair();
  return kp;
}

const std::string kMessage =
    "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358:0|"
    "tqeln1hfupd0u0q8875s2pgr09mt3zywcqxcdrg7py3a:5000000000";

void BM_VerifySignature(benchmark::State& state) {
  const auto& kp = fixed_keys();
  // Signed before the loop, so only verification is timed; each benchmark thread makes its own
  // signature.
  const std::string sig = qeln::sign_message(kp.private_key.view(), kMessage).value();
  for (auto _ : state) benchmark::DoNotOptimize(qeln::verify_signature(kp.public_key, kMessage, sig));
}
// Runs with 1, 2 and 4 threads.
BENCHMARK(BM_VerifySignature)->ThreadRange(1, 4);

void BM_SignMessage(benchmark::State& state) {
  const auto& kp = fixed_keys();
  for (auto _ : state) benchmark::DoNotOptimize(qeln::sign_message(kp.private_key.view(), kMessage));
}
BENCHMARK(BM_SignMessage);

void BM_GenerateKeypair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qeln::generate_keypair());
}
BENCHMARK(BM_GenerateKeypair);

void BM_AddressFromPublicKey(benchmark::State& state) {
  const auto& kp = fixed_keys();
  for (auto _ : state) benchmark::DoNotOptimize(qeln::address_from_public_key(kp.public_key));
}
BENCHMARK(BM_AddressFromPublicKey);

// A header text of the usual size: version, two hashes, time, difficulty,
// nonce and height joined by ':'.
const std::string kHeaderPrefix =
    "1:0000000000000000000000000000000000000000000000000000000000000000:"
    "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358:1700000000:20:";

// The timing includes building the text, and the nonce changes each round so that no two inputs
// are alike.
void BM_Sha256dWholeHeader(benchmark::State& state) {
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    std::string text = kHeaderPrefix + std::to_string(nonce++) + ":42";
    benchmark::DoNotOptimize(qeln::sha256d(text));
  }
}
BENCHMARK(BM_Sha256dWholeHeader);

// The 146-byte prefix fills two 64-byte SHA-256 blocks and leaves 18 bytes over. With nonce 0 the
// suffix "0:42" makes 150 bytes, so each round's first hash has just the third block left to
// compress.
void BM_Sha256dFromMidstate(benchmark::State& state) {
  qeln::Sha256 prefix;
  prefix.update(kHeaderPrefix);
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    std::string suffix = std::to_string(nonce++) + ":42";
    // Work on a copy: the absorbed prefix must stay unchanged for the next nonce.
    qeln::Sha256 h = prefix;
    h.update(suffix);
    qeln::Hash32 first = h.finish();
    benchmark::DoNotOptimize(qeln::sha256(first));
  }
}
BENCHMARK(BM_Sha256dFromMidstate);

void BM_WriteFileAtomic(benchmark::State& state) {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qeln-bench-XXXXXX").native();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // From the second round on, this replaces an existing file.
    if (!qeln::write_file_atomic(dir / "chain.json", content)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
// File sizes of 4 KiB and 1 MiB.
BENCHMARK(BM_WriteFileAtomic)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
