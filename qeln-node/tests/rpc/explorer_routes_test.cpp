// Block and transaction explorer against real chain and mempool files.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "chain_owner.h"
#include "chain_files.h"
#include "ledger/block.h"
#include "ledger/json.h"
#include "ledger/mempool_file.h"
#include "ledger/transaction.h"
#include "ledger/verified_chain.h"
#include "p2p/shared_mempool.h"
#include "rpc/explorer_routes.h"

namespace qeln {
namespace {

using testing::DataFiles;
using testing::make_chain;
using testing::make_transfer;
using testing::mine_onto;
using testing::test_wallet;

// Checks the explorer replies and the older, differently laid out block and transaction replies
// against chain and pool files written to disk. Fixtures build a chain in memory and save it; the
// handlers get the file paths, or a pool owner in place of the pool's path, and return JSON text
// that is compared whole or read back through the small helpers here. The block tests share one
// long chain, while the transaction tests build a short one afresh per test. The in-memory chain
// supplies the expected values, so a test that extends it must save it again before asking. A
// reply that is not JSON throws, which fails the test.
json::Value parsed(const std::string& reply) {
  auto v = json::parse<json::Value>(reply);
  if (!v) throw std::runtime_error("reply is not JSON: " + reply);
  return *v;
}

// The key must be present and hold an unsigned integer, since both pointers are dereferenced
// unchecked. Members that may be null are read through find() instead.
std::uint64_t number(const json::Value& v, std::string_view key) { return *v.find(key)->get_if<std::uint64_t>(); }
std::string text(const json::Value& v, std::string_view key) { return *v.find(key)->get_if<std::string>(); }

// Spells a hash or id in the other letter case. The cast to unsigned char matters because toupper
// is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// 150 blocks, heights 0..149; shared by the block tests.
class ExplorerBlocks : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The argument counts the blocks put on top of
  // genesis, so 149 gives a tip at height 149. The tests share this chain and must leave it and
  // its file as they are.
  static void SetUpTestSuite() {
    files_ = new DataFiles;
    chain_ = new Chain(make_chain(149, test_wallet("miner")));
    files_->save(*chain_);
  }
  static void TearDownTestSuite() {
    delete files_;
    delete chain_;
  }
  static DataFiles* files_;
  static Chain* chain_;
};
// Null until SetUpTestSuite runs, so nothing outside the suite's tests may read them.
DataFiles* ExplorerBlocks::files_ = nullptr;
Chain* ExplorerBlocks::chain_ = nullptr;

TEST_F(ExplorerBlocks, BlockListIsTheNewestHundredNewestFirst) {
  const json::Value v = parsed(handle_explorer_blocks(qeln::testing::test_chains(), files_->chain));
  EXPECT_EQ(number(v, "count"), 100u);
  EXPECT_EQ(number(v, "tip_height"), 149u);
  EXPECT_EQ(text(v, "type"), "blocks");
  const auto& rows = *v.find("blocks")->get_if<json::Value::Array>();
  // Asserted rather than expected: front() and back() below are undefined on an empty array.
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(number(rows.front(), "height"), 149u);
  // A hundred rows down from 149 end at 149 - 99 = 50.
  EXPECT_EQ(number(rows.back(), "height"), 50u);
  // Members in ascending key order, coin amounts as shortest doubles.
  const Block& b = chain_->blocks[149];
  // The block holds a single transaction, its coinbase, whose first output is the reward.
  const std::uint64_t reward = b.transactions[0].outputs[0].value;
  std::string reward_qeln;
  // The expected amount goes through the same double writer as the reply, so the text comparison
  // below does not depend on how a given reward happens to be spelled.
  json::append_double(reward_qeln, static_cast<double>(reward) / 100000000.0);
  // Comparing the row as text also fixes the member order and the form of the numbers, which the
  // reads by key above would let pass.
  EXPECT_EQ(json::to_json(rows.front()),
            fmt::format("{{\"difficulty\":4,\"hash\":\"{}\",\"height\":149,\"reward_qeln\":{},\"reward_satoshi\":{},"
                        "\"timestamp\":{},\"tx_count\":1}}",
                        block_hash_hex(b.header), reward_qeln, reward, b.header.timestamp));
}

TEST_F(ExplorerBlocks, BlockQueryIsAHeightWhenItReadsAsANumberElseAHash) {
  const std::string hash7 = block_hash_hex(chain_->blocks[7].header);
  struct Case {
    std::string query;
    std::optional<std::uint64_t> height;  // none: not found
  };
  // A query that reads as a number is a height, whatever its length: 64 zeros give block 0 and are
  // not searched as a hash. 2^64 does not fit a height and matches no hash either, so it is not
  // found, like 150, one past the tip. A hash lacking its first digit must not match by its
  // remainder.
  const Case cases[] = {
      {"0", 0},           {"+0", 0},           {"007", 7},      {"149", 149},   {"150", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {hash7, 7},      {upper(hash7), 7},
      {hash7.substr(1), std::nullopt},          {std::string(64, '0'), 0},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json::Value v = parsed(handle_explorer_block(qeln::testing::test_chains(), files_->chain, c.query));
    if (!c.height) {
      // The query is echoed as it was asked, the empty one included.
      EXPECT_EQ(json::to_json(v), json::to_json(json::Value(json::Value::Object{
                                      {"error", "block not found"}, {"query", c.query}})));
      // An error reply has no height member, and number() would dereference a null pointer.
      continue;
    }
    EXPECT_EQ(number(v, "height"), *c.height);
    EXPECT_EQ(text(v, "type"), "block");
    EXPECT_EQ(text(v, "prev_hash"), chain_->blocks[*c.height].header.prev_hash);
    EXPECT_EQ(v.find("txids")->get_if<json::Value::Array>()->size(), 1u);
  }
}

// A block asked by hash is found through the chain's kept header table:
// built by the first such lookup, then used by every other, nothing hashed
// again.
TEST_F(ExplorerBlocks, ABlockByHashIsFoundThroughTheKeptHeaderTable) {
  // The table belongs to a loaded chain, so the same handle is used to ask for it before and after
  // the lookups.
  const ChainHandle kept = *load_verified_chain(qeln::testing::test_chains(), files_->chain);
  // Another test of this suite may have asked by hash already, depending on which tests run and in
  // what order. Whether the table exists is therefore recorded, not assumed.
  const bool built_before = kept_header_table_of(qeln::testing::test_chains(), kept) != nullptr;
  // The build counter is shared with the other tests, so only its growth from here on means
  // something.
  const DerivedBuilds before = derived_builds(qeln::testing::test_chains());
  // Both ends of the chain, one block between, and that one again: four heights in two spellings
  // make eight lookups.
  for (const std::uint64_t h : {0u, 77u, 149u, 77u}) {
    const std::string hash = block_hash_hex(chain_->blocks[h].header);
    for (const std::string& asked : {hash, upper(hash)}) {
      EXPECT_EQ(number(parsed(handle_explorer_block(qeln::testing::test_chains(), files_->chain, asked)), "height"), h)
          << asked;
    }
  }
  // Eight lookups may add one build at most: one if no table was there, none if an earlier test
  // had left it.
  EXPECT_EQ(derived_builds(qeln::testing::test_chains()).header_tables, before.header_tables + (built_before ? 0 : 1));
  EXPECT_NE(kept_header_table_of(qeln::testing::test_chains(), kept), nullptr);
}

TEST_F(ExplorerBlocks, LegacyBlockRoutesParseTheirHeight) {
  const Block& b12 = chain_->blocks[12];
  const std::string txid = compute_txid_hex(b12.transactions[0]);
  // Written out by hand because this route keeps its own member order, height first, unlike the
  // ascending keys of the explorer's rows.
  const std::string block12 = fmt::format(
      "{{\"height\":12,\"hash\":\"{}\",\"prev_hash\":\"{}\",\"tx_count\":1,\"difficulty\":4,\"timestamp\":{},"
      "\"txids\":[\"{}\"]}}",
      block_hash_hex(b12.header), b12.header.prev_hash, b12.header.timestamp, txid);
  struct Case {
    std::string param;
    std::string reply;
  };
  // Two failures are told apart: a height that parses but has no block is echoed back as a number,
  // with or without the /txs suffix, while text that does not parse gets the invalid height error.
  // A leading plus is accepted and a leading space is not. 2^64 counts as invalid here, where the
  // explorer's query answers not found.
  const Case cases[] = {
      {"12", block12},
      {"+12", block12},
      {"12/txs", fmt::format("{{\"height\":12,\"tx_count\":1,\"txids\":[\"{}\"]}}", txid)},
      {"999", "{\"error\":\"block not found\",\"height\":999}"},
      {"999/txs", "{\"error\":\"block not found\",\"height\":999}"},
      {"abc", "{\"error\":\"invalid block height\"}"},
      {"/txs", "{\"error\":\"invalid block height\"}"},
      {"", "{\"error\":\"invalid block height\"}"},
      {" 12", "{\"error\":\"invalid block height\"}"},
      {"18446744073709551616", "{\"error\":\"invalid block height\"}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(handle_block_route(qeln::testing::test_chains(), files_->chain, c.param), c.reply) << c.param;
}

// Genesis, two blocks, then a transfer: pending in the mempool, then mined.
class ExplorerTransactions : public ::testing::Test {
 protected:
  // make_chain(3) leaves heights 0 to 3, so the next block mined has height 4. The order matters:
  // the transfer spends coins of the finished chain, and the pool is keyed by the transfer's id.
  void SetUp() override {
    chain = make_chain(3, miner);
    transfer = make_transfer(chain, miner, bob.address, 50000000, 10000);
    txid = compute_txid_hex(transfer);
    files.save(chain);
    files.save_pool({{txid, transfer}});
  }
  // The miner owns the block rewards, which is what lets it fund the transfer to bob.
  testing::TestWallet miner = test_wallet("miner");
  testing::TestWallet bob = test_wallet("bob");
  Chain chain;
  Transaction transfer;
  std::string txid;
  DataFiles files;
};

TEST_F(ExplorerTransactions, PendingTransferShowsItsFeeAndNoBlock) {
  // Asked in upper case although the pool's key is lower case: the explorer's lookup ignores case.
  const json::Value v =
      parsed(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, upper(txid)));
  EXPECT_EQ(text(v, "status"), "Pending");
  EXPECT_EQ(text(v, "txid"), txid);  // the mempool's key
  // Members without a value are present as null, not left out; find() would return a null pointer
  // for a missing one.
  EXPECT_TRUE(v.find("block_hash")->is_null());
  EXPECT_TRUE(v.find("block_height")->is_null());
  EXPECT_TRUE(v.find("timestamp")->is_null());
  EXPECT_EQ(number(v, "confirmations"), 0u);
  EXPECT_EQ(number(v, "fee_satoshi"), 10000u);
  const std::string reply = handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, txid);
  // 10000 / 100000000 = 0.0001, written in decimal form and not with an exponent.
  EXPECT_NE(reply.find("\"fee_qeln\":0.0001,\"fee_satoshi\":10000,"), std::string::npos) << reply;
  const auto& outputs = *v.find("outputs")->get_if<json::Value::Array>();
  // Guards the two indexed reads below.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(number(outputs[0], "vout"), 0u);
  EXPECT_EQ(number(outputs[1], "vout"), 1u);
  EXPECT_EQ(text(outputs[0], "address"), bob.address);
  const auto& inputs = *v.find("inputs")->get_if<json::Value::Array>();
  // An input on its own names just a transaction and an output number. The address comes from the
  // output it spends, here one of the miner's.
  EXPECT_EQ(text(inputs[0], "prev_address"), miner.address);
  EXPECT_EQ(text(inputs[0], "public_key"), miner.public_key);

  const std::string legacy = handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, txid);
  EXPECT_TRUE(legacy.starts_with(fmt::format(
      "{{\"txid\":\"{}\",\"status\":\"Pending\",\"block_height\":null,\"confirmations\":0,\"timestamp\":null,"
      "\"fee_satoshi\":10000,\"inputs\":[",
      txid)))
      << legacy;
  EXPECT_NE(legacy.find(",\"outputs\":" + json::to_json(transfer.outputs) + "}"), std::string::npos);
  // The whole reply, byte for byte.
  EXPECT_EQ(legacy, fmt::format("{{\"txid\":\"{}\",\"status\":\"Pending\",\"block_height\":null,\"confirmations\":0,"
                                "\"timestamp\":null,\"fee_satoshi\":10000,\"inputs\":{},\"outputs\":{}}}",
                                txid, json::to_json(transfer.inputs), json::to_json(transfer.outputs)));
  // Unlike the explorer, this route matches a pending id exactly as written, so the upper case
  // spelling is not found.
  EXPECT_EQ(handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, upper(txid)),
            fmt::format("{{\"error\":\"tx not found\",\"txid\":\"{}\"}}", upper(txid)));
}

