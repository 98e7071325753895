// Balance, unspent outputs, wallet and address summaries against real files.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "chain_owner.h"
#include "chain_files.h"
#include "ledger/consensus.h"
#include "ledger/json.h"
#include "ledger/transaction.h"
#include "rpc/activity_routes.h"
#include "rpc/wallet_routes.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using testing::DataFiles;
using testing::make_chain;
using testing::make_transfer;
using testing::test_wallet;

// Checks the wallet and address handlers by comparing their JSON replies with text or values
// worked out from a chain that the test builds and writes to disk. The handlers are given file
// paths, not objects, so a chain or pool has to be saved through DataFiles before the call that
// should see it. Expected figures are literals or come from the in-memory chain, so they don't
// depend on the handler under test. The last test sends requests through the router and holds the
// bodies against direct handler calls.
TEST(WalletRoutes, GenesisTreasuryAndAnAddressThatOwnsNothing) {
  DataFiles f;
  const Chain chain = chain_from_genesis(build_genesis_block());
  f.save(chain);
  // The id is computed from the genesis coinbase rather than written out, so the expected replies
  // follow the block if its contents change.
  const std::string coinbase = compute_txid_hex(chain.blocks[0].transactions[0]);
  const std::string t(TREASURY_ADDRESS);

  // Compared as whole text, which also pins the key order and the eight decimals: 100000000000000
  // / 100000000 gives 1000000.00000000.
  EXPECT_EQ(handle_balance(qeln::testing::test_chains(), f.chain, t),
            "{\"address\":\"" + t + "\",\"balance_satoshi\":100000000000000,\"balance_qeln\":1000000.00000000}");
  EXPECT_EQ(handle_utxos(qeln::testing::test_chains(), f.chain, t),
            fmt::format("{{\"address\":\"{}\",\"utxo_count\":1,\"utxos\":[{{\"outpoint\":"
                        "\"{}:0\",\"value\":100000000000000}}]}}",
                        t, coinbase));
  // The reward sits at height 0, which is also the tip, so it counts in the balance and as
  // immature at once. It can be spent from height 1 on.
  EXPECT_EQ(handle_wallet_summary(qeln::testing::test_chains(), f.chain, t),
            "{\"address\":\"" + t +
                "\",\"balance_satoshi\":100000000000000,\"balance_qeln\":1000000.00000000,\"utxo_count\":1,"
                "\"immature_satoshi\":100000000000000,\"immature_qeln\":1000000.00000000,"
                "\"immature_spendable_at_height\":1}");
  // The activity object is nested whole and repeats the address, hence the numbered placeholders.
  // Amounts inside an activity entry are printed as plain floats (1000000.0), while the totals
  // around them keep eight decimals.
  EXPECT_EQ(handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, t),
            fmt::format("{{\"address\":\"{0}\",\"confirmed_balance_satoshi\":100000000000000,"
                        "\"confirmed_balance_qeln\":1000000.00000000,\"utxo_count\":1,\"utxos\":[{{\"txid\":\"{1}\","
                        "\"vout\":0,\"value\":100000000000000,\"block_height\":0,\"coinbase\":true}}],"
                        "\"activity\":{{\"address\":\"{0}\",\"pending_locked_satoshi\":0,\"pending_locked_qeln\":"
                        "0.00000000,\"activity_count\":1,\"activities\":[{{\"txid\":\"{1}\",\"kind\":\"Mined\","
                        "\"status\":\"Confirmed\",\"amount_satoshi\":100000000000000,\"amount_qeln\":1000000.0,"
                        "\"locked_satoshi\":0,\"locked_qeln\":0.0,\"block_height\":0}}]}}}}",
                        t, coinbase));

  // Exact comparison: the upper-case form and the empty text own nothing.
  for (const std::string& nobody : {std::string(""), std::string("TQELN1"), fmt::format("{}", t.substr(0, 43))}) {
    // The third name is the first 43 characters of the treasury address, so a lookup by prefix
    // would wrongly find the treasury's coins here.
    const std::string a = "{\"address\":\"" + nobody + "\"";
    EXPECT_EQ(handle_balance(qeln::testing::test_chains(), f.chain, nobody),
              a + ",\"balance_satoshi\":0,\"balance_qeln\":0.00000000}");
    EXPECT_EQ(handle_utxos(qeln::testing::test_chains(), f.chain, nobody), a + ",\"utxo_count\":0,\"utxos\":[]}");
    // With nothing immature there is no height to name, so the field is null and not 0, which
    // would read as a real height.
    EXPECT_EQ(handle_wallet_summary(qeln::testing::test_chains(), f.chain, nobody),
              a + ",\"balance_satoshi\":0,\"balance_qeln\":0.00000000,\"utxo_count\":0,\"immature_satoshi\":0,"
                  "\"immature_qeln\":0.00000000,\"immature_spendable_at_height\":null}");
    EXPECT_EQ(
        handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, nobody),
        a +
            ",\"confirmed_balance_satoshi\":0,\"confirmed_balance_qeln\":0.00000000,\"utxo_count\":0,\"utxos\":[],"
            "\"activity\":" +
            a +
            ",\"pending_locked_satoshi\":0,\"pending_locked_qeln\":0.00000000,"
            "\"activity_count\":0,\"activities\":[]}}");
  }
}

