// Signed transfers: amount conversion, input selection, the builder's
// refusals and what it writes, and the profile route's session checks.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "chain_owner.h"
#include "chain_files.h"
#include "reply_json.h"
#include "ledger/json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "profile/login.h"
#include "ledger/crypto.h"
#include "rpc/route_replies.h"
#include "rpc/sessions.h"
#include "rpc/transfer_routes.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using testing::parsed;
using testing::DataFiles;
using testing::file_bytes;
using testing::make_chain;
using testing::put_file_bytes;
using testing::test_wallet;
using testing::TestWallet;

// Base units in one coin; the fee below is therefore 0.0001 coin.
constexpr std::uint64_t kCoin = 100000000;
constexpr std::uint64_t kFee = 10000;

// Dereferences without a check, so use it only on replies that must be refusals: a success reply
// has no "error" member to read.
std::string error_of(const std::string& reply) { return *parsed(reply).find("error")->get_if<std::string>(); }

TEST(Transfers, CoinAmountsRoundHalfAwayFromZeroAndSaturate) {
  const struct {
    double coins;
    std::uint64_t units;
  } cases[] = {
      {0.000000004, 0}, {0.000000005, 1}, {1e-8, 1}, {1.5, 150000000}, {0.1, 10000000}, {-1, 0},
      {-0.000000006, 0}, {std::nan(""), 0}, {1e12, std::numeric_limits<std::uint64_t>::max()},
      {184467440737.09551615, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(coins_to_base_units(c.coins), c.units) << c.coins;
}

// The tag fills the whole txid, so outputs with different tags have different outpoints even when
// their values are equal.
Utxo output_of(std::uint64_t value, char tag) {
  return Utxo{OutPoint{std::string(64, tag), 0}, TxOutput{value, "tqeln1me"}, 1, false};
}

TEST(Transfers, InputSelectionSingleThenBestPairThenLargestFirst) {
  // The fee is part of the target, so 10 coins need 10.0001. From 7, 12 and 5 the single 12 wins,
  // although 7 + 5 gives the same sum. From 8, 3 and 4 the pairs give 11, 12 and 7, so 3 + 8 is
  // the smallest that covers. For 5.5001 the best pair of 1, 2 and 3 reaches only 5, so all three
  // are taken, largest first. At 6.0001 the total of 6 fails by the fee alone.
  const struct {
    const char* name;
    std::vector<std::uint64_t> coins;
    std::uint64_t target;
    std::optional<std::vector<std::uint64_t>> chosen;  // coin values in input order
  } cases[] = {
      {"smallest single that covers", {7, 12, 5}, 10 * kCoin + kFee, std::vector<std::uint64_t>{12}},
      {"pair of smallest sum, smaller first", {8, 3, 4}, 10 * kCoin + kFee, std::vector<std::uint64_t>{3, 8}},
      {"largest first", {1, 2, 3}, 55 * kCoin / 10 + kFee, std::vector<std::uint64_t>{3, 2, 1}},
      {"one output too small", {4}, 10 * kCoin + kFee, std::nullopt},
      {"all together too small", {1, 2, 3}, 6 * kCoin + kFee, std::nullopt},
      {"nothing spendable", {}, 1, std::nullopt},
      {"exact single", {2}, 2 * kCoin, std::vector<std::uint64_t>{2}},
  };
  for (const auto& c : cases) {
    std::vector<Utxo> spendable;
    char tag = 'a';
    for (std::uint64_t v : c.coins) spendable.push_back(output_of(v * kCoin, tag++));
    const auto chosen = select_transfer_inputs(spendable, c.target);
    // Presence is compared first, because a refused selection has no values to read and the loop
    // must skip it.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (!chosen) continue;
    std::vector<std::uint64_t> values;
    for (const Utxo& u : *chosen) values.push_back(u.output.value / kCoin);
    EXPECT_EQ(values, *c.chosen) << c.name;
  }
}

// Alice has one spendable output, which makes every balance here exact: a transfer either fits
// into that single reward or is refused.
class TransferFiles : public ::testing::Test {
 protected:
  DataFiles f;
  TestWallet alice = test_wallet("alice");
  std::string bob = test_wallet("bob").address;
  // Heights 1 and 2 pay alice; the next block is 3, so only height 1 is mature.
  Chain chain = make_chain(2, alice);
  // The value of the one mature output, so the largest amount that can be sent is this minus the
  // fee.
  std::uint64_t reward = chain.blocks[1].transactions[0].outputs[0].value;

  void SetUp() override { f.save(chain); }
  // Only an absent recipient is replaced by bob. An empty string is passed on as given, which the
  // empty-address case needs; likewise an absent `from` differs from an empty one.
  std::string send(double coins, std::optional<std::string_view> to = {}, std::optional<std::string_view> from = {}) {
    return create_signed_transfer(qeln::testing::test_chains(), f.chain, f.mempool, alice.private_key, from,
                                  to.value_or(bob), coins);
  }
};

TEST_F(TransferFiles, SuccessReplySignsPoolsAndSavesOneTransfer) {
  const std::string reply = send(0.1);
  const json::Value v = parsed(reply);
  const std::string txid = *v.find("txid")->get_if<std::string>();
  // The whole reply is compared, so member order and the two-space layout are fixed too. Two
  // outputs are the payment and the change.
  EXPECT_EQ(reply, fmt::format("{{\n  \"success\":true,\n  \"txid\":\"{}\",\n  \"from\":\"{}\",\n  \"to\":\"{}\",\n"
                               "  \"amount_satoshi\":10000000,\n  \"fee_satoshi\":10000,\n  \"input_count\":1,\n"
                               "  \"output_count\":2\n}}",
                               txid, alice.address, bob));
  const auto pool = load_mempool(f.mempool);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->transactions.size(), 1u);
  // `at` throws if the pool is keyed by anything but the id in the reply; the id is then computed
  // again from the stored transaction.
  const Transaction& tx = pool->transactions.at(txid);
  EXPECT_EQ(compute_txid_hex(tx), txid);
  EXPECT_EQ(tx.outputs[1].address, alice.address);
  // Output 0 pays bob and output 1 returns the change. Together with the fee they must use up the
  // reward, so no unit is lost or created.
  EXPECT_EQ(tx.outputs[0].value + tx.outputs[1].value + kFee, reward);
  // Runs the pooled transaction through validation against the chain's own UTXO set, which must
  // accept it and return the same fee.
  EXPECT_EQ(*validate_tx_against_utxos(tx, chain.utxos, {true, 3, 2, false}), kFee);

  // The only mature output is now spent by the pooled transfer.
  const std::string before = file_bytes(f.mempool);
  EXPECT_EQ(send(0.1), "{\"error\":\"insufficient balance\"}");
  EXPECT_EQ(file_bytes(f.mempool), before);
}

TEST_F(TransferFiles, RefusalsInTheirOrderWriteNothing) {
  // The largest amount that one reward covers, in coins. One base unit more (1e-8) would need
  // reward + 1 and is refused.
  const double all = static_cast<double>(reward - kFee) / 1e8;
  // The calls run while this array is being built, before the loop looks at a reply, so the file
  // check after the loop covers all of them. The saturated amount also guards the sum with the
  // fee: a wrapping 64-bit addition of 2^64 - 1 and 10000 gives 9999, which the reward would
  // cover.
  const struct {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"amount rounds to zero", send(0.000000004), "amount must be greater than zero"},
      {"negative amount", send(-2), "amount must be greater than zero"},
      {"saturated amount", send(1e12), "insufficient balance"},
      {"one unit too much", send(all + 1e-8), "insufficient balance"},
      {"wrong from_address", send(0.1, {}, "tqeln1someoneelse"), "wallet/private key mismatch"},
      {"reserved character in the recipient", send(0.1, "tqeln1a:1|b"), "invalid recipient address"},
      {"bad key", create_signed_transfer(qeln::testing::test_chains(), f.chain, f.mempool, "zz", {}, bob, 1),
       "invalid private key"},
      {"no chain",
       create_signed_transfer(qeln::testing::test_chains(), f.chain + ".missing", f.mempool, alice.private_key, {}, bob,
                              1),
       "chain load failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.reply), c.error) << c.name << ": " << c.reply;
  EXPECT_FALSE(std::filesystem::exists(f.mempool));

  // Exactly amount plus fee: one input, no change; an empty from_address is
  // no claim.
  const json::Value exact = parsed(send(all, {}, ""));
  // Input equals amount plus fee, so a change output would be worth zero and must be left out.
  EXPECT_EQ(*exact.find("output_count")->get_if<std::uint64_t>(), 1u);
}

// A damaged mempool file is set aside (kept whole, logged) and the transfer
// goes on with an empty pool; one that cannot be read at all is never
// written over.
TEST_F(TransferFiles, ADamagedMempoolIsSetAsideAndSendingGoesOn) {
  put_file_bytes(f.mempool, "{\"transactions\":");
  // The key check comes before the mempool is read.
  EXPECT_EQ(error_of(send(0.1, {}, "tqeln1someoneelse")), "wallet/private key mismatch");
  // A transfer refused on its key leaves the damaged file where it is; only a call that gets as
  // far as loading the pool moves it.
  EXPECT_EQ(file_bytes(f.mempool), "{\"transactions\":");

  const json::Value sent = parsed(send(0.1));
  ASSERT_NE(sent.find("success"), nullptr);
  // The old bytes are kept in the file set aside, and the log names the pool path, so an operator
  // can find out what happened to it.
  EXPECT_EQ(f.set_aside_pools(), std::vector<std::string>{"{\"transactions\":"});
  EXPECT_NE(f.node_log().find("state file moved aside | file=" + f.mempool), std::string::npos) << f.node_log();
  const auto pool = load_mempool(f.mempool);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->transactions.size(), 1u);
  EXPECT_TRUE(pool->transactions.contains(*sent.find("txid")->get_if<std::string>()));

  std::filesystem::remove(f.mempool);
  // A directory cannot be read as a file, so there is no content to judge as damaged. The transfer
  // stops, and the path must still be a directory afterwards.
  std::filesystem::create_directory(f.mempool);
  const std::string unreadable = send(0.1);
  EXPECT_EQ(error_of(unreadable), "mempool load failed") << unreadable;
  EXPECT_TRUE(std::filesystem::is_directory(f.mempool));
}

// Coins sent to a mistyped address would be lost: every form of a typo is
// refused with its reason before any file is read or written.
TEST_F(TransferFiles, MistypedRecipientsAreRefusedAndNothingIsWritten) {
  std::string flipped = bob;
  // Swaps the last character for another one of the bech32 alphabet, so length, prefix and
  // characters stay valid and only the checksum can catch it.
  flipped.back() = flipped.back() == 'q' ? 'p' : 'q';
  std::string other_network = bob;
  other_network.erase(0, 1);  // "qeln1...": a prefix of another network
  std::string outside = bob;
  outside[10] = 'b';  // not a bech32 character
  std::string upper = bob;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expected reasons also fix the order of checks: empty, prefix, length, characters,
  // checksum. A leading space makes the address 45 characters long, yet the prefix is reported
  // because it is looked at first. A trailing newline keeps the prefix and fails on length, so the
  // input is not trimmed.
  const struct {
    std::string to;
    std::string why;
  } cases[] = {
      {"", "the address is empty"},
      {" " + bob, "the address does not start with tqeln1"},
      {upper, "the address does not start with tqeln1"},
      {other_network, "the address does not start with tqeln1"},
      {bob.substr(0, 43), "the address is not 44 characters long"},
      {bob + "\n", "the address is not 44 characters long"},
      {outside, "the address holds a character that no address has"},
      {flipped, "the address checksum does not match"},
      {"quote\"and\\back", "the address does not start with tqeln1"},
  };
  for (const auto& c : cases) {
    const std::string reply = send(0.1, c.to);
    // Comparing parsed values ignores layout but still demands the same members, so a reply that
    // added the typed address would fail.
    EXPECT_EQ(parsed(reply), parsed(error_details_body(kInvalidRecipient, c.why))) << c.to << ": " << reply;
    // Refused even before the chain is read.
    EXPECT_EQ(error_of(create_signed_transfer(qeln::testing::test_chains(), f.chain + ".missing", f.mempool,
                                              alice.private_key, {}, c.to, 1)),
              "invalid recipient address");
  }
  EXPECT_FALSE(std::filesystem::exists(f.mempool));
  // Counter-check: the addresses that the bad ones are derived from pass, so each refusal is due
  // to the alteration.
  EXPECT_TRUE(check_address(bob));
  EXPECT_TRUE(check_address(alice.address));
}

TEST_F(TransferFiles, ProfileRouteChecksTheSessionAgainstTheStoredProfile) {
  ProfileOptions cheap;
  // One key-derivation round keeps the test quick; the checks below do not depend on the cost.
  cheap.kdf_iterations = 1;
  const std::string profiles = (f.dir / "profile.json").string();
  auto made = import_profile_private_key(profiles, alice.private_key, "alice", "secret-pass", cheap);
  ASSERT_TRUE(made) << made.error();
  const auto session = create_session(std::move(made->profile));
  ASSERT_TRUE(session);
  const std::string token(session->session_token.view());
  const std::string body = fmt::format(R"({{"to_address":"{}","amount_qeln":0.1}})", bob);
  const auto with = [&](ProfileSession s) { return std::optional<ProfileSession>(std::move(s)); };
  // Changes one field in a clone of a valid session, so each refusal has a single cause and the
  // stored session stays usable for the token check at the end.
  const auto altered = [&](auto change) {
    ProfileSession s = clone_profile_session(*session);
    change(s);
    return with(std::move(s));
  };
  const TestWallet mallory = test_wallet("mallory");
  // The order shows in the pairings: a broken body is reported despite a valid session, and a
  // lacking session is reported although the recipient "x" is no address. The last case keeps
  // alice's address and public key and swaps only the private key, so it gets past those two
  // comparisons and fails on the key itself.
  const struct {
    const char* name;
    std::optional<ProfileSession> header;
    std::string body;
    std::string error;
    std::string details;
  } cases[] = {
      {"body first", with(clone_profile_session(*session)), "{", "invalid json: EOF while parsing", ""},
      {"no session", std::nullopt, body, "profile session required", ""},
      {"unknown body token", std::nullopt, R"({"session_token":"feed","to_address":"x","amount_qeln":1})",
       "profile session required", ""},
      {"no such profile", altered([](ProfileSession& s) { s.username = "ghost"; }), body, "profile load failed",
       "profile not found"},
      {"address", altered([](ProfileSession& s) { s.wallet_address = "tqeln1x"; }), body,
       "profile/session mismatch", "wallet address mismatch"},
      {"public key", altered([&](ProfileSession& s) { s.public_key = mallory.public_key; }), body,
       "profile/session mismatch", "public key mismatch"},
      {"unreadable key", altered([](ProfileSession& s) { s.private_key = Secret("nothex"); }), body,
       "profile wallet key invalid", ""},
      {"someone else's key", altered([&](ProfileSession& s) { s.private_key = Secret(mallory.private_key); }), body,
       "profile/session mismatch", "session key mismatch"},
  };
  for (const auto& c : cases) {
    const std::string reply =
        handle_profile_send_tx(c.header, qeln::testing::test_chains(), f.chain, f.mempool, profiles, c.body);
    const json::Value v = parsed(reply);
    // Errors are matched by their start because the JSON message goes on after the given text. An
    // empty `details` in the table means that member is not checked.
    EXPECT_TRUE(v.find("error")->get_if<std::string>()->starts_with(c.error)) << c.name << ": " << reply;
    if (!c.details.empty()) {
      EXPECT_EQ(*v.find("details")->get_if<std::string>(), c.details) << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(f.mempool));

  // The body's token stands in for a missing header session.
  const std::string by_body = handle_profile_send_tx(
      std::nullopt, qeln::testing::test_chains(), f.chain, f.mempool, profiles,
      fmt::format(R"({{"session_token":"{}","to_address":"{}","amount_qeln":0.1}})", token, bob));
  // The sender comes from the session found through the token, since the body names no address of
  // its own.
  EXPECT_EQ(*parsed(by_body).find("from")->get_if<std::string>(), alice.address) << by_body;
  // Sessions are created without a store being passed in, so they live outside the fixture;
  // removing this one keeps it from later tests.
  remove_session(token);
}

TEST_F(TransferFiles, LegacyRouteIsForLoopbackClientsAndAnswersBadBodiesWith400) {
  // The paths point at real files and the body below is valid, so the client address is the only
  // reason for the 403.
  RpcRequestContext ctx = testing::make_context("10.1.2.3");
  ctx.chain_path = f.chain;
  ctx.mempool_path = f.mempool;
  const testing::Headers json_type = {{"Content-Type", "application/json"}};
  const std::string good = fmt::format(R"({{"from_private_key":"{}","to_address":"{}","amount_qeln":0.1}})",
                                       alice.private_key, bob);
  RpcResponse far = testing::serve(testing::make_request(http::verb::post, "/api/send-tx", json_type, good), ctx);
  EXPECT_EQ(far.result(), http::status::forbidden);
  EXPECT_EQ(far.body(), "{\"error\":\"local rpc required\"}");

  ctx.client_ip = "127.0.0.1";
  RpcResponse bad = testing::serve(
      testing::make_request(http::verb::post, "/api/send-tx", json_type,
                            R"({"from_private_key":"00","to_address":5,"amount_qeln":1})"),
      ctx);
  EXPECT_EQ(bad.result(), http::status::bad_request);
  // The column counts from 1 and points at the offending value: the brace, the first member and
  // its comma fill 25 characters, "to_address" with quotes and colon runs to 38, and the 5 stands
  // at 39.
  EXPECT_EQ(bad.body(),
            "{\"error\":\"invalid json\",\"details\":\"invalid type: integer `5`, expected a string at line 1 column "
            "39\"}");
  EXPECT_FALSE(std::filesystem::exists(f.mempool));

  // A bare key sent as the whole body, quoted or not, never comes back in
  // the error, and no cache keeps the reply.
  const std::string bare_forms[] = {fmt::format("\"{}\"", alice.private_key), alice.private_key,
                                    "0123456789" + alice.private_key.substr(10)};
  // A parser's type error often quotes the value it met, and here that value is the private key.
  // The third form begins with digits that can be read as a number, so its start is searched for
  // as well as its tail.
  for (const std::string& body : bare_forms) {
    RpcResponse echoed = testing::serve(testing::make_request(http::verb::post, "/api/send-tx", json_type, body), ctx);
    EXPECT_EQ(echoed.result(), http::status::bad_request) << body;
    EXPECT_TRUE(echoed.body().starts_with("{\"error\":\"invalid json\",\"details\":\"")) << echoed.body();
    EXPECT_EQ(echoed.body().find(body.substr(body.size() - 20)), std::string::npos) << echoed.body();
    EXPECT_EQ(echoed.body().find("0123456789"), std::string::npos) << echoed.body();
    EXPECT_EQ(testing::header_of(echoed, http::field::cache_control), "no-store");
  }
  EXPECT_FALSE(std::filesystem::exists(f.mempool));

  // No known peers: the relay after the transfer sends nothing.
  RpcResponse ok = testing::serve(testing::make_request(http::verb::post, "/api/send-tx", json_type, good), ctx);
  EXPECT_EQ(ok.result(), http::status::ok);
  // The same body that got 403 now succeeds from loopback. The earlier refusals left no pool, so
  // the mature output was still free to spend.
  EXPECT_EQ(load_mempool(f.mempool)->transactions.count(*parsed(ok.body()).find("txid")->get_if<std::string>()), 1u);
}

}  // namespace
}  // namespace qeln