TEST_F(ExplorerTransactions, ConfirmedTransferCountsConfirmationsFromItsBlock) {
  // The transfer lands at height 4 of a chain now five blocks long: 5 - 4 = 1 confirmation.
  mine_onto(chain, {transfer}, miner);
  // The handlers read the file, so the mined block is invisible to them until it is saved. No
  // save_pool follows: the test does not take the transfer out of the pool itself, and the answer
  // must still be Confirmed.
  files.save(chain);
  const std::string tip_hash = block_hash_hex(chain.blocks.back().header);
  const json::Value v =
      parsed(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, upper(txid)));
  EXPECT_EQ(text(v, "status"), "Confirmed");
  EXPECT_EQ(text(v, "txid"), upper(txid));  // echoed as asked
  EXPECT_EQ(text(v, "block_hash"), tip_hash);
  EXPECT_EQ(number(v, "block_height"), 4u);
  EXPECT_EQ(number(v, "confirmations"), 1u);
  EXPECT_EQ(number(v, "fee_satoshi"), 10000u);

  // The coinbase of block 3, one below the tip: 5 - 3 = 2 confirmations.
  const std::string one_below = compute_txid_hex(chain.blocks[3].transactions[0]);
  EXPECT_EQ(number(parsed(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, one_below)),
                   "confirmations"),
            2u);

  const std::string legacy = handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, txid);
  EXPECT_TRUE(legacy.starts_with(fmt::format(
      "{{\"txid\":\"{}\",\"status\":\"Confirmed\",\"block_height\":4,\"confirmations\":1,\"timestamp\":{},"
      "\"fee_satoshi\":10000,\"inputs\":",
      txid, chain.blocks.back().header.timestamp)))
      << legacy;
}

