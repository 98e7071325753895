#pragma once
// Building valid signed chains for tests and benchmarks (header only, no
// gtest; failures throw std::runtime_error, which gtest reports).
//
//   TestWallet miner = test_wallet("miner");
//   Chain chain = make_chain(5, miner);                 // genesis + 5 blocks
//   Transaction tx = make_transfer(chain, miner, bob.address, 1'000'000, 10'000);
//   mine_onto(chain, {tx}, miner);                      // append_block, checked
//
// Blocks are spaced 300 s from the genesis time, so the difficulty stays at
// 4 and mining takes a few dozen hashes. Coinbase outputs mature two blocks
// after the block that made them. Other test programs include this file by
// its relative path ("../ledger/chain_fixture.h").

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/consensus.h"
#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "ledger/sha256.h"
#include "ledger/transaction.h"

namespace qeln::testing {

inline constexpr std::uint64_t kBlockSpacing = 300;

// A fixed key pair per seed text (private key = SHA-256 of the seed).
struct TestWallet {
  std::string private_key;
  std::string public_key;
  std::string address;
};

inline TestWallet test_wallet(std::string_view seed) {
  TestWallet w;
  w.private_key = to_hex(sha256(seed));
  auto pub = public_key_from_private_key(w.private_key);
  if (!pub) throw std::runtime_error("test_wallet: " + pub.error());
  w.public_key = *pub;
  w.address = address_from_public_key(w.public_key);
  return w;
}

struct BlockOptions {
  std::uint64_t timestamp = 0;  // 0: the tip's timestamp + 300
  // Keep mining until the hash has no extra leading zero bits, so the
  // block's work is exactly 2^difficulty (for equal-work set-ups).
  bool exact_work = false;
};

// The next block on `chain`: a coinbase paying `miner` the full subsidy and
// fee share (and the treasury its share), then `txs`, mined at the required
// difficulty. Not validated.
inline Block make_block(const Chain& chain, std::vector<Transaction> txs, std::string_view miner_address,
                        const BlockOptions& options = {}) {
  const Block& tip = chain_tip(chain);
  const std::uint64_t height = chain.blocks.size();
  const std::uint64_t fees = block_fees(chain.utxos, txs);
  Block block;
  block.transactions.push_back(
      build_coinbase_tx(subsidy_for_supply(chain.circulating_supply), miner_address, TREASURY_ADDRESS, height, fees));
  for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
  BlockHeader& h = block.header;
  h.version = 1;
  h.prev_hash = block_hash_hex(tip.header);
  h.merkle_root = compute_merkle_root(block.transactions);
  h.timestamp = options.timestamp != 0 ? options.timestamp : tip.header.timestamp + kBlockSpacing;
  h.difficulty = next_difficulty(chain.blocks, height);
  h.height = height;
  h.nonce = 0;
  mine_nonce(h);
  while (options.exact_work && leading_zero_bits(header_hash(h)) != h.difficulty) {
    ++h.nonce;
    mine_nonce(h);
  }
  return block;
}

// make_block, then append_block; throws when the block does not connect.
inline const Block& mine_onto(Chain& chain, std::vector<Transaction> txs, const TestWallet& miner,
                              const BlockOptions& options = {}) {
  auto appended = append_block(chain, make_block(chain, std::move(txs), miner.address, options));
  if (!appended) throw std::runtime_error("mine_onto: " + appended.error());
  return chain.blocks.back();
}

// append_block, for generating long chains; throws on failure.
inline void extend_chain(Chain& chain, Block block) {
  if (auto appended = append_block(chain, std::move(block)); !appended) {
    throw std::runtime_error("extend_chain: " + appended.error());
  }
}

// Genesis plus `blocks` empty blocks mined to `miner`.
inline Chain make_chain(std::size_t blocks, const TestWallet& miner, const BlockOptions& options = {}) {
  Chain chain = chain_from_genesis(build_genesis_block());
  for (std::size_t i = 0; i < blocks; ++i) extend_chain(chain, make_block(chain, {}, miner.address, options));
  return chain;
}

// The chain made of `blocks` (replayed, with the legacy allowance); throws
// when the replay fails.
inline Chain chain_from_blocks(std::vector<Block> blocks) {
  auto replay = validate_chain_from_genesis(blocks);
  if (!replay) throw std::runtime_error("chain_from_blocks: " + replay.error());
  return Chain{std::move(blocks), replay->circulating_supply, std::move(replay->utxos), replay->cumulative_work,
               std::move(replay->undo)};
}

// The first `count` blocks of `chain` as a chain of their own.
inline Chain chain_prefix(const Chain& chain, std::size_t count) {
  return chain_from_blocks(std::vector<Block>(chain.blocks.begin(), chain.blocks.begin() + count));
}

// A transaction spending exactly `inputs` (all owned by `owner`) to
// `outputs`, signed by `owner`.
inline Transaction make_spend(const std::vector<Utxo>& inputs, std::vector<TxOutput> outputs,
                              const TestWallet& owner) {
  Transaction tx;
  tx.version = 1;
  for (const Utxo& u : inputs) tx.inputs.push_back(TxInput{u.outpoint.txid, u.outpoint.vout, "", ""});
  tx.outputs = std::move(outputs);
  auto signed_ok = sign_transaction_inputs(tx, owner.private_key, owner.public_key);
  if (!signed_ok) throw std::runtime_error("make_spend: " + signed_ok.error());
  return tx;
}

// The outputs of `address` spendable in a block at `spend_height` (mature
// coinbases), ordered by key so that tests are repeatable.
inline std::vector<Utxo> spendable_utxos(const UtxoSet& utxos, std::string_view address, std::uint64_t spend_height) {
  std::vector<Utxo> found;
  for (const auto& [key, u] : utxos.entries) {
    if (u.output.address != address) continue;
    if (u.coinbase && u.block_height + COINBASE_MATURITY > spend_height) continue;
    found.push_back(u);
  }
  std::sort(found.begin(), found.end(), [](const Utxo& a, const Utxo& b) {
    return outpoint_key(a.outpoint.txid, a.outpoint.vout) < outpoint_key(b.outpoint.txid, b.outpoint.vout);
  });
  return found;
}

// A signed transfer of `amount` to `to` paying `fee`, from the first
// spendable outputs of `from` for the chain's next block, change back to
// `from`. Throws when `from` cannot pay.
inline Transaction make_transfer(const Chain& chain, const TestWallet& from, std::string_view to,
                                 std::uint64_t amount, std::uint64_t fee) {
  std::vector<Utxo> inputs;
  std::uint64_t total = 0;
  for (const Utxo& u : spendable_utxos(chain.utxos, from.address, chain.blocks.size())) {
    if (total >= amount + fee) break;
    inputs.push_back(u);
    total += u.output.value;
  }
  if (total < amount + fee) throw std::runtime_error("make_transfer: not enough spendable funds");
  std::vector<TxOutput> outputs{TxOutput{amount, std::string(to)}};
  if (total > amount + fee) outputs.push_back(TxOutput{total - amount - fee, from.address});
  return make_spend(inputs, std::move(outputs), from);
}

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qeln-chain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("ScratchDir: mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes ("" when it cannot be read), and its replacement.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
inline void put_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The contents of the copies of `file` set aside as unreadable
// ("<name>.corrupt-<seconds>") beside it.
inline std::vector<std::string> set_aside_contents(const std::filesystem::path& file) {
  std::vector<std::string> found;
  const std::string prefix = file.filename().string() + ".corrupt-";
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return found;
}

// Sets (or, with nullptr, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A replay runner (ledger/parallel.h) that runs the jobs of a round on four
// threads of its own, in whatever order they take them.
inline void run_on_four_threads(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) job(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace qeln::testing
