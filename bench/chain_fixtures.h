#pragma once
// The chain files the benchmarks share: genesis, then N blocks 300 s apart,
// each a coinbase and three signed transfers passing outputs around a ring
// of eight wallets (wallet 0 mines). One more address, `watched`, has a
// fixed history whatever N is: 25 payments to it spread over the chain and
// 10 spends of its coins back into the ring, so views of that address cost
// the same on a short and a long chain unless they walk the chain.
//
// Files are cached as chain-fixtures/bench-chain-N.json beside the program;
// delete them to regenerate (30,000 blocks take a few minutes).

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "ledger/chain_file.h"

namespace qeln::bench {

inline constexpr std::size_t kTransfersPerBlock = 3;
inline constexpr std::uint64_t kFee = 10'000;
inline constexpr std::size_t kWatchedPayments = 25;
inline constexpr std::size_t kWatchedSpends = 10;

inline const std::vector<testing::TestWallet>& ring_wallets() {
  static const std::vector<testing::TestWallet> ws = [] {
    std::vector<testing::TestWallet> v;
    for (int i = 0; i < 8; ++i) v.push_back(testing::test_wallet("bench wallet " + std::to_string(i)));
    return v;
  }();
  return ws;
}

inline const testing::TestWallet& watched_wallet() {
  static const testing::TestWallet w = testing::test_wallet("bench watched wallet");
  return w;
}

inline Chain generate_bench_chain(std::size_t blocks) {
  const auto& ws = ring_wallets();
  const testing::TestWallet& watched = watched_wallet();
  struct Coin {
    Utxo utxo;
    std::size_t owner;  // ws index; ws.size() for the watched wallet
  };
  std::deque<Coin> coins;    // the ring's, oldest first
  std::deque<Utxo> watched_coins;
  const std::size_t pay_every = std::max<std::size_t>(blocks / kWatchedPayments, 1);
  const std::size_t spend_every = std::max<std::size_t>(blocks / kWatchedSpends, 1);
  Chain chain = chain_from_genesis(build_genesis_block());
  for (std::size_t n = 0; n < blocks; ++n) {
    const std::uint64_t height = chain.blocks.size();
    std::vector<Transaction> txs;
    bool pay_watched = n % pay_every == pay_every / 3;
    while (txs.size() < kTransfersPerBlock && !coins.empty()) {
      const Coin c = coins.front();
      if (c.utxo.coinbase && c.utxo.block_height + COINBASE_MATURITY > height) break;
      coins.pop_front();
      const std::uint64_t value = c.utxo.output.value;
      const std::size_t next = (c.owner + 1) % ws.size();
      const std::string& payee = pay_watched ? watched.address : ws[next].address;
      std::vector<TxOutput> outs;
      if (value >= 2'000'000) {
        outs = {TxOutput{value / 2, payee}, TxOutput{value - value / 2 - kFee, ws[c.owner].address}};
      } else if (value > 2 * kFee) {
        outs = {TxOutput{value - kFee, payee}};
      } else {
        continue;  // dust: left unspent
      }
      pay_watched = false;
      txs.push_back(testing::make_spend({c.utxo}, std::move(outs), ws[c.owner]));
    }
    if (n % spend_every == spend_every / 2 && !watched_coins.empty()) {
      const Utxo c = watched_coins.front();
      watched_coins.pop_front();
      txs.push_back(testing::make_spend({c}, {TxOutput{c.output.value - kFee, ws[1].address}}, watched));
    }
    Block block = testing::make_block(chain, std::move(txs), ws[0].address);
    testing::extend_chain(chain, block);
    for (const Transaction& tx : block.transactions) {
      const std::string id = compute_txid_hex(tx);
      for (std::uint32_t i = 0; i < tx.outputs.size(); ++i) {
        const Utxo& made = chain.utxos.entries.at(outpoint_key(id, i));
        if (tx.outputs[i].address == watched.address) watched_coins.push_back(made);
        for (std::size_t owner = 0; owner < ws.size(); ++owner) {  // the treasury's share stays put
          if (ws[owner].address == tx.outputs[i].address) coins.push_back(Coin{made, owner});
        }
      }
    }
  }
  return chain;
}

inline std::filesystem::path fixture_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = (ec ? std::filesystem::temp_directory_path() : self.parent_path()) / "chain-fixtures";
  std::filesystem::create_directories(dir);
  return dir;
}

// The cached file of `blocks` blocks, generated when missing or unloadable.
inline std::filesystem::path bench_chain_file(std::size_t blocks) {
  const auto path = fixture_dir() / ("bench-chain-" + std::to_string(blocks) + ".json");
  if (std::filesystem::exists(path)) return path;  // written atomically, so whole
  std::fprintf(stderr, "generating a chain of %zu blocks into %s\n", blocks, path.c_str());
  if (auto saved = save_chain(generate_bench_chain(blocks), path); !saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), saved.error().message.c_str());
    std::exit(1);
  }
  return path;
}

}  // namespace qeln::bench