TEST_F(ExplorerTransactions, GenesisCoinbaseHasNoFeeAndUnvaluedInput) {
  const std::string id = compute_txid_hex(chain.blocks[0].transactions[0]);
  const std::string reply = handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, id);
  // Four blocks, so genesis has 4 - 0 = 4 confirmations. The coinbase input refers to no real
  // output: its address and value are null, and its fee is set to 0 instead of being worked out
  // from inputs. The zero fee is still written as a double, 0.0.
  EXPECT_NE(reply.find("\"confirmations\":4,\"fee_qeln\":0.0,\"fee_satoshi\":0,\"inputs\":[{\"prev_address\":null,"
                       "\"prev_txid\":\"" + std::string(64, '0') +
                       "\",\"prev_value_satoshi\":null,\"prev_vout\":4294967295,\"public_key\":\"\"}]"),
            std::string::npos)
      << reply;
  const std::string legacy = handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, id);
  // This route shows the input with its signature and without the looked up address and value that
  // the explorer adds.
  EXPECT_NE(legacy.find("\"fee_satoshi\":0,\"inputs\":[{\"prev_txid\":\"" + std::string(64, '0') +
                        "\",\"prev_vout\":4294967295,\"signature\":\"coinbase:0\"}]"),
            std::string::npos)
      << legacy;
}

