// Mining one block from the dashboard: what goes into the block, the
// coinbase split, what the files hold afterwards, and refusals.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "chain_owner.h"
#include "chain_files.h"
#include "reply_json.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "rpc/mining_routes.h"
#include "rpc/sessions.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using testing::parsed;
using testing::number;
using testing::DataFiles;
using testing::file_bytes;
using testing::make_chain;
using testing::make_spend;
using testing::put_file_bytes;
using testing::spendable_utxos;
using testing::test_wallet;


// Each test starts from a chain of four blocks, heights 0 to 3. handle_mine_one works on the
// files, so `chain` keeps the state before mining and saved_chain() reads the state after it.
class MineOne : public ::testing::Test {
 protected:
  DataFiles f;
  testing::TestWallet alice = test_wallet("alice");
  std::string miner = test_wallet("dashboard miner").address;
  // Built from alice, so it has to stay below her: members are initialised in the order they are
  // declared.
  Chain chain = make_chain(3, alice);

  // Only the chain is written here; a test that does not save a pool starts without a mempool
  // file.
  void SetUp() override { f.save(chain); }
  Chain saved_chain() const {
    auto c = load_chain(f.chain);
    // Throwing ends the test with the loader's message instead of reading a chain that is not
    // there.
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }
  // A spend of alice's mature output number `which` paying `fee` (all but
  // the fee back to alice).
  Transaction spend(std::size_t which, std::uint64_t fee, std::uint64_t first_output = 1000) const {
    // Takes the outputs matured for the next block, whose height is blocks.size(), here 4. The
    // index is not checked, so `which` must be below the number of such outputs.
    const Utxo u = spendable_utxos(chain.utxos, alice.address, chain.blocks.size())[which];
    // first_output + fee must not exceed the input's value, or the unsigned subtraction wraps. The
    // change is output 1, which a later test spends.
    return make_spend({u}, {TxOutput{first_output, "tqeln1bob"}, TxOutput{u.output.value - first_output - fee, alice.address}},
                      alice);
  }
};

TEST_F(MineOne, EmptyOrMissingMempoolMinesTheCoinbaseAlone) {
  const std::string reply = handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner);
  const Chain after = saved_chain();
  ASSERT_EQ(after.blocks.size(), 5u);
  const Block& block = after.blocks.back();
  const std::uint64_t subsidy = subsidy_for_supply(chain.circulating_supply);
  EXPECT_EQ(reply, fmt::format("{{\"status\":\"mined\",\"height\":4,\"hash\":\"{}\",\"reward_satoshi\":{},"
                               "\"reward_qeln\":{:.8f},\"tx_count\":1,\"mempool_tx_count_before\":0,"
                               "\"mempool_tx_count_after\":0,\"included_tx_count\":0}}",
                               block_hash_hex(block.header), subsidy, static_cast<double>(subsidy) / 1e8));
  EXPECT_EQ(block.transactions[0].outputs, (std::vector<TxOutput>{{subsidy, miner}}));
  EXPECT_EQ(block.header.difficulty, next_difficulty(chain.blocks, 4));
  EXPECT_GT(block.header.timestamp, chain.blocks.back().header.timestamp);
  EXPECT_TRUE(load_mempool(f.mempool)) << "the call creates the mempool file";
}

TEST_F(MineOne, ConflictsAndInvalidCandidatesAreRejectedAndRemoved) {
  const Transaction small_fee = spend(0, 4);
  const Transaction rival = spend(0, 5000, 2000);  // same input, smaller output total: loses
  const Transaction other = spend(1, 5);
  const Transaction late = spend(1, 50);  // same input as `other`, which sorts first
  // Each pair spends one input, so only one of the two can be mined. That gives 2 included, 3 with
  // the coinbase, and 0 left over, because the losers leave the pool as well.
  f.save_pool({{compute_txid_hex(small_fee), small_fee},
               {compute_txid_hex(rival), rival},
               {compute_txid_hex(other), other},
               {compute_txid_hex(late), late}});

  const json::Value v = parsed(handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner));
  EXPECT_EQ(number(v, "mempool_tx_count_before"), 4u);
  EXPECT_EQ(number(v, "included_tx_count"), 2u);
  EXPECT_EQ(number(v, "tx_count"), 3u);
  EXPECT_EQ(number(v, "mempool_tx_count_after"), 0u);
  const Chain after = saved_chain();
  const Block& block = after.blocks.back();
  std::vector<Transaction> expected{small_fee, other};
  sort_transactions_for_mining(expected);  // larger output total first
  EXPECT_EQ(std::vector<Transaction>(block.transactions.begin() + 1, block.transactions.end()), expected);
  // Fees 4 + 5: the miner gets 70% of 9 (6), the treasury 20% (1).
  const std::uint64_t subsidy = subsidy_for_supply(chain.circulating_supply);
  // 70% of 9 is 6.3 and 20% is 1.8, both cut to whole units; the remaining 2 are in no output.
  // reward_satoshi adds up both outputs, hence subsidy + 7 below.
  EXPECT_EQ(block.transactions[0].outputs,
            (std::vector<TxOutput>{{subsidy + 6, miner}, {1, std::string(TREASURY_ADDRESS)}}));
  EXPECT_EQ(number(v, "reward_satoshi"), subsidy + 7);
  EXPECT_TRUE(load_mempool(f.mempool)->transactions.empty());
}

