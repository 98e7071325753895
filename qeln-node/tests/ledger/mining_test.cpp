/*
 * Covers building blocks from a coinbase alone or from pooled transactions, and writing mined
 * blocks to the chain file. The first tests stay in memory: funded_chain gives the miner coins,
 * spend_coinbase and pool_of turn them into a pool, and append_block judges the finished block.
 * The later ones save chain and pool in a scratch directory, mine or commit, then read the files
 * back. Their common rule is that a commit succeeds only while the file still ends in the tip the
 * miner built on; otherwise it is stale, and mining starts over or gives up.
 */
#include "ledger/mining.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/consensus.h"
#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

using testing::file_bytes;
using testing::make_chain;
using testing::make_spend;
using testing::put_file_bytes;
using testing::ScratchDir;
using testing::TestWallet;

// Owner of the coinbases in funded_chain, so spend_coinbase can sign for them with this same
// wallet.
const TestWallet& miner() {
  static const TestWallet w = testing::test_wallet("mining miner");
  return w;
}
const TestWallet& bob() {
  static const TestWallet w = testing::test_wallet("mining bob");
  return w;
}

// A chain whose miner owns `blocks` coinbases, the first ones mature.
Chain funded_chain(std::size_t blocks = 6) { return make_chain(blocks, miner()); }

// Pays `value` to bob out of the coinbase of `height`, the rest as fee.
Transaction spend_coinbase(const Chain& chain, std::uint64_t height, std::uint64_t value) {
  // Block 0 is genesis, so height 1 is the first coinbase paid to the miner. The coin is looked up
  // in the chain passed in, and at() throws if that chain has already spent it. Whatever `value`
  // leaves of the coinbase is the fee.
  const Transaction& coinbase = chain.blocks.at(height).transactions.front();
  const std::string txid = compute_txid_hex(coinbase);
  const Utxo& utxo = chain.utxos.entries.at(outpoint_key(txid, 0));
  return make_spend({utxo}, {TxOutput{value, bob().address}}, miner());
}

std::uint64_t coinbase_value(const Chain& chain, std::uint64_t height) {
  return chain.blocks.at(height).transactions.front().outputs.front().value;
}

Mempool pool_of(const Chain& chain, const std::vector<Transaction>& txs) {
  Mempool pool = new_mempool();
  for (const Transaction& tx : txs) {
    // The spend height is the number of blocks, which is the height of the next block, the
    // earliest that could hold these transactions.
    auto added = add_to_mempool(pool, tx, chain.utxos, chain.blocks.size());
    // Throws because gtest's ASSERT macros work only in functions returning void. A refused
    // transaction thus stops the test instead of leaving a smaller pool.
    if (!added) throw std::runtime_error("pool_of: " + added.error());
  }
  return pool;
}

// The Block reply as the peer protocol writes it, with the widest numbers.
std::string block_reply_text(const Block& block) {
  // The compact block is itself JSON and goes into the reply as a string, so its quotes are
  // escaped once more and the reply is longer than the block.
  std::string compact;
  serialize_block_compact(block, compact);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("Block");
  w.begin_object();
  w.key("network_magic");
  w.unsigned_integer(UINT32_MAX);
  w.key("height");
  w.unsigned_integer(UINT64_MAX);
  w.key("hash");
  w.string(block_hash_hex(block.header));
  w.key("tx_count");
  w.unsigned_integer(UINT64_MAX);
  w.key("data");
  w.string(compact);
  w.end_object();
  w.end_object();
  return out;
}

class MiningTest : public ::testing::Test {
 protected:
  // pool_of depends on the default fee floor and limits, so a policy left over from another test
  // must not reach these.
  void SetUp() override { set_mempool_policy(MempoolPolicy{}); }
};