// Answered from the chain's kept index, every transaction (coinbases, a
// transfer, one spending the transfer's output, one pending) gets byte for
// byte the reply built through the output index of the whole chain, asked
// as written or in upper case.
TEST_F(ExplorerTransactions, EveryTransactionIsAnsweredAsThroughTheOutputIndex) {
  mine_onto(chain, {transfer}, miner);
  // The chain's length is the height of the next block, the one in which the coin is to be spent.
  const auto coins = testing::spendable_utxos(chain.utxos, bob.address, chain.blocks.size());
  ASSERT_FALSE(coins.empty());
  // Pays all but 5000 back to the miner, so this transaction's fee is 5000 and its input is an
  // output of the previous block, not a coinbase.
  mine_onto(chain, {testing::make_spend({coins[0]}, {TxOutput{coins[0].output.value - 5000, miner.address}}, bob)},
            miner);
  files.save(chain);
  // Made after both blocks, so that it spends coins still unspent at the new tip. Its inputs are
  // outputs of the chain, which lets the index below give its fee too.
  const Transaction pending = make_transfer(chain, miner, bob.address, 1000000, 30000);
  const std::string pending_id = compute_txid_hex(pending);
  files.save_pool({{pending_id, pending}});

  // The reference answer: it covers the outputs of the whole chain, spent ones included, since a
  // fee needs the value of outputs that are long spent.
  const OutputIndex outputs = build_output_index(chain);
  // Builds the expected reply of the older route. A coinbase skips the index because its input
  // names no output there, and absent height and time become the bare word null, not a string.
  const auto legacy = [&](std::string_view id, const Transaction& tx, const ExplorerTxContext& where) {
    const std::uint64_t fee = is_explorer_coinbase(tx) ? 0 : fee_from_index(tx, outputs);
    const auto or_null = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "null"; };
    return fmt::format(
        "{{\"txid\":\"{}\",\"status\":\"{}\",\"block_height\":{},\"confirmations\":{},\"timestamp\":{},"
        "\"fee_satoshi\":{},\"inputs\":{},\"outputs\":{}}}",
        id, where.status, or_null(where.block_height), where.confirmations, or_null(where.timestamp), fee,
        json::to_json(tx.inputs), json::to_json(tx.outputs));
  };
  std::size_t looked_up = 0;
  for (const Block& block : chain.blocks) {
    for (const Transaction& tx : block.transactions) {
      const std::string id = compute_txid_hex(tx);
      const ExplorerTxContext where{block.header.height, block.header.timestamp, "Confirmed",
                                    block_hash_hex(block.header),
                                    confirmation_count(chain.blocks.size(), block.header.height)};
      for (const std::string& asked : {id, upper(id)}) {
        // A confirmed transaction is answered under the id as asked, so the expected reply is
        // built from the asked spelling.
        EXPECT_EQ(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, asked),
                  explorer_tx_detail_json(asked, tx, where, outputs));
      }
      EXPECT_EQ(handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, id), legacy(id, tx, where));
      ++looked_up;
    }
  }
  // Keeps the loop from passing on too short a chain: blocks 0 to 5 give six coinbases, plus two
  // payments.
  EXPECT_EQ(looked_up, 8u);  // six coinbases, the transfer, the spend of it
  const ExplorerTxContext waiting{std::nullopt, std::nullopt, "Pending", std::nullopt, 0};
  // Asked in upper case but expected under the pool's own key, the opposite of a confirmed
  // transaction's echo.
  EXPECT_EQ(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, upper(pending_id)),
            explorer_tx_detail_json(pending_id, pending, waiting, outputs));
  EXPECT_EQ(handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, pending_id),
            legacy(pending_id, pending, waiting));
}