TEST_F(MineOne, SpendOfAnEarlierCandidateIsIncludedAndImmatureOutputsWait) {
  const Transaction parent = spend(0, 4);
  // Built by hand, since the parent's change is not yet among the chain's outputs.
  const Utxo change{OutPoint{compute_txid_hex(parent), 1}, parent.outputs[1], 0, false};
  const Transaction child = make_spend({change}, {TxOutput{change.output.value - 10, alice.address}}, alice);
  // Alice's reward of height 3 is spendable from height 5 on; this block is 4.
  const Utxo young = chain.utxos.entries.at(outpoint_key(compute_txid_hex(chain.blocks[3].transactions[0]), 0));
  const Transaction early = make_spend({young}, {TxOutput{young.output.value - 10, "tqeln1bob"}}, alice);
  f.save_pool({{compute_txid_hex(parent), parent}, {compute_txid_hex(child), child}, {compute_txid_hex(early), early}});

  const json::Value v = parsed(handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner));
  EXPECT_EQ(number(v, "included_tx_count"), 2u);
  const Chain after = saved_chain();
  const Block& block = after.blocks.back();
  // For an input worth v the parent pays out v - 4 and the child v - 1014, so putting the larger
  // total first also puts the parent ahead of the child that needs its output.
  EXPECT_EQ(block.transactions[1], parent);
  EXPECT_EQ(block.transactions[2], child);
  // A fee paid from an output made in the same block counts nothing: only 4.
  EXPECT_EQ(block.transactions[0].outputs.size(), 1u);
  // 70% of 4 is 2.8, cut to 2, and the treasury's 20% is 0.8, cut to 0, so it gets no output.
  // Counting the child's 10 as well would give 9 and 2.
  EXPECT_EQ(block.transactions[0].outputs[0].value, subsidy_for_supply(chain.circulating_supply) + 2);
  EXPECT_TRUE(load_mempool(f.mempool)->transactions.empty()) << "the immature spend is rejected and removed";
}

TEST_F(MineOne, ADamagedMempoolIsSetAsideAndMiningGoesOn) {
  put_file_bytes(f.mempool, "{\"transactions\":{\"x\":");
  const std::size_t blocks = saved_chain().blocks.size();
  const json::Value mined = parsed(handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner));
  EXPECT_EQ(mined.find("error"), nullptr) << json::to_json(mined);
  EXPECT_EQ(saved_chain().blocks.size(), blocks + 1);
  // The damaged bytes are kept unchanged in a file of their own, and a valid empty pool takes
  // their place.
  EXPECT_EQ(f.set_aside_pools(), std::vector<std::string>{"{\"transactions\":{\"x\":"});
  EXPECT_TRUE(load_mempool(f.mempool)->transactions.empty());
}

TEST_F(MineOne, RefusalsWriteNothing) {
  // Mining gets past a missing or damaged pool, but a directory at that path cannot be read as a
  // file at all, so the call stops before the chain is written.
  std::filesystem::create_directory(f.mempool);
  const std::string chain_before = file_bytes(f.chain);
  const json::Value unreadable = parsed(handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner));
  EXPECT_EQ(*unreadable.find("error")->get_if<std::string>(), "mempool load failed");
  EXPECT_EQ(file_bytes(f.chain), chain_before);
  // Removed so that the next refusal can come only from the chain.
  std::filesystem::remove(f.mempool);

  f.break_chain("not json");
  const json::Value broken = parsed(handle_mine_one(qeln::testing::test_chains(), f.chain, f.mempool, miner));
  EXPECT_EQ(*broken.find("error")->get_if<std::string>(), "chain load failed");
  EXPECT_TRUE(broken.find("details")->get_if<std::string>()->starts_with("Failed to deserialize chain: "));
  // Unlike a damaged mempool, a damaged chain file is left where it is.
  EXPECT_EQ(file_bytes(f.chain), "not json");
}

TEST_F(MineOne, RouteNeedsASessionAndPaysItsWallet) {
  RpcRequestContext ctx = testing::make_context("127.0.0.1");
  ctx.chain_path = f.chain;
  ctx.mempool_path = f.mempool;
  const RpcResponse none = testing::serve(testing::make_request(http::verb::post, "/api/mine-one"), ctx);
  EXPECT_EQ(none.result(), http::status::unauthorized);
  EXPECT_EQ(none.body(), "{\"error\":\"profile session required to mine\"}");
  EXPECT_EQ(saved_chain().blocks.size(), 4u);

  // The request below names no address: its token leads to this profile, whose wallet address gets
  // the reward.
  const auto session = create_session(UnlockedProfile("miner", miner, "02ab", Secret("00")));
  ASSERT_TRUE(session);
  const RpcResponse mined = testing::serve(
      testing::make_request(http::verb::post, "/api/mine-one", {{"x-qeln-session", std::string(session->session_token.view())}}), ctx);
  EXPECT_EQ(mined.result(), http::status::ok);
  EXPECT_EQ(*parsed(mined.body()).find("status")->get_if<std::string>(), "mined") << mined.body();
  EXPECT_EQ(saved_chain().blocks.back().transactions[0].outputs[0].address, miner);
  // Sessions live outside the fixture, so this one would otherwise outlast the test.
  remove_session(session->session_token.view());
}

}  // namespace
}  // namespace qeln
