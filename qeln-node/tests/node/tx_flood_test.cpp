// A whole node process under transactions made to cost signature checks,
// from the shared address (127.0.0.1, where every Tor peer arrives), with
// the node's 32 places: 32 connections sending, again and again, a transfer
// of 115 inputs of 115 keys whose last signature is wrong, beside an honest
// peer of another address that pings; and 64 connections sending
// transactions with one bad signature each, beside a Tor-like honest peer
// on the same address sending its transfers. The honest peers keep their
// answers and their transfers are pooled (the shares are asserted; the
// answers' p99 and the node's cores are printed, not asserted).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../ledger/chain_fixture.h"
#include "bad_signature_flood.h"
#include "ledger/chain_file.h"
#include "ledger/crypto.h"
#include "ledger/transaction.h"
#include "node_process.h"
#include "node_wire.h"
#include "p2p/frame.h"
#include "p2p/messages.h"
#include "p2p/settings.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using testing::NodeProcess;
using testing::ScratchDir;
using testing::TestWallet;

constexpr std::size_t kInputs = 115;
constexpr int kAttackers = 32;

// A chain whose last blocks hold one output for each of `owners`.
Chain chain_paying(const std::vector<TestWallet>& owners, const TestWallet& miner) {
  Chain chain = testing::make_chain(3, miner);
  const Utxo coin = testing::spendable_utxos(chain.utxos, miner.address, chain.blocks.size()).front();
  std::vector<TxOutput> outputs;
  for (const TestWallet& owner : owners) outputs.push_back(TxOutput{100'000, owner.address});
  outputs.push_back(TxOutput{coin.output.value - 100'000 * owners.size() - 20'000, miner.address});
  testing::mine_onto(chain, {testing::make_spend({coin}, std::move(outputs), miner)}, miner);
  testing::mine_onto(chain, {}, miner);
  return chain;
}

// A transfer of every owner's output, each input signed by its owner's key
// but the last, whose signature is another key's: every check but that
// signature's passes, and only after all the others are verified.
Transaction costly_transfer(const Chain& chain, const std::vector<TestWallet>& owners, const TestWallet& to) {
  Transaction tx;
  tx.version = 1;
  const std::string paid_by = compute_txid_hex(chain.blocks[chain.blocks.size() - 2].transactions[1]);
  for (std::uint32_t i = 0; i < owners.size(); ++i) tx.inputs.push_back(TxInput{paid_by, i, "", ""});
  tx.outputs.push_back(TxOutput{100'000 * owners.size() - 50'000, to.address});
  const std::string message = signing_message(tx);
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const TestWallet& signer = i + 1 == owners.size() ? owners.front() : owners[i];
    auto signature = sign_message(signer.private_key, message);
    if (!signature) throw std::runtime_error(signature.error());
    tx.inputs[i].signature = *signature;
    tx.inputs[i].public_key = owners[i].public_key;
  }
  return tx;
}

std::string frame_of(const p2p::P2PMessage& message) {
  auto frame = p2p::encode_frame(p2p::serialize_p2p_message(message), p2p::network_magic());
  if (!frame) throw std::runtime_error(frame.error());
  return *frame;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

TEST(TxFloodTest, AnHonestPeerKeepsItsAnswersBesideCostlyTransactionsFromTheSharedAddress) {
  ScratchDir dir;
  const TestWallet miner = testing::test_wallet("flood miner");
  std::vector<TestWallet> owners;
  for (std::size_t i = 0; i < kInputs; ++i) owners.push_back(testing::test_wallet(fmt::format("flood owner {}", i)));
  const Chain chain = chain_paying(owners, miner);
  fs::create_directories(dir / "data");
  ASSERT_TRUE(save_chain(chain, dir / "data" / "chain.json"));
  const Transaction costly = costly_transfer(chain, owners, miner);
  ASSERT_EQ(distinct_signatures(costly), kInputs);
  const std::string attack = frame_of(testing::tx_offer(costly));

  NodeProcess node(dir.path(), "", 32);
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> sent = 0;
  std::vector<std::thread> attackers;
  for (int a = 0; a < kAttackers; ++a) {
    attackers.emplace_back([&] {
      while (!stop) {
        const int fd = connect_loopback(node.p2p_port(), "127.0.0.1");
        if (fd < 0) continue;
        (void)testing::exchange_on(fd, attack);  // closes it
        ++sent;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every place taken, the flood in full swing

  // The honest peer: a Ping every 50 ms for 6 s, each given 2 s.
  const double cpu_before = node.cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t sent_before = sent;
  int asked = 0;
  std::vector<double> answered_ms;
  const std::string ping = frame_of(p2p::P2PMessage{p2p::PingMessage{p2p::network_magic(), 7}});
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    ++asked;
    const auto at = std::chrono::steady_clock::now();
    const int fd = connect_loopback(node.p2p_port(), "127.0.5.1");
    if (fd >= 0) {
      const std::string reply = testing::exchange_on(fd, ping, std::chrono::seconds(2));
      if (reply.size() > p2p::kFrameHeaderBytes &&
          reply.substr(p2p::kFrameHeaderBytes) == p2p::serialize_p2p_message(p2p::P2PMessage{p2p::PongMessage{
                                                      p2p::network_magic(), 7}})) {
        answered_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cores = (node.cpu_seconds() - cpu_before) / wall;
  const std::uint64_t frames = sent - sent_before;
  stop = true;
  for (std::thread& t : attackers) t.join();

  // What the node said of the honest peer's connections it did not answer.
  std::ifstream out(dir / "node.out");
  std::string line, about_honest;
  while (std::getline(out, line)) {
    if (line.find("127.0.5.1") != std::string::npos && about_honest.size() < 4000) about_honest += line + "\n";
  }
  const double share = static_cast<double>(answered_ms.size()) / asked;
  std::printf("honest peer beside %d connections of costly transactions: %zu of %d answers (%.0f %%), p99 %.1f ms; "
              "%llu attack frames in %.1f s; node CPU %.2f cores\n",
              kAttackers, answered_ms.size(), asked, share * 100, percentile(answered_ms, 0.99),
              static_cast<unsigned long long>(frames), wall, cores);
  std::printf("%s", about_honest.c_str());
  // A sanitized node decodes frames several times slower, so its figure is
  // not the node's: there the peer must only not be shut out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kHonestShare = 0.5;
#else
  constexpr double kHonestShare = 0.9;
#endif
  EXPECT_GE(share, kHonestShare) << about_honest << node.output();
}

// The Tor-like peer's key has a record (one transfer pooled before the
// flood), so the flood's failures, under keys without one, cannot take the
// checks its transfers need; and a transaction not checked gets no reply,
// where one taken gets a HelloAck.
TEST(TxFloodTest, ATorLikePeersTransfersArePooledBesideBadSignaturesFromItsAddress) {
  ScratchDir dir;
  constexpr std::size_t kTransfers = 46;
  const testing::BadSignatureScene scene = testing::bad_signature_scene(kTransfers + 1, 4096);
  fs::create_directories(dir / "data");
  ASSERT_TRUE(save_chain(scene.chain, dir / "data" / "chain.json"));
  NodeProcess node(dir.path(), "", 32);
  const auto port = static_cast<std::uint16_t>(node.p2p_port());
  const fs::path pool = node.data() / "mempool.json";
  const std::span<const Transaction> transfers(scene.transfers);

  const testing::HonestFigures first = testing::send_transfers(port, transfers.first(1), 1, pool);
  ASSERT_EQ(first.pooled, 1u) << node.output();

  testing::BadSignatureFlood flood(port, scene.flood, 64);
  flood.wait_for(2000);
  const double cpu_before = node.cpu_seconds();
  const std::uint64_t sent_before = flood.sent();
  const auto start = std::chrono::steady_clock::now();
  // A connection refused while the flood holds every place the address may
  // have (on a busy machine the node works through it slower) is tried
  // again, as the peer would, up to three times. The flood asks for about
  // four times the shared address's checks: had it the kept lane's, each
  // offer would be pooled about one time in four, three far below the
  // share.
  const testing::HonestFigures beside = testing::send_transfers(port, transfers.subspan(1), 4, pool, 3);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cores = (node.cpu_seconds() - cpu_before) / wall;
  const double frames_per_second = static_cast<double>(flood.sent() - sent_before) / wall;
  flood.stop();

  std::printf("Tor-like peer beside 64 connections of bad signatures (%.0f frames/s): %zu of %zu transfers pooled, "
              "%zu answered, p50 %.0f ms, p99 %.0f ms; %llu of %llu flood frames unanswered; node CPU %.2f cores\n",
              frames_per_second, beside.pooled, beside.sent, beside.answered, beside.p50_ms, beside.p99_ms,
              static_cast<unsigned long long>(flood.unanswered()), static_cast<unsigned long long>(flood.sent()),
              cores);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kPooledShare = 0.5;
#else
  constexpr double kPooledShare = 0.9;
#endif
  EXPECT_GE(static_cast<double>(beside.pooled), kPooledShare * kTransfers) << node.output();
  // A transfer not checked is not answered as if it had been taken.
  EXPECT_EQ(beside.answered, beside.pooled) << node.output();
}

}  // namespace
}  // namespace qeln