TEST_F(ExplorerTransactions, NotFoundAndUnloadableFiles) {
  // The quote in the id must come back escaped, or the reply would not be valid JSON.
  EXPECT_EQ(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, "a\"b"),
            "{\"error\":\"tx not found\",\"txid\":\"a\\\"b\"}");
  // Without a mempool file a pending transfer is simply not found.
  std::filesystem::remove(files.mempool);
  EXPECT_EQ(handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, txid),
            fmt::format("{{\"error\":\"tx not found\",\"txid\":\"{}\"}}", txid));
  // Comes last because from here on no route can read the chain; each one must report that instead
  // of a missing block or transaction.
  files.break_chain("garbage");
  const json::Value explorer = parsed(handle_explorer_blocks(qeln::testing::test_chains(), files.chain));
  EXPECT_EQ(text(explorer, "error"), "chain load failed");
  EXPECT_FALSE(text(explorer, "details").empty());
  // Exactly the two members checked above.
  EXPECT_EQ(explorer.get_if<json::Value::Object>()->size(), 2u);
  for (const std::string& reply :
       {handle_explorer_block(qeln::testing::test_chains(), files.chain, "0"),
        handle_explorer_tx(qeln::testing::test_chains(), files.chain, files.mempool, txid)}) {
    EXPECT_EQ(text(parsed(reply), "error"), "chain load failed");
  }
  for (const std::string& reply : {handle_block_route(qeln::testing::test_chains(), files.chain, "0"),
                                   handle_tx_lookup(qeln::testing::test_chains(), files.chain, files.mempool, txid)}) {
    const json::Value v = parsed(reply);
    // The older routes have no details member: the reason follows the colon inside the error text,
    // leaving one member.
    EXPECT_TRUE(text(v, "error").starts_with("chain load failed: ")) << reply;
    EXPECT_EQ(v.get_if<json::Value::Object>()->size(), 1u);
  }
}