TEST_F(MiningTest, CoinbaseBlockExtendsTheTipWithTheWholeSubsidy) {
  // 0 gives a chain of genesis alone, 3 one with mined blocks; the rules for height, previous hash
  // and difficulty must hold for both.
  for (const std::size_t blocks : {0u, 3u}) {
    Chain chain = make_chain(blocks, miner());
    const Block block = mine_coinbase_block(chain, "any text at all");
    EXPECT_EQ(block.header.height, chain.blocks.size());
    EXPECT_EQ(block.header.prev_hash, block_hash_hex(chain_tip(chain).header));
    EXPECT_EQ(block.header.difficulty, next_difficulty(chain.blocks, chain.blocks.size()));
    EXPECT_GT(block.header.timestamp, chain_tip(chain).header.timestamp);
    EXPECT_TRUE(meets_pow(block.header));
    ASSERT_EQ(block.transactions.size(), 1u);
    ASSERT_EQ(block.transactions[0].outputs.size(), 1u);
    // Without fees there is nothing to split, so a single output carries the whole subsidy. The
    // payout text is taken as it is and need not be an address.
    EXPECT_EQ(block.transactions[0].outputs[0], (TxOutput{block_subsidy(chain), "any text at all"}));
    EXPECT_TRUE(append_block(chain, block)) << blocks;
  }
  // The first block after genesis mints 63,887,161 base units.
  EXPECT_EQ(mine_coinbase_block(make_chain(0, miner()), "x").transactions[0].outputs[0].value, 63'887'161u);
}

TEST(JsonStringSize, CountsTheWritersEscapes) {
  // Sizes include the two surrounding quotes. The two control bytes become six characters each, 2
  // + 12 = 14, while the five with short escapes take two each, 2 + 10 = 12. The UTF-8 text passes
  // unescaped with its 2 + 3 bytes, making 7, and so do 0x7f and the slash, making 4.
  const struct {
    std::string text;
    std::uint64_t size;
  } cases[] = {
      {"", 2}, {"abc", 5}, {"a\"b", 6}, {"\\", 4}, {"\n\t\r\b\f", 12}, {std::string("\x01\x1f", 2), 14},
      {"ş→", 7}, {"\x7f/", 4},
  };
  for (const auto& c : cases) {
    std::string written;
    json::append_string(written, c.text);
    EXPECT_EQ(json_string_size(c.text), c.size) << c.text;
    EXPECT_EQ(written.size(), c.size) << c.text;
  }
}

TEST_F(MiningTest, ReplySizeBoundsTheBlockMessage) {
  const Chain chain = funded_chain();
  // The payout text holds a quote, a backslash and a control byte, which are escaped in the block
  // and again in the reply. A size that counted one round only would come out too small.
  Block block = next_block_template(chain, {build_coinbase_tx_no_fees(1, "quote\" and \\ and \x01", 6),
                                            spend_coinbase(chain, 1, 1000)});
  block.header.nonce = UINT64_MAX;
  // The computed size may exceed the real one, by at most kBlockReplyEnvelopeBytes, but must not
  // fall below it, or a block judged to fit could break the message limit.
  EXPECT_GE(block_reply_size(block), block_reply_text(block).size());
  EXPECT_LE(block_reply_size(block), block_reply_text(block).size() + kBlockReplyEnvelopeBytes);
}

