// Ledger record JSON and header hashing throughput.
//
// The chain fixture is 10,000 blocks, each a coinbase and three signed
// transfers (realistic text lengths: DER signatures, compressed keys, ids,
// bech32 addresses), with a UTXO set of three entries per block.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <random>
#include <string>

#include "ledger/block.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

// Each character takes one draw, and `& 15` keeps the low four bits, so the index stays within the
// 16 digits and never reaches the string's terminating null.
std::string random_hex(std::mt19937_64& rng, std::size_t chars) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(chars, '0');
  for (char& c : out) c = digits[rng() & 15];
  return out;
}

// Builds 44 characters: the 6-character prefix and 38 drawn from the 32-symbol alphabet. The tail
// is random, with no checksum computed, so only length and character set are realistic.
std::string random_address(std::mt19937_64& rng) {
  static constexpr char alphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::string out = "tqeln1";
  for (int i = 0; i < 38; ++i) out.push_back(alphabet[rng() % 32]);
  return out;
}

// Key and signature have the right shape but sign nothing. The key is 66 hex characters (33
// bytes); the signature is 140, and its length byte 0x44 = 68 matches the 136 random characters
// that follow. Both are shared by all inputs of the transaction.
Transaction signed_transfer(std::mt19937_64& rng) {
  Transaction tx;
  tx.version = 1;
  const std::string key = "02" + random_hex(rng, 64);
  const std::string signature = "3044" + random_hex(rng, 136);
  const int inputs = 1 + static_cast<int>(rng() % 2);
  for (int i = 0; i < inputs; ++i) tx.inputs.push_back(TxInput{random_hex(rng, 64), static_cast<std::uint32_t>(rng() % 3), signature, key});
  tx.outputs = {TxOutput{rng() % 10'000'000'000ULL, random_address(rng)}, TxOutput{rng() % 1'000'000ULL, random_address(rng)}};
  return tx;
}

const Chain& chain_fixture() {
  // Built once, on the first call, from a fixed seed, so every benchmark in the process reads the
  // same data. Adding, removing or reordering a draw changes everything generated after it.
  static const Chain chain = [] {
    std::mt19937_64 rng(42);
    Chain c;
    std::string prev(ZERO_HASH_HEX);
    for (std::uint64_t height = 0; height < 10'000; ++height) {
      Block b;
      b.transactions.push_back(build_coinbase_tx(5'000'000'000ULL, random_address(rng), random_address(rng), height, rng() % 100'000));
      for (int i = 0; i < 3; ++i) b.transactions.push_back(signed_transfer(rng));
      b.header = BlockHeader{1, prev, random_hex(rng, 64), 1'700'000'000 + height * 60, 12, rng(), height};
      // The next block's link is a fresh random id, not this header's hash. Links have realistic
      // length but do not verify.
      prev = random_hex(rng, 64);
      for (std::uint32_t vout = 0; vout < 3; ++vout) {
        const std::string txid = random_hex(rng, 64);
        // The map key and the stored OutPoint must come from the same txid and vout. These txids
        // are random and match no transaction in the blocks.
        c.utxos.entries[outpoint_key(txid, vout)] =
            Utxo{OutPoint{txid, vout}, TxOutput{rng() % 5'000'000'000ULL, random_address(rng)}, height, vout == 0};
      }
      c.blocks.push_back(std::move(b));
    }
    // Agrees with the coinbases above: 10,000 blocks times 5,000,000,000 each.
    c.circulating_supply = 50'000'000'000'000ULL;
    // 2^70 does not fit in 64 bits, so the value needs the full u128 width. The cast must come
    // before the shift, since shifting an int by 70 is undefined.
    c.cumulative_work = static_cast<u128>(1) << 70;
    return c;
  }();
  return chain;
}

// Cached so that the parse benchmark can prepare its input before its timed loop.
const std::string& chain_text() {
  static const std::string text = [] {
    std::string out;
    serialize_chain_pretty(chain_fixture(), out);
    return out;
  }();
  return text;
}

const Transaction& tx_fixture() {
  // Index 0 in each block is the coinbase, so index 1 is the first signed transfer.
  static const Transaction tx = chain_fixture().blocks[1].transactions[1];
  return tx;
}

void BM_TransactionSerializeCompact(benchmark::State& state) {
  // Declared outside the loop so that later iterations can reuse the buffer's capacity instead of
  // measuring allocation.
  std::string out;
  for (auto _ : state) {
    out.clear();
    serialize_transaction_compact(tx_fixture(), out);
    benchmark::DoNotOptimize(out.data());
  }
  // Every iteration writes the same text, so the size left by the last one stands for them all.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_TransactionSerializeCompact);

void BM_TransactionParse(benchmark::State& state) {
  std::string text;
  serialize_transaction_compact(tx_fixture(), text);
  for (auto _ : state) {
    auto tx = parse_transaction_json(text);
    benchmark::DoNotOptimize(tx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TransactionParse);

void BM_ChainSerializePretty(benchmark::State& state) {
  const Chain& chain = chain_fixture();
  std::string out;
  for (auto _ : state) {
    out.clear();
    serialize_chain_pretty(chain, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["MB"] = static_cast<double>(out.size()) / 1e6;
}
BENCHMARK(BM_ChainSerializePretty)->Unit(benchmark::kMillisecond);

void BM_ChainParsePretty(benchmark::State& state) {
  const std::string& text = chain_text();
  for (auto _ : state) {
    auto chain = parse_chain_json(text);
    // A rejected fixture is reported as a benchmark error with the parser's message, not as a
    // throughput figure.
    if (!chain) state.SkipWithError(chain.error().c_str());
    benchmark::DoNotOptimize(chain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ChainParsePretty)->Unit(benchmark::kMillisecond);

// Returns a copy, so callers can change the nonce or difficulty without touching the shared
// fixture.
BlockHeader header_fixture() {
  const Block& b = chain_fixture().blocks[5000];
  return b.header;
}

void BM_HeaderHash(benchmark::State& state) {
  BlockHeader h = header_fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(header_hash(h));
    // Gives each iteration a different header to hash.
    ++h.nonce;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderHash);

// The nonce search: hashes per second while mining (every attempt counted).
void BM_MineNonce(benchmark::State& state) {
  BlockHeader h = header_fixture();
  h.difficulty = 14;
  std::int64_t attempts = 0;
  for (auto _ : state) {
    const std::uint64_t start = h.nonce;
    const std::uint64_t found = mine_nonce(h);
    // Counts both ends: starting at 100 and finding 103 means 4 attempts. Unsigned subtraction
    // keeps the difference right even if the nonce wraps past zero.
    attempts += static_cast<std::int64_t>(found - start + 1);
    // Resumes after the hit; starting on it again would end the next search at once.
    h.nonce = found + 1;
  }
  state.SetItemsProcessed(attempts);
}
BENCHMARK(BM_MineNonce)->Unit(benchmark::kMillisecond);

// The limit: OpenSSL's double SHA-256 of the same full header text, nothing
// else, through its fastest interface (a reused low-level context; the
// one-shot SHA256() pays a digest fetch per call and is shown for reference).
void BM_RawDoubleSha256OfHeaderText(benchmark::State& state) {
  const std::string text = header_text(header_fixture());
  unsigned char first[SHA256_DIGEST_LENGTH];
  unsigned char second[SHA256_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  for (auto _ : state) {
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, text.data(), text.size());
    SHA256_Final(first, &ctx);
    // SHA256_Final ends the first digest, so the context must be initialised again before reuse.
    SHA256_Init(&ctx);
    // The second pass hashes the 32 raw digest bytes, not their hex form.
    SHA256_Update(&ctx, first, sizeof first);
    SHA256_Final(second, &ctx);
    benchmark::DoNotOptimize(second);
  }
#pragma GCC diagnostic pop
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawDoubleSha256OfHeaderText);

void BM_RawDoubleSha256OneShot(benchmark::State& state) {
  const std::string text = header_text(header_fixture());
  unsigned char first[SHA256_DIGEST_LENGTH];
  unsigned char second[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), first);
    SHA256(first, sizeof first, second);
    benchmark::DoNotOptimize(second);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawDoubleSha256OneShot);

}  // namespace
}  // namespace qeln

BENCHMARK_MAIN();