TEST(WalletRoutes, ChainLoadFailuresAreErrorObjectsOnEveryRoute) {
  DataFiles f;
  // Calls the four handlers afresh each time, so the same lambda reports on whatever is on disk at
  // that moment: first no saved chain, later the broken one.
  const auto routes = [&](std::string_view address) {
    return std::vector<std::string>{handle_balance(qeln::testing::test_chains(), f.chain, address),
                                    handle_utxos(qeln::testing::test_chains(), f.chain, address),
                                    handle_wallet_summary(qeln::testing::test_chains(), f.chain, address),
                                    handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, address)};
  };
  for (const std::string& reply : routes("x")) {
    EXPECT_TRUE(reply.starts_with("{\"error\":\"chain load failed: ")) << reply;
  }
  // Parses, fails verification.
  f.break_chain(R"({"blocks":[],"circulating_supply":0,"utxos":{"entries":{}},"cumulative_work":0})");
  for (const std::string& reply : routes("x")) {
    // The reply is parsed before the search because the message holds non-ASCII letters, and
    // parsing undoes whatever escapes the writer used for them.
    const auto v = json::parse<json::Value>(reply);
    ASSERT_TRUE(v) << reply;
    EXPECT_NE(v->find("error")->get_if<std::string>()->find("chain.json doğrulaması başarısız: "), std::string::npos)
        << reply;
  }
}