// An id the chain lacks is looked for in the pool the mempool file's owner
// keeps: no load of the file while it is the one kept, and a file that does
// not load is reported as such, not as a transaction not found.
TEST_F(ExplorerTransactions, APendingLookupReadsThePoolThroughItsOwner) {
  testing::age_file(files.mempool);
  const auto owner = p2p::make_mempool_file(files.mempool);
  // Loads the pool before the counter is read, so that the first load is not held against the
  // lookups.
  ASSERT_TRUE(owner->read());
  const std::uint64_t loads = owner->counts().loads;
  // As long as a real id, but in neither the chain nor the pool, so the lookup has to go through
  // both.
  const std::string unknown(64, 'e');
  // Three rounds of four lookups, found and not found, and the load count must stand still through
  // all twelve.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(parsed(handle_explorer_tx(qeln::testing::test_chains(), files.chain, *owner, txid)), "status"),
              "Pending");
    EXPECT_TRUE(handle_tx_lookup(qeln::testing::test_chains(), files.chain, *owner, txid).starts_with("{\"txid\""));
    EXPECT_EQ(text(parsed(handle_explorer_tx(qeln::testing::test_chains(), files.chain, *owner, unknown)), "error"),
              "tx not found");
    EXPECT_EQ(text(parsed(handle_tx_lookup(qeln::testing::test_chains(), files.chain, *owner, unknown)), "error"),
              "tx not found");
  }
  EXPECT_EQ(owner->counts().loads, loads) << "the kept pool answers";

  struct Case {
    const char* what;
    std::string bytes;
  };
  // One file breaks off in the middle of its JSON; the other is valid JSON of the wrong shape.
  // Both must count as load failures.
  for (const Case& c : {Case{"not JSON", "{\"transactions\": {"}, Case{"not a pool", "[1,2,3]"}}) {
    SCOPED_TRACE(c.what);
    testing::put_file_bytes(files.mempool, c.bytes);
    // The reason is taken from the loader itself on the same bytes, so the test does not pin its
    // wording. Loading has to fail here, as error() is read without a check.
    const std::string detail = load_mempool(files.mempool).error().message;
    const auto fresh = p2p::make_mempool_file(files.mempool);
    // The first owner still held a good pool when the file changed, the second has read nothing
    // yet. Both must report the failure, so the old pool may not go on answering.
    for (MempoolFile* mempool : {owner.get(), fresh.get()}) {
      EXPECT_EQ(handle_explorer_tx(qeln::testing::test_chains(), files.chain, *mempool, unknown),
                json::to_json(json::Value(json::Value::Object{{"details", detail}, {"error", "mempool load failed"}})));
      // Same facts as the explorer's reply, but with error ahead of details.
      EXPECT_EQ(
          handle_tx_lookup(qeln::testing::test_chains(), files.chain, *mempool, unknown),
          fmt::format("{{\"error\":\"mempool load failed\",\"details\":{}}}", json::to_json(json::Value(detail))));
      // A transaction of the chain needs no pool.
      const std::string mined = compute_txid_hex(chain.blocks[1].transactions[0]);
      EXPECT_EQ(text(parsed(handle_explorer_tx(qeln::testing::test_chains(), files.chain, *mempool, mined)), "status"),
                "Confirmed");
    }
  }
  // The bytes are those of the last case, still in place after the failed loads.
  EXPECT_EQ(testing::file_bytes(files.mempool), "[1,2,3]") << "a lookup sets nothing aside";
}

TEST(ExplorerRules, FeesConfirmationsAndCoinbaseTest) {
  // Keys are the transaction id and output number joined by a colon; values are the address and
  // the amount.
  OutputIndex index{{"aa:0", {"x", 100}}, {"aa:1", {"y", 50}}};
  Transaction tx = testing::payment({120});
  tx.inputs = {TxInput{"aa", 0, "", ""}, TxInput{"aa", 1, "", ""}, TxInput{"bb", 0, "", ""}};
  // Inputs found: 100 + 50 = 150. The third, bb:0, is not in the index and adds nothing, so the
  // fee is 150 - 120 = 30.
  EXPECT_EQ(fee_from_index(tx, index), 30u);
  tx.outputs[0].value = 500;
  // Outputs of 500 exceed the 150 found. The fee stops at 0, where an unsigned subtraction would
  // wrap to a huge number.
  EXPECT_EQ(fee_from_index(tx, index), 0u);
  EXPECT_EQ(confirmation_count(10, 9), 1u);
  EXPECT_EQ(confirmation_count(10, 0), 10u);
  // A height beyond the chain gives 1; 10 - 50 would wrap in unsigned arithmetic.
  EXPECT_EQ(confirmation_count(10, 50), 1u);
  Transaction cb;
  cb.inputs = {TxInput{std::string(ZERO_HASH_HEX), 4294967295U, "coinbase:1", ""}};
  EXPECT_TRUE(is_explorer_coinbase(cb));
  // A single non-zero digit in the previous id is enough to make it an ordinary input, even with
  // the coinbase's output number and signature.
  cb.inputs[0].prev_txid = std::string(63, '0') + "1";
  EXPECT_FALSE(is_explorer_coinbase(cb));
}

}  // namespace
}  // namespace qeln
