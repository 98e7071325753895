#pragma once
// A Tor-like honest peer's transfers beside a flood of transactions with
// one bad signature each, all from the shared address 127.0.0.1, for the
// whole-node test and the benchmark: the chain they spend from, the flood
// and the peer. The flood needs no key: it spends the miner's outputs under
// the miner's public key (which its spend on the chain shows) with a
// signature the miner made of another message, so that each costs a whole
// verification to refuse. Plain blocking sockets and threads; nothing of
// the node's runtime.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../ledger/chain_fixture.h"
#include "../p2p/idle_flood.h"
#include "ledger/crypto.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "node_wire.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

namespace qeln::testing {

// A circuit's round trip: an onion peer's request comes this long after
// its connection.
inline constexpr int kCircuitRoundTripMs = 300;

inline std::string tx_frame(const Transaction& tx) {
  auto frame = p2p::encode_frame(p2p::serialize_p2p_message(tx_offer(tx)), p2p::network_magic());
  if (!frame) throw std::runtime_error(frame.error());
  return *frame;
}

struct BadSignatureScene {
  TestWallet miner = test_wallet("bad signature flood miner");
  TestWallet honest = test_wallet("tor-like honest peer");
  Chain chain;
  std::vector<Transaction> transfers;  // the honest peer's, one per output it holds
  std::vector<std::string> flood;      // distinct Tx frames, one bad signature each
};

// A chain paying the honest peer `transfers` outputs, its transfers of them,
// and `flood` distinct bad frames.
inline BadSignatureScene bad_signature_scene(std::size_t transfers, std::size_t flood) {
  BadSignatureScene scene;
  scene.chain = make_chain(3, scene.miner);
  const Utxo coin = spendable_utxos(scene.chain.utxos, scene.miner.address, scene.chain.blocks.size()).front();
  std::vector<TxOutput> outputs(transfers, TxOutput{100'000, scene.honest.address});
  outputs.push_back(TxOutput{coin.output.value - 100'000 * transfers - 20'000, scene.miner.address});
  mine_onto(scene.chain, {make_spend({coin}, std::move(outputs), scene.miner)}, scene.miner);
  mine_onto(scene.chain, {}, scene.miner);

  const TestWallet payee = test_wallet("tor-like payee");
  for (const Utxo& u : spendable_utxos(scene.chain.utxos, scene.honest.address, scene.chain.blocks.size())) {
    scene.transfers.push_back(make_spend({u}, {TxOutput{80'000, payee.address}}, scene.honest));
  }
  const std::vector<Utxo> owned = spendable_utxos(scene.chain.utxos, scene.miner.address, scene.chain.blocks.size());
  const auto bad = sign_message(scene.miner.private_key, "not this transaction");
  if (!bad) throw std::runtime_error(bad.error());
  for (std::size_t i = 0; i < flood; ++i) {
    const Utxo& u = owned[i % owned.size()];
    Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(TxInput{u.outpoint.txid, u.outpoint.vout, *bad, scene.miner.public_key});
    tx.outputs.push_back(TxOutput{u.output.value - 10'000 - i, payee.address});
    scene.flood.push_back(tx_frame(tx));
  }
  return scene;
}

// `connections` threads sending the flood's frames in turn from 127.0.0.1,
// each as soon as the node has answered the last or closed its connection.
class BadSignatureFlood {
 public:
  BadSignatureFlood(std::uint16_t port, const std::vector<std::string>& frames, int connections) {
    for (int c = 0; c < connections; ++c) {
      threads_.emplace_back([this, port, &frames] {
        while (!stop_) {
          const std::string& frame = frames[next_++ % frames.size()];
          const std::optional<std::string> reply = p2p::testing::reply_after_pause(port, frame, 0);
          ++sent_;
          if (!reply) ++unanswered_;
        }
      });
    }
  }
  ~BadSignatureFlood() { stop(); }
  BadSignatureFlood(const BadSignatureFlood&) = delete;
  BadSignatureFlood& operator=(const BadSignatureFlood&) = delete;
  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Waits until `frames` more have been sent (a flood in full swing).
  void wait_for(std::uint64_t frames) const {
    const std::uint64_t until = sent_ + frames;
    while (sent_ < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t unanswered() const { return unanswered_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> unanswered_{0};
  std::vector<std::thread> threads_;
};

// What the honest peer got of its transfers: answers (a HelloAck), their
// p50 and p99 from the connection's opening, and those the node's mempool
// file holds.
struct HonestFigures {
  std::size_t sent = 0;
  std::size_t answered = 0;
  std::size_t pooled = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Each transfer sent as an onion peer sends it: on a connection of its own
// from 127.0.0.1, its request one circuit round trip after the connection
// opens; `streams` at a time. One left unanswered (its connection refused
// or closed) is offered again, on a new connection, up to `attempts` times
// in all; the times are those of the attempt answered.
inline HonestFigures send_transfers(std::uint16_t port, std::span<const Transaction> transfers, int streams,
                                    const std::filesystem::path& mempool_file, int attempts = 1) {
  std::vector<std::vector<double>> answered(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      for (std::size_t i = static_cast<std::size_t>(s); i < transfers.size(); i += static_cast<std::size_t>(streams)) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
          const auto began = std::chrono::steady_clock::now();
          const std::optional<std::string> reply =
              p2p::testing::reply_after_pause(port, tx_frame(transfers[i]), kCircuitRoundTripMs);
          if (reply && reply->starts_with("{\"HelloAck\"")) {
            answered[static_cast<std::size_t>(s)].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  HonestFigures figures;
  figures.sent = transfers.size();
  std::vector<double> all;
  for (const auto& stream : answered) all.insert(all.end(), stream.begin(), stream.end());
  std::sort(all.begin(), all.end());
  figures.answered = all.size();
  const auto at = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
  };
  figures.p50_ms = at(0.5);
  figures.p99_ms = at(0.99);
  if (auto pool = load_mempool(mempool_file)) {
    for (const Transaction& tx : transfers) figures.pooled += pool->transactions.contains(compute_txid_hex(tx));
  }
  return figures;
}

}  // namespace qeln::testing