TEST_F(MiningTest, MempoolBlockOrdersByOutputTotalAndSplitsTheFees) {
  const Chain chain = funded_chain();
  const std::uint64_t v1 = coinbase_value(chain, 1), v2 = coinbase_value(chain, 2);
  const Transaction small = spend_coinbase(chain, 1, v1 - 10'000);  // fee 10,000
  const Transaction large = spend_coinbase(chain, 2, v2 - 20'000);  // fee 20,000
  const Mempool pool = pool_of(chain, {small, large});

  auto built = build_mempool_block(chain, pool, "miner-text", 4'194'304);
  // The result has two layers: an error, or success with an optional block. An empty pool, at the
  // end of this test, is a success without a block.
  ASSERT_TRUE(built && *built);
  const MempoolBlock& mb = **built;
  ASSERT_EQ(mb.block.transactions.size(), 3u);
  // Which total is larger depends on the two coinbase values as well as the fees, so the test
  // works it out instead of assuming it.
  const bool large_first = total_output_value(large) > total_output_value(small);
  EXPECT_EQ(mb.block.transactions[1], large_first ? large : small);
  EXPECT_EQ(mb.fees, 30'000u);
  EXPECT_EQ(mb.left_out, 0u);
  const auto& payout = mb.block.transactions[0].outputs;
  ASSERT_EQ(payout.size(), 2u);
  // Of the 30,000 in fees the miner gets 21,000 on top of the subsidy and the treasury 6,000. The
  // other 3,000 appear in no output.
  EXPECT_EQ(payout[0], (TxOutput{block_subsidy(chain) + 21'000, "miner-text"}));
  EXPECT_EQ(payout[1], (TxOutput{6'000, std::string(TREASURY_ADDRESS)}));
  EXPECT_EQ(mb.block.header.merkle_root, compute_merkle_root(mb.block.transactions));

  Chain extended = chain;
  Block block = mb.block;
  // The built block has no valid nonce yet. Mining changes the header only, so the transactions
  // and merkle root checked above stay as they are.
  mine_nonce(block.header);
  EXPECT_TRUE(append_block(extended, block));

  auto empty = build_mempool_block(chain, new_mempool(), "m", 4'194'304);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(MiningTest, MempoolBlockStaysWithinTheMessageLimit) {
  const Chain chain = funded_chain(8);
  std::vector<Transaction> txs;
  // Fees run from 10,001 to 10,006, all above the default floor of 10,000. With eight blocks the
  // next height is 9, which leaves the coinbases of heights 1 to 6 old enough to spend.
  for (std::uint64_t h = 1; h <= 6; ++h) txs.push_back(spend_coinbase(chain, h, coinbase_value(chain, h) - 10'000 - h));
  const Mempool pool = pool_of(chain, txs);

  auto all = build_mempool_block(chain, pool, "m", 4'194'304);
  ASSERT_TRUE(all && *all);
  const std::uint64_t full = block_reply_size((*all)->block);
  std::string one;
  serialize_transaction_compact(txs[0], one);
  // Room for about three of the six transactions.
  const std::uint64_t limit = full - 3 * json_string_size(one);

  auto some = build_mempool_block(chain, pool, "m", limit);
  ASSERT_TRUE(some && *some);
  const MempoolBlock& mb = **some;
  EXPECT_GT(mb.left_out, 0u);
  EXPECT_LT(mb.left_out, txs.size());
  EXPECT_EQ(mb.txids.size() + mb.left_out, txs.size());
  EXPECT_EQ(mb.block.transactions.size(), mb.txids.size() + 1);
  Block mined = mb.block;
  mined.header.nonce = UINT64_MAX;  // the widest nonce still fits
  EXPECT_LE(block_reply_size(mined), limit);
  // The fees must be those of the transactions that got in, so the sum is taken again from the
  // block, skipping the coinbase at index 0.
  EXPECT_EQ(mb.fees, block_fees(chain.utxos, std::vector<Transaction>(mb.block.transactions.begin() + 1,
                                                                       mb.block.transactions.end())));

  // With a limit of 600 and transactions waiting the result is an error naming the limit, unlike
  // the empty pool, which is no error.
  auto none = build_mempool_block(chain, pool, "m", 600);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("max_message_size_bytes=600"), std::string::npos);
}

// ---- the chain file

class ChainFileMiningTest : public MiningTest {
 protected:
  // Must stay declared before the two paths: members are initialised in order of declaration, and
  // both paths are made from it.
  ScratchDir dir;
  std::filesystem::path chain_path = dir / "chain.json";
  std::filesystem::path pool_path = dir / "mempool.json";

  // A failed ASSERT in here leaves this helper only; the test that called it is marked as failed
  // but runs on.
  void save(const Chain& chain) { ASSERT_TRUE(save_chain(chain, chain_path)); }
  Chain load() {
    auto chain = load_chain(chain_path);
    if (!chain) throw std::runtime_error(chain.error().message);
    return *chain;
  }
};

TEST_F(ChainFileMiningTest, CommitWritesOnlyOnTheSameTip) {
  const Chain base = funded_chain(3);
  save(base);
  Chain mine = base;
  ASSERT_TRUE(append_block(mine, mine_coinbase_block(base, "me")));
  Chain theirs = base;
  // Two rival blocks on the same base: whichever is committed first moves the tip and makes the
  // other stale.
  ASSERT_TRUE(append_block(theirs, mine_coinbase_block(base, "them")));
  const std::string base_tip = block_hash_hex(chain_tip(base).header);

  ASSERT_TRUE(commit_chain_extension(chain_path, false, base_tip, theirs, nullptr, {}));
  const std::string written = file_bytes(chain_path);
  // Still names the old tip, which the file no longer ends in. The chain offered is valid in
  // itself, so the comparison of tips alone decides.
  auto stale = commit_chain_extension(chain_path, false, base_tip, mine, nullptr, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, MiningFailure::Kind::stale);
  EXPECT_EQ(file_bytes(chain_path), written);
  EXPECT_EQ(load(), theirs);
}

TEST_F(ChainFileMiningTest, CommitNeverOverwritesAnUnreadableChain) {
  const Chain chain = funded_chain(1);
  const std::string genesis_tip = block_hash_hex(chain.blocks[0].header);
  // Broken JSON and a file of length zero both count as unreadable. The second argument is true
  // here, so permission to start from genesis covers a missing file but not a damaged one.
  for (const std::string content : {"{ not json", ""}) {
    put_file_bytes(chain_path, content);
    auto result = commit_chain_extension(chain_path, true, genesis_tip, chain, nullptr, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MiningFailure::Kind::chain_load);
    EXPECT_EQ(file_bytes(chain_path), content);
  }
  std::filesystem::remove(chain_path);
  // Missing: allowed to start from genesis only when asked.
  auto refused = commit_chain_extension(chain_path, false, genesis_tip, chain, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MiningFailure::Kind::chain_load);
  EXPECT_FALSE(std::filesystem::exists(chain_path));
  // With no file the starting point is genesis, so the expected tip has to be the genesis hash for
  // this commit to go through.
  ASSERT_TRUE(commit_chain_extension(chain_path, true, genesis_tip, chain, nullptr, {}));
  EXPECT_EQ(load(), chain);
}

TEST_F(ChainFileMiningTest, CommitRemovesOnlyTheIncludedTransactions) {
  const Chain chain = funded_chain();
  const Transaction included = spend_coinbase(chain, 1, 500'000);
  const Transaction arrived = spend_coinbase(chain, 2, 600'000);  // added while we mined
  save(chain);
  ASSERT_TRUE(save_mempool(pool_of(chain, {included, arrived}), pool_path));

  Chain extended = chain;
  const std::vector<Transaction> spends{included};
  const std::uint64_t fees = block_fees(chain.utxos, spends);
  // Put together by hand to hold `included` alone; build_mempool_block would take `arrived` from
  // the pool as well. The coinbase claims the fees of that one transaction, as append_block checks
  // the block next.
  Block block = next_block_template(
      chain, {build_coinbase_tx(block_subsidy(chain), "m", TREASURY_ADDRESS, chain.blocks.size(), fees), included});
  mine_nonce(block.header);
  ASSERT_TRUE(append_block(extended, block));
  const std::vector<std::string> txids{compute_txid_hex(included)};
  // The block's prev_hash serves as the expected tip, and the ids tell the commit which entries to
  // take out of the pool file.
  ASSERT_TRUE(commit_chain_extension(chain_path, false, block.header.prev_hash, extended, &pool_path, txids));

  auto pool = load_mempool(pool_path);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->transactions.size(), 1u);
  EXPECT_TRUE(pool->transactions.contains(compute_txid_hex(arrived)));
  EXPECT_EQ(load().blocks.size(), chain.blocks.size() + 1);
}

TEST_F(ChainFileMiningTest, MiningRetriesWhenTheTipMovesMeanwhile) {
  const Chain base = funded_chain(2);
  save(base);
  int interruptions = 0;
  // The callback gets the chain the miner has read and runs before its commit, so saving a longer
  // chain here makes that attempt stale.
  const auto someone_else_mines = [&](const Chain& seen) {
    ++interruptions;
    Chain theirs = seen;
    ASSERT_TRUE(append_block(theirs, mine_coinbase_block(seen, "them")));
    save(theirs);
  };
  // No pool path means a coinbase block. The number of attempts keeps its default, which has to
  // allow at least a second one.
  const MiningRequest request{chain_path, false, std::nullopt, "me", 0};
  auto mined = mine_into_chain_file(request, someone_else_mines);
  ASSERT_TRUE(mined) << mined.error().message;
  EXPECT_EQ(interruptions, 1);
  const Chain written = load();
  // The base has three blocks, genesis included, so "them" is at index 3 and the miner's second
  // attempt, built on top of it, at index 4.
  ASSERT_EQ(written.blocks.size(), base.blocks.size() + 2);
  EXPECT_EQ(written.blocks[3].transactions[0].outputs[0].address, "them");
  EXPECT_EQ(written.blocks[4].transactions[0].outputs[0].address, "me");
  EXPECT_EQ(mined->chain, written);
}

TEST_F(ChainFileMiningTest, MiningGivesUpWhenTheTipNeverSettles) {
  save(funded_chain(1));
  // The last field limits the attempts to one, so the first stale commit is final. The file ends
  // with genesis, the funded block and theirs, three in all.
  const MiningRequest request{chain_path, false, std::nullopt, "me", 0, 1};
  auto mined = mine_into_chain_file(request, [&](const Chain& seen) {
    Chain theirs = seen;
    ASSERT_TRUE(append_block(theirs, mine_coinbase_block(seen, "them")));
    save(theirs);
  });
  ASSERT_FALSE(mined);
  EXPECT_EQ(mined.error().kind, MiningFailure::Kind::stale);
  EXPECT_EQ(load().blocks.size(), 3u);
}

TEST_F(ChainFileMiningTest, RefusedMempoolBlockLeavesBothFilesAsTheyWere) {
  const Chain chain = funded_chain();
  save(chain);
  // A pooled transaction whose output the chain has spent since.
  Mempool pool = pool_of(chain, {spend_coinbase(chain, 1, 500'000)});
  Chain moved = chain;
  // Spends the coinbase of height 1 in a different transaction, 400,000 instead of 500,000, so the
  // pooled one has lost its input without being in the chain itself.
  testing::mine_onto(moved, {spend_coinbase(chain, 1, 400'000)}, miner());
  save(moved);
  ASSERT_TRUE(save_mempool(pool, pool_path));
  const std::string chain_before = file_bytes(chain_path), pool_before = file_bytes(pool_path);

  const MiningRequest request{chain_path, false, pool_path, "m", 4'194'304};
  auto mined = mine_into_chain_file(request);
  ASSERT_FALSE(mined);
  // The refusal must not clean up the pool on the way: both files are compared byte for byte.
  EXPECT_EQ(mined.error().kind, MiningFailure::Kind::rejected);
  EXPECT_EQ(file_bytes(chain_path), chain_before);
  EXPECT_EQ(file_bytes(pool_path), pool_before);
}

TEST_F(ChainFileMiningTest, MempoolMiningReadsTheChainAndThePoolAsOneSnapshot) {
  // A writer (the node beside a command) adds a block and then pools a
  // transfer spending that block's output, under the chain lock. A miner
  // starting meanwhile must see either both changes or neither, never the
  // old chain with the new pool (whose input it would not find).
  const Chain chain = funded_chain();
  save(chain);
  ASSERT_TRUE(save_mempool(new_mempool(), pool_path));
  const Transaction to_bob = spend_coinbase(chain, 1, 500'000);
  Chain moved = chain;
  testing::mine_onto(moved, {to_bob}, miner());
  const Utxo& bobs = moved.utxos.entries.at(outpoint_key(compute_txid_hex(to_bob), 0));
  const Transaction from_bob = make_spend({bobs}, {TxOutput{400'000, miner().address}}, bob());

  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its thread, and the miner may be waiting for the lock; this way the lock goes first, even if
  // an ASSERT leaves the block early.
  std::future<std::expected<MiningOutcome, MiningFailure>> mined;
  {
    const StateFileLock writer(chain_path);
    const MiningRequest request{chain_path, false, pool_path, "m", 4'194'304};
    // The request is copied into the lambda because the local one ends with this block while the
    // miner may still be running.
    mined = std::async(std::launch::async, [request] { return mine_into_chain_file(request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets an unlocked reader read the old files
    save(moved);
    ASSERT_TRUE(save_mempool(pool_of(moved, {from_bob}), pool_path));
  }
  // Waits only after the writer's lock is released; inside the block the miner could never get it
  // and the test would hang.
  auto outcome = mined.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_FALSE(outcome->mempool_empty);
  const Chain written = load();
  ASSERT_EQ(written.blocks.size(), moved.blocks.size() + 1);
  // The coinbase and bob's transfer. A miner that had read the old chain with the new pool would
  // have failed on the transfer's input.
  ASSERT_EQ(written.blocks.back().transactions.size(), 2u);
  EXPECT_EQ(written.blocks.back().transactions[1], from_bob);
}

TEST_F(ChainFileMiningTest, MempoolMiningEndsWithoutWritingWhenThePoolIsEmpty) {
  save(funded_chain(1));
  const std::string before = file_bytes(chain_path);
  // pool_path does not exist here: a missing pool file counts as empty, and mining must not create
  // it.
  const MiningRequest request{chain_path, false, pool_path, "m", 4'194'304};
  auto mined = mine_into_chain_file(request);
  ASSERT_TRUE(mined);
  EXPECT_TRUE(mined->mempool_empty);
  EXPECT_EQ(file_bytes(chain_path), before);
  EXPECT_FALSE(std::filesystem::exists(pool_path));

  // A missing chain file is an error here: the pool's coins live in a chain.
  std::filesystem::remove(chain_path);
  auto missing = mine_into_chain_file(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MiningFailure::Kind::chain_load);
}

TEST_F(ChainFileMiningTest, PruneTouchesThePoolOnlyWhenItHoldsTheBlocksTransactions) {
  const Chain chain = funded_chain();
  const Transaction pooled = spend_coinbase(chain, 1, 500'000);
  const Transaction other = spend_coinbase(chain, 2, 500'000);
  ASSERT_TRUE(save_mempool(pool_of(chain, {pooled}), pool_path));
  const std::string before = file_bytes(pool_path);
  // The time of the last write shows a rewrite with identical bytes, which comparing the content
  // would miss.
  const auto mtime = std::filesystem::last_write_time(pool_path);

  Block unrelated;
  unrelated.transactions = {build_coinbase_tx_no_fees(1, "m", 7), other};
  prune_mempool_file_after_block(unrelated, pool_path);
  EXPECT_EQ(file_bytes(pool_path), before);
  EXPECT_EQ(std::filesystem::last_write_time(pool_path), mtime);

  Block holding;
  holding.transactions = {build_coinbase_tx_no_fees(1, "m", 7), pooled};
  prune_mempool_file_after_block(holding, pool_path);
  auto pool = load_mempool(pool_path);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->transactions.empty());

  put_file_bytes(pool_path, "garbage");
  // The same block that emptied the pool above now meets a file that cannot be parsed, which must
  // be left as it is and not replaced by an empty pool.
  prune_mempool_file_after_block(holding, pool_path);
  EXPECT_EQ(file_bytes(pool_path), "garbage");
}

}  // namespace
}  // namespace qeln
