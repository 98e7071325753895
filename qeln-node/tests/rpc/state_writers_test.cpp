// Writers of the chain and mempool files running at once: transfers and raw
// submissions while blocks are mined from the dashboard. Nothing answered as
// accepted may be lost, and no mined block may be written over another.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "chain_owner.h"
#include "chain_files.h"
#include "ledger/chain_file.h"
#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "rpc/mining_routes.h"
#include "rpc/submit_routes.h"
#include "rpc/transfer_routes.h"

namespace qeln {
namespace {

using testing::DataFiles;
using testing::make_transfer;
using testing::mine_onto;
using testing::test_wallet;
using testing::TestWallet;

std::optional<std::string> accepted_txid(const std::string& reply) {
  const auto v = json::parse<json::Value>(reply);
  if (!v) return std::nullopt;
  const json::Value* txid = v->find("txid");
  const json::Value* success = v->find("success");
  const json::Value* status = v->find("status");
  const bool ok = (success && success->get_if<bool>() && *success->get_if<bool>()) ||
                  (status && status->get_if<std::string>() && *status->get_if<std::string>() == "accepted");
  if (!ok || !txid) return std::nullopt;
  return *txid->get_if<std::string>();
}

TEST(StateWriters, AcceptedTransactionsSurviveConcurrentMining) {
  constexpr int kWriters = 20;
  DataFiles f;
  std::vector<TestWallet> wallets;
  Chain chain = chain_from_genesis(build_genesis_block());
  for (int i = 0; i < kWriters; ++i) {
    wallets.push_back(test_wallet("writer " + std::to_string(i)));
    mine_onto(chain, {}, wallets.back());
  }
  for (int i = 0; i < 2; ++i) mine_onto(chain, {}, test_wallet("filler"));
  f.save(chain);
  const std::size_t start_height = chain.blocks.size();

  // Raw submissions are signed up front against the starting chain.
  std::vector<std::string> presigned(kWriters);
  for (int i = 1; i < kWriters; i += 2) {
    serialize_transaction_compact(make_transfer(chain, wallets[i], "tqeln1bob", 1000 + i, 10000), presigned[i]);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> mined{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto miner = [&](std::string address) {
    while (!stop.load()) {
      const std::string reply = handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, address);
      if (reply.starts_with("{\"status\":\"mined\"")) {
        ++mined;
      } else if (reply.find("chain tip changed during each of") != std::string::npos) {
        // Two miners racing on one file: losing every retry is a refused
        // stale block, the safe outcome, not a lost write.
      } else {
        std::lock_guard hold(failures_mutex);
        failures.push_back(reply);
      }
    }
  };
  std::thread miner_a(miner, test_wallet("miner a").address);
  std::thread miner_b(miner, test_wallet("miner b").address);

  std::barrier go(kWriters);
  std::vector<std::string> replies(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] =
          i % 2 == 0
              ? create_signed_transfer(qeln::testing::test_chains(), f.chain, f.mempool, wallets[i].private_key, {},
                                       test_wallet("bob").address, 0.0001 * (i + 1))
              : submit_transaction(qeln::testing::test_chains(), f.chain, f.mempool, f.peers, presigned[i]).reply;
    });
  }
  for (std::thread& t : writers) t.join();
  // Let the miners take a few more rounds over what was pooled.
  while (mined.load() < 4) std::this_thread::yield();
  stop = true;
  miner_a.join();
  miner_b.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  const auto final_chain = load_chain(f.chain);
  ASSERT_TRUE(final_chain) << final_chain.error().message;
  EXPECT_EQ(final_chain->blocks.size(), start_height + static_cast<std::size_t>(mined.load()))
      << "every mined block is on the chain, none written over another";
  std::set<std::string> confirmed;
  for (const Block& b : final_chain->blocks) {
    for (const Transaction& tx : b.transactions) confirmed.insert(compute_txid_hex(tx));
  }
  const auto pool = load_mempool(f.mempool);
  ASSERT_TRUE(pool);
  for (int i = 0; i < kWriters; ++i) {
    const auto txid = accepted_txid(replies[i]);
    ASSERT_TRUE(txid) << "writer " << i << ": " << replies[i];
    EXPECT_TRUE(confirmed.contains(*txid) || pool->transactions.contains(*txid))
        << "writer " << i << " was answered accepted but its transaction is gone";
  }
}

}  // namespace
}  // namespace qeln