TEST(WalletRoutes, AddressTextIsEscapedAndPendingSpendsStillCount) {
  DataFiles f;
  const auto miner = test_wallet("miner");
  const Chain chain = make_chain(3, miner);
  f.save(chain);
  // Taken from the chain in memory before the transfer is made, as the reference for the balance
  // read back from the file.
  const std::uint64_t before = address_balance(chain.utxos, miner.address);
  const Transaction pending = make_transfer(chain, miner, "tqeln1bob", 1000, 10000);
  // The pool is keyed by transaction id, so the key has to be computed from the very transaction
  // stored under it.
  f.save_pool({{compute_txid_hex(pending), pending}});

  // Confirmed state only: the pooled spend changes nothing.
  const auto wallet =
      json::parse<json::Value>(handle_wallet_summary(qeln::testing::test_chains(), f.chain, miner.address));
  EXPECT_EQ(*wallet->find("balance_satoshi")->get_if<std::uint64_t>(), before);
  // Blocks 1 to 3 each pay the miner one reward, which makes three outputs. Leaving out the one
  // the pooled transfer spends would give 2.
  EXPECT_EQ(*wallet->find("utxo_count")->get_if<std::uint64_t>(), 3u);
  // Only the tip's reward is too young for the next block (height 4); it
  // may be spent once the chain reaches height 4.
  const std::uint64_t tip_reward = chain.blocks[3].transactions[0].outputs[0].value;
  EXPECT_EQ(*wallet->find("immature_satoshi")->get_if<std::uint64_t>(), tip_reward);
  EXPECT_EQ(*wallet->find("immature_spendable_at_height")->get_if<std::uint64_t>(), 4u);
  // The outpoint the pooled transfer consumes must still be listed, because only a block removes
  // an output from the confirmed set.
  const std::string spent_key = outpoint_key(pending.inputs[0].prev_txid, pending.inputs[0].prev_vout);
  EXPECT_NE(handle_utxos(qeln::testing::test_chains(), f.chain, miner.address).find(spent_key), std::string::npos);
  EXPECT_EQ(handle_balance(qeln::testing::test_chains(), f.chain, "tqeln1bob"),
            "{\"address\":\"tqeln1bob\",\"balance_satoshi\":0,\"balance_qeln\":0.00000000}");

  // A quote, a backslash and a control character are the three kinds of character that JSON
  // doesn't allow bare inside a string.
  for (const std::string odd : {"a\"b", "back\\slash", "tab\there"}) {
    for (const std::string& reply : {handle_balance(qeln::testing::test_chains(), f.chain, odd),
                                     handle_utxos(qeln::testing::test_chains(), f.chain, odd),
                                     handle_wallet_summary(qeln::testing::test_chains(), f.chain, odd),
                                     handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, odd)}) {
      const auto v = json::parse<json::Value>(reply);
      ASSERT_TRUE(v) << reply;
      // Parsing back to the same text shows that the address was escaped exactly once: without
      // escaping the parse fails or the text changes, and escaping twice leaves extra backslashes.
      EXPECT_EQ(*v->find("address")->get_if<std::string>(), odd);
    }
  }
}

TEST(WalletRoutes, RoutesServeTheHandlersAndBothAddressPathsAgree) {
  DataFiles f;
  const auto miner = test_wallet("miner");
  f.save(make_chain(2, miner));
  RpcRequestContext ctx = testing::make_context("127.0.0.1");
  // The router must read the same files as the direct calls below, otherwise the bodies would
  // differ for reasons unrelated to routing.
  ctx.chain_path = f.chain;
  ctx.mempool_path = f.mempool;
  const auto body = [&](const std::string& target) {
    const RpcResponse r = testing::serve(testing::make_request(http::verb::get, target), ctx);
    // A non-fatal check, since the lambda returns a value and ASSERT_EQ can only be used in
    // functions returning void. The body is returned even when the status is wrong.
    EXPECT_EQ(r.result(), http::status::ok) << target;
    return r.body();
  };
  const std::string& a = miner.address;
  EXPECT_EQ(body("/balance/" + a), handle_balance(qeln::testing::test_chains(), f.chain, a));
  EXPECT_EQ(body("/utxos/" + a), handle_utxos(qeln::testing::test_chains(), f.chain, a));
  EXPECT_EQ(body("/api/wallet/" + a), handle_wallet_summary(qeln::testing::test_chains(), f.chain, a));
  EXPECT_EQ(body("/api/address/" + a), handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, a));
  EXPECT_EQ(body("/address/" + a), body("/api/address/" + a));
  // The path carries no limit, so the router must fall back to 20 entries to match this call.
  EXPECT_EQ(body("/api/wallet-activity/" + a),
            handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, a, 20));
  EXPECT_EQ(body("/api/explorer/address/" + a),
            handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, a));
  // Nothing after the last slash is passed on as an empty address and answered with 200, not
  // treated as an unknown route.
  EXPECT_EQ(body("/api/wallet/"), handle_wallet_summary(qeln::testing::test_chains(), f.chain, ""));
}

}  // namespace
}  // namespace qeln
