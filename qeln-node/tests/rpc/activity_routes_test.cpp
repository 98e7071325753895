// Address history: the entry rules, the wallet activity's order, limit and
// locked sum, and the explorer's address page.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "chain_owner.h"
#include "chain_files.h"
#include "reply_json.h"
#include "ledger/block.h"
#include "ledger/json.h"
#include "ledger/transaction.h"
#include "ledger/consensus.h"
#include "ledger/utxo.h"
#include "ledger/verified_chain.h"
#include "p2p/shared_mempool.h"
#include "rpc/activity_routes.h"
#include "rpc/wallet_routes.h"

namespace qeln {
namespace {

using testing::member;
using testing::number;
using testing::text;
using testing::DataFiles;
using testing::make_chain;
using testing::make_transfer;
using testing::mine_onto;
using testing::test_wallet;

// Satoshi in one coin. The replies carry amounts twice, as whole satoshi and divided by this
// number.
constexpr std::uint64_t kCoin = 100000000;

// The reference points into the parsed reply, which must outlive it. The member has to be an
// array, because the pointer is used without a check.
const json::Value::Array& rows(const json::Value& v, std::string_view key) {
  return *member(v, key).get_if<json::Value::Array>();
}

TEST(WalletActivity, EntryKindsAmountsAndLocks) {
  const std::string a = "tqeln1alice";
  const std::string b = "tqeln1bob";
  const std::string owned(64, 'a');
  const std::string foreign(64, 'b');
  // Maps "txid:vout" to the output's address and value; this is how an entry learns whose coins an
  // input spends. Alice and bob own one output of 100 coins each.
  OutputIndex index;
  index[owned + ":0"] = {a, 100 * kCoin};
  index[foreign + ":0"] = {b, 100 * kCoin};

  const auto tx = [](std::vector<TxInput> in, std::vector<TxOutput> out) {
    return Transaction{1, std::move(in), std::move(out), 0};
  };
  const TxInput coinbase_in{std::string(ZERO_HASH_HEX), COINBASE_PREV_VOUT, "coinbase:5", ""};
  const TxInput spends_a{owned, 0, "sig", "02"};
  const TxInput spends_b{foreign, 0, "sig", "02"};
  // This outpoint is not in the index, so it counts as nobody's coins.
  const TxInput unknown{std::string(64, 'c'), 7, "sig", "02"};

  struct Case {
    const char* name;
    Transaction tx;
    std::string_view status;
    std::optional<std::string_view> kind;  // none: no entry
    std::uint64_t amount = 0;
    std::uint64_t locked = 0;
  };
  // A send shows what went to others: 100 coins in, 60 to bob and 39 back as change gives 60,
  // without the fee of 1. If nothing goes to others, the amount is the fee: 100 in and 99 back
  // gives 1. A pending send locks the full 100 of its input, not just the 60 paid. A pending
  // receipt locks nothing, because its inputs belong to someone else.
  const Case cases[] = {
      {"reward", tx({coinbase_in}, {{50 * kCoin, a}, {kCoin, b}}), "Confirmed", "Mined", 50 * kCoin},
      {"reward to another", tx({coinbase_in}, {{50 * kCoin, b}}), "Confirmed", std::nullopt},
      {"no inputs", tx({}, {{3, a}}), "Confirmed", "Received", 3},
      {"payment with change", tx({spends_a}, {{60 * kCoin, b}, {39 * kCoin, a}}), "Confirmed", "Send", 60 * kCoin},
      {"pending payment locks its inputs", tx({spends_a}, {{60 * kCoin, b}, {39 * kCoin, a}}), "Pending", "Send",
       60 * kCoin, 100 * kCoin},
      {"everything back to itself costs the fee", tx({spends_a}, {{99 * kCoin, a}}), "Confirmed", "Send", kCoin},
      {"received from another", tx({spends_b}, {{5, a}, {99 * kCoin, b}}), "Pending", "Received", 5},
      {"unknown input, other payee", tx({unknown}, {{5, b}}), "Confirmed", std::nullopt},
  };
  for (const Case& c : cases) {
    // Only confirmed cases have a height; the entry must pass it on unchanged, and leave it empty
    // for pending ones.
    const std::optional<std::uint64_t> height =
        c.status == "Confirmed" ? std::optional<std::uint64_t>(9) : std::nullopt;
    const auto row = wallet_activity_entry(c.tx, a, index, c.status, height);
    // An assertion, because the lines after it read the row and the expected kind, which are both
    // present or both absent once it holds.
    ASSERT_EQ(row.has_value(), c.kind.has_value()) << c.name;
    if (!row) continue;
    EXPECT_EQ(row->kind, *c.kind) << c.name;
    EXPECT_EQ(row->amount_satoshi, c.amount) << c.name;
    EXPECT_EQ(row->locked_satoshi, c.locked) << c.name;
    EXPECT_EQ(row->txid, compute_txid_hex(c.tx)) << c.name;
    EXPECT_EQ(row->block_height, height) << c.name;
  }

  // Coin amounts in a row are written in the shortest form that still shows a fraction or an
  // exponent, so 5 satoshi is 5e-8 and 100 coins is 100.0. A missing height is written as null,
  // not left out.
  WalletActivityRow row{std::string(64, 'e'), "Send", "Pending", 5, 100 * kCoin, std::nullopt};
  EXPECT_EQ(serialize_wallet_activity_row(row),
            "{\"txid\":\"" + std::string(64, 'e') +
                "\",\"kind\":\"Send\",\"status\":\"Pending\",\"amount_satoshi\":5,\"amount_qeln\":5e-8,"
                "\"locked_satoshi\":10000000000,\"locked_qeln\":100.0,\"block_height\":null}");
}

TEST(WalletActivity, PendingFirstThenNewestBlocksCutToTheLimit) {
  DataFiles f;
  const auto miner = test_wallet("miner");
  const Chain chain = make_chain(25, miner);
  f.save(chain);
  const Transaction first = make_transfer(chain, miner, "tqeln1bob", 1000, 10000);
  // The second payment is built on a copy in which the first one's input is already spent, so the
  // two do not claim the same output. The saved chain keeps both inputs unspent.
  Chain spent_chain = chain;
  (void)spend_utxo(spent_chain.utxos, OutPoint{first.inputs[0].prev_txid, first.inputs[0].prev_vout});
  const Transaction second = make_transfer(spent_chain, miner, "tqeln1carol", 2000, 10000);
  f.save_pool({{compute_txid_hex(first), first}, {compute_txid_hex(second), second}});

  const auto full = json::parse<json::Value>(
      handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, miner.address, 50));
  ASSERT_TRUE(full);
  // 25 mining rewards and two pending payments.
  EXPECT_EQ(number(*full, "activity_count"), 27u);
  const auto& all = rows(*full, "activities");
  // Pending rows are ordered by txid, so their place does not depend on the order in which the
  // pool was saved.
  EXPECT_LT(text(all[0], "txid"), text(all[1], "txid"));
  EXPECT_EQ(text(all[0], "status"), "Pending");
  EXPECT_TRUE(member(all[1], "block_height").is_null());
  for (std::size_t i = 2; i < all.size(); ++i) {
    EXPECT_EQ(text(all[i], "kind"), "Mined");
    // Rows 0 and 1 are pending, so row 2 is block 25 and row 26 is block 1. Block 0 pays this
    // miner nothing and has no row.
    EXPECT_EQ(number(all[i], "block_height"), 27 - i);  // 25 down to 1
  }
  // Looks in the original chain, whose UTXO set still has both inputs; spent_chain has lost the
  // first.
  const auto input_value = [&](const Transaction& tx) {
    return chain.utxos.entries.at(outpoint_key(tx.inputs[0].prev_txid, tx.inputs[0].prev_vout)).output.value;
  };
  // The sum below reads only the first input of each payment, so it is complete only if both have
  // exactly one.
  ASSERT_EQ(first.inputs.size() + second.inputs.size(), 2u);
  const std::uint64_t locked = input_value(first) + input_value(second);
  EXPECT_EQ(number(*full, "pending_locked_satoshi"), locked);

  // The limit cuts rows, never the locked sum; the route's limit is 20.
  const std::string one = handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, miner.address, 1);
  // One row is left of 27, yet the locked sum still covers both pending payments.
  const auto cut = json::parse<json::Value>(one);
  EXPECT_EQ(number(*cut, "activity_count"), 1u);
  EXPECT_EQ(number(*cut, "pending_locked_satoshi"), locked);
  // Checked in the raw text, because parsing would lose the format: this total has eight fixed
  // decimals, unlike the coin amounts inside the rows.
  EXPECT_NE(one.find(fmt::format("\"pending_locked_qeln\":{:.8f},", static_cast<double>(locked) / 1e8)),
            std::string::npos)
      << one;
  EXPECT_EQ(number(*json::parse<json::Value>(
                       handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, miner.address, 20)),
                   "activity_count"),
            20u);

  // A pool that does not load only empties the pending part.
  testing::put_file_bytes(f.mempool, "{");
  // The limit of 50 is above the 25 rewards, so a lower count would mean lost confirmed rows.
  EXPECT_EQ(number(*json::parse<json::Value>(
                       handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, miner.address, 50)),
                   "activity_count"),
            25u);
  // This chain has already been served several times from the same path. Once its file is gone,
  // the reply must be the error and not the chain held in memory.
  std::filesystem::remove(f.chain);
  const std::string failed =
      handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, miner.address, 20);
  EXPECT_TRUE(failed.starts_with("{\"error\":\"chain load failed\",\"details\":")) << failed;
}

TEST(ExplorerAddress, TotalsRowsAndConfirmations) {
  DataFiles f;
  const auto alice = test_wallet("alice");
  // Blocks 1 to 3 reward alice. Her payment to bob goes into block 4 and an empty block 5 follows,
  // both mined by someone else so that they add no reward to her rows.
  Chain chain = make_chain(3, alice);
  const std::uint64_t fee = 10000;
  const Transaction pay = make_transfer(chain, alice, "tqeln1bob", 5000, fee);
  mine_onto(chain, {pay}, test_wallet("other miner"));
  mine_onto(chain, {}, test_wallet("other miner"));
  f.save(chain);
  const std::string pay_id = compute_txid_hex(pay);
  // Pooled again (listed twice, counted once), and a pending payment to bob.
  const Transaction later = make_transfer(chain, alice, "tqeln1bob", 7000, fee);
  f.save_pool({{pay_id, pay}, {compute_txid_hex(later), later}});

  const auto bob =
      json::parse<json::Value>(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, "tqeln1bob"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(text(*bob, "type"), "address");
  EXPECT_EQ(number(*bob, "balance_satoshi"), 5000u);
  EXPECT_EQ(number(*bob, "received_satoshi"), 5000u);
  // The pool is summed without regard to what the chain already holds: 5000 for the mined payment
  // listed again, plus 7000 for the new one. The confirmed totals above stay at 5000.
  EXPECT_EQ(number(*bob, "pending_received_satoshi"), 12000u);
  EXPECT_EQ(number(*bob, "transaction_count"), 2u);
  // The time of block 4, the last one that touches bob. Neither the tip nor the pending rows move
  // it.
  EXPECT_EQ(number(*bob, "last_activity_timestamp"), chain.blocks[4].header.timestamp);
  const auto& list = rows(*bob, "transactions");
  // Three rows for two transactions, since the mined payment appears as a pending row and as a
  // confirmed one.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(text(list[0], "status"), "Pending");
  EXPECT_EQ(text(list[1], "status"), "Pending");
  EXPECT_EQ(number(list[0], "confirmations"), 0u);
  EXPECT_TRUE(member(list[0], "block_hash").is_null());
  const json::Value& confirmed = list[2];
  EXPECT_EQ(text(confirmed, "txid"), pay_id);
  EXPECT_EQ(text(confirmed, "kind"), "Received");
  EXPECT_EQ(number(confirmed, "block_height"), 4u);
  EXPECT_EQ(number(confirmed, "confirmations"), 2u);  // one block below the tip
  EXPECT_EQ(number(confirmed, "fee_satoshi"), fee);
  EXPECT_EQ(text(confirmed, "block_hash"), block_hash_hex(chain.blocks[4].header));

  const auto payer = json::parse<json::Value>(
      handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, alice.address));
  const auto& payer_rows = rows(*payer, "transactions");
  // Confirmed rows run from the newest block to the oldest and close the list, so counting from
  // the end works whatever pending rows stand before them.
  const json::Value& send = payer_rows[payer_rows.size() - 4];  // below: the three rewards
  EXPECT_EQ(text(send, "kind"), "Send");
  // The sent figure is the full value of the inputs and the change counts as received. Only their
  // difference is what alice parted with: the payment and the fee.
  EXPECT_EQ(number(send, "sent_satoshi") - number(send, "received_satoshi"), 5000 + fee);
  EXPECT_EQ(text(payer_rows.back(), "kind"), "Mined");
  // Block 1 under a tip at height 5 has 5 confirmations, since the block itself counts as one.
  EXPECT_EQ(number(payer_rows.back(), "confirmations"), 5u);

  // An address without history gets a full page of zeros, not an error.
  EXPECT_EQ(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, "nobody"),
            "{\"address\":\"nobody\",\"balance_qeln\":0.0,\"balance_satoshi\":0,\"last_activity_timestamp\":null,"
            "\"pending_received_qeln\":0.0,\"pending_received_satoshi\":0,\"pending_sent_qeln\":0.0,"
            "\"pending_sent_satoshi\":0,\"received_qeln\":0.0,\"received_satoshi\":0,\"sent_qeln\":0.0,"
            "\"sent_satoshi\":0,\"transaction_count\":0,\"transactions\":[],\"type\":\"address\",\"utxo_count\":0}");
  std::filesystem::remove(f.chain);
  const auto failed =
      json::parse<json::Value>(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, "x"));
  EXPECT_EQ(text(*failed, "error"), "chain load failed");
}

// The address page as a whole tree, built the plain way: a walk of every
// transaction, a set of the ids seen, a list of row values, then one write
// (the tree's keys are sorted, as the page's members are).
std::string explorer_page_at_once(const Chain& chain, const Mempool& pool, std::string_view address) {
  const OutputIndex outputs = build_output_index(chain);
  // What the address spends in a transaction: the value of those inputs whose outputs it owned.
  // Coinbase inputs refer to no real output and give 0, and an input missing from the index adds
  // nothing.
  const auto spent_from = [&](const Transaction& tx) {
    std::uint64_t mine = 0;
    if (is_explorer_coinbase(tx)) return mine;
    for (const TxInput& in : tx.inputs) {
      const auto it = outputs.find(outpoint_key(in.prev_txid, in.prev_vout));
      if (it != outputs.end() && it->second.address == address) mine += it->second.value;
    }
    return mine;
  };
  // A null block marks a pending row: hash, height and time become null and the confirmations 0.
  const auto row = [&](const Transaction& tx, const std::string& txid, std::uint64_t received, std::uint64_t spent,
                       const Block* block) {
    json::Value r = json::Value::object();
    r["block_hash"] = block ? json::Value(block_hash_hex(block->header)) : json::Value(nullptr);
    r["block_height"] = block ? json::Value(block->header.height) : json::Value(nullptr);
    r["confirmations"] = block ? confirmation_count(chain.blocks.size(), block->header.height) : 0;
    r["fee_satoshi"] = is_explorer_coinbase(tx) ? 0 : fee_from_index(tx, outputs);
    // The order of the tests matters: a transaction that spends from the address is a "Send" even
    // when change also comes back to it.
    r["kind"] = block && is_explorer_coinbase(tx) ? "Mined" : spent > 0 ? "Send" : "Received";
    r["received_qeln"] = static_cast<double>(received) / 1e8;
    r["received_satoshi"] = received;
    r["sent_qeln"] = static_cast<double>(spent) / 1e8;
    r["sent_satoshi"] = spent;
    r["status"] = block ? "Confirmed" : "Pending";
    r["timestamp"] = block ? json::Value(block->header.timestamp) : json::Value(nullptr);
    r["txid"] = txid;
    return r;
  };
  // Shared by the chain walk and the pool walk, so an id found in both counts once.
  std::set<std::string> seen;
  json::Value confirmed = json::Value::array();
  std::uint64_t received_total = 0, sent_total = 0;
  std::optional<std::uint64_t> last;
  // Backwards over the blocks and over the transactions inside them, which puts the newest first.
  for (auto block = chain.blocks.rbegin(); block != chain.blocks.rend(); ++block) {
    for (auto tx = block->transactions.rbegin(); tx != block->transactions.rend(); ++tx) {
      const std::uint64_t received = received_by(*tx, address);
      const std::uint64_t spent = spent_from(*tx);
      received_total += received;
      sent_total += spent;
      // Both values are zero here, so skipping the transaction leaves the totals as they are.
      if (received == 0 && spent == 0) continue;
      const std::string txid = compute_txid_hex(*tx);
      seen.insert(txid);
      // The greatest timestamp is kept, so the result does not rely on block times rising with
      // height.
      last = std::max(last.value_or(0), block->header.timestamp);
      confirmed.push_back(row(*tx, txid, received, spent, &*block));
    }
  }
  json::Value list = json::Value::array();
  std::uint64_t pending_received = 0, pending_sent = 0;
  // The ordered map sorts the pending rows by key, independent of the order in which the pool
  // holds them.
  const std::map<std::string, Transaction> by_key(pool.transactions.begin(), pool.transactions.end());
  for (const auto& [key, tx] : by_key) {
    const std::uint64_t received = received_by(tx, address);
    const std::uint64_t spent = spent_from(tx);
    pending_received += received;
    pending_sent += spent;
    if (received == 0 && spent == 0) continue;
    // The pool's key stands as the id here, without computing it from the transaction. That is why
    // one transaction under two keys counts twice.
    seen.insert(key);
    list.push_back(row(tx, key, received, spent, nullptr));
  }
  // The confirmed rows were collected first but belong after the pending ones, hence the separate
  // list.
  for (const json::Value& r : *confirmed.get_if<json::Value::Array>()) list.push_back(r);
  std::uint64_t balance = 0, owned = 0;
  // The balance is summed from the unspent outputs, not taken as received minus sent, so pending
  // transactions do not change it.
  for (const auto& [key, utxo] : chain.utxos.entries) {
    if (utxo.output.address != address) continue;
    balance += utxo.output.value;
    ++owned;
  }
  json::Value page = json::Value::object();
  page["address"] = address;
  page["balance_qeln"] = static_cast<double>(balance) / 1e8;
  page["balance_satoshi"] = balance;
  page["last_activity_timestamp"] = last ? json::Value(*last) : json::Value(nullptr);
  page["pending_received_qeln"] = static_cast<double>(pending_received) / 1e8;
  page["pending_received_satoshi"] = pending_received;
  page["pending_sent_qeln"] = static_cast<double>(pending_sent) / 1e8;
  page["pending_sent_satoshi"] = pending_sent;
  page["received_qeln"] = static_cast<double>(received_total) / 1e8;
  page["received_satoshi"] = received_total;
  page["sent_qeln"] = static_cast<double>(sent_total) / 1e8;
  page["sent_satoshi"] = sent_total;
  page["transaction_count"] = seen.size();
  page["transactions"] = std::move(list);
  page["type"] = "address";
  page["utxo_count"] = owned;
  return json::to_json(page);
}

// The page and the address summary are written row by row into one buffer;
// they must be the very bytes of the whole reply built at once, with pending
// and confirmed rows, a pooled transaction the chain holds already (counted
// once), the same id keyed in capitals (an id of its own), a key that needs
// escapes, and every unspent row of the summary.
TEST(ExplorerAddress, RowsWrittenInPlaceGiveTheWholeReply) {
  DataFiles f;
  const auto alice = test_wallet("in place alice");
  const auto bob = test_wallet("in place bob");
  Chain chain = make_chain(4, alice);
  // Block 5 pays bob, block 6 has him pay part of it back, and block 7 holds only his reward. Both
  // wallets thus have receipts, sends and rewards.
  const Transaction paid = make_transfer(chain, alice, bob.address, 700'000, 10'000);
  mine_onto(chain, {paid}, alice);
  mine_onto(chain, {make_transfer(chain, bob, alice.address, 200'000, 10'000)}, bob);
  mine_onto(chain, {}, bob);
  f.save(chain);
  const Transaction pending_send = make_transfer(chain, bob, "tqeln1dave", 50'000, 5'000);
  const Transaction pending_pay = make_transfer(chain, alice, bob.address, 30'000, 5'000);
  std::string capitals = compute_txid_hex(paid);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits stay as they are.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.save_pool({{compute_txid_hex(pending_send), pending_send},
               {compute_txid_hex(pending_pay), pending_pay},
               {compute_txid_hex(paid), paid},
               {capitals, paid},
               {"odd \"key\"\n", pending_pay}});
  const auto pool = load_mempool(f.mempool);
  ASSERT_TRUE(pool);
  // All five keys must survive the load; otherwise the odd ones would drop out of both sides and
  // the comparison would prove less.
  ASSERT_EQ(pool->transactions.size(), 5u);
  // The chain the handlers serve (its UTXO set's order is the rows' order).
  const auto served = load_verified_chain(qeln::testing::test_chains(), f.chain);
  ASSERT_TRUE(served);
  const Chain& loaded = **served;

  // Dave appears only in the pool and "nobody" not at all, which covers a page with pending rows
  // alone and an empty one.
  for (const std::string& a : {alice.address, bob.address, std::string(TREASURY_ADDRESS), std::string("tqeln1dave"),
                               std::string("nobody")}) {
    EXPECT_EQ(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, a),
              explorer_page_at_once(loaded, *pool, a))
        << a;

    const std::vector<std::string> unspent = collect_address_utxo_rows(loaded.utxos, a);
    std::string utxos;
    // The comma goes in only once something has been written, so an address without unspent
    // outputs gives an empty list.
    for (const std::string& row : unspent) utxos += (utxos.empty() ? "" : ",") + row;
    const std::uint64_t balance = address_balance(loaded.utxos, a);
    // The summary ends with the complete wallet activity reply at limit 50, nested as it is.
    EXPECT_EQ(handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, a),
              fmt::format("{{\"address\":\"{}\",\"confirmed_balance_satoshi\":{},\"confirmed_balance_qeln\":{:.8f},"
                          "\"utxo_count\":{},\"utxos\":[{}],\"activity\":{}}}",
                          a, balance, static_cast<double>(balance) / 1e8, unspent.size(), utxos,
                          handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, a, 50)))
        << a;
  }
  // Not a trivial agreement: bob's page has both kinds of rows, and the
  // capitals key counts apart from the id it spells.
  const auto page =
      json::parse<json::Value>(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, bob.address));
  const auto& list = rows(*page, "transactions");
  EXPECT_EQ(text(list.front(), "status"), "Pending");
  EXPECT_EQ(text(list.back(), "status"), "Confirmed");
  // The first payment has a confirmed row and a pooled row under the same id, so there is one id
  // fewer than rows. Had the capitals key been folded into that id, the difference would be two.
  EXPECT_EQ(number(*page, "transaction_count"), list.size() - 1);
}

// The routes answer from the chain index; a walk of the whole chain through
// its output index must give the very same bytes, for every kind of history
// (rewards, sends with change, sends of everything back, receipts, pending
// spends of confirmed and of pending outputs) and every limit.
TEST(AddressViews, IndexGivesTheFullScansReplies) {
  DataFiles f;
  const auto alice = test_wallet("index alice");
  const auto bob = test_wallet("index bob");
  Chain chain = make_chain(4, alice);
  mine_onto(chain, {make_transfer(chain, alice, bob.address, 700'000, 10'000)}, alice);
  mine_onto(chain, {make_transfer(chain, bob, alice.address, 200'000, 10'000)}, bob);
  // Alice pays herself, and another wallet mines the block, so this block adds to her history a
  // send that costs only the fee, without a reward beside it.
  mine_onto(chain, {make_transfer(chain, alice, alice.address, 300'000, 10'000)}, test_wallet("index carol"));
  for (int i = 0; i < 3; ++i) mine_onto(chain, {}, bob);
  f.save(chain);
  const Transaction pending_send = make_transfer(chain, bob, "tqeln1dave", 50'000, 5'000);
  // A copy that treats the first pending payment as done: its input is spent and its outputs are
  // added. The next transfer can therefore draw on an output no block holds yet, while the saved
  // chain stays as it was.
  Chain after = chain;
  (void)spend_utxo(after.utxos, OutPoint{pending_send.inputs[0].prev_txid, pending_send.inputs[0].prev_vout});
  add_tx_outputs_to_utxos(after.utxos, pending_send, 0, false);
  const Transaction chained = make_transfer(after, bob, alice.address, 20'000, 5'000);
  f.save_pool({{compute_txid_hex(pending_send), pending_send}, {compute_txid_hex(chained), chained}});

  // The walk reads the chain the handlers serve (the UTXO set's order of
  // rows is that of the loaded set).
  const auto served = load_verified_chain(qeln::testing::test_chains(), f.chain);
  ASSERT_TRUE(served);
  // Built once and shared by the scans of all addresses below.
  const OutputIndex outputs = build_output_index(**served);
  // The last address has a quote in it, so both ways of building a reply must escape it alike.
  const std::vector<std::string> addresses = {alice.address, bob.address, std::string(TREASURY_ADDRESS),
                                              "tqeln1dave", "nobody", "quote\"d"};
  // The scans read this one loaded pool, whereas the handlers are given the path and load for
  // themselves.
  const auto pool = p2p::make_mempool_file(f.mempool);
  for (const std::string& a : addresses) {
    const AddressSource scan = scan_source(**served, outputs, a);
    // Bob has two pending rows, so a limit of 1 cuts among them and 3 reaches the first confirmed
    // row. His whole history fits under 20 and 50.
    for (const std::size_t limit : {1, 3, 20, 50}) {
      EXPECT_EQ(handle_wallet_activity(qeln::testing::test_chains(), f.chain, f.mempool, a, limit),
                wallet_activity_json(scan, *pool, a, limit))
          << a << " limit " << limit;
    }
    EXPECT_EQ(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, a),
              explorer_address_json(scan, *pool, a))
        << a;
    EXPECT_EQ(handle_address_summary(qeln::testing::test_chains(), f.chain, f.mempool, a),
              address_summary_json(scan, *pool, a))
        << a;
  }
  // Not a trivial agreement: the views do see the history.
  const auto bob_view =
      json::parse<json::Value>(handle_explorer_address(qeln::testing::test_chains(), f.chain, f.mempool, bob.address));
  // Six confirmed transactions touch bob: the payment in block 5, his own payment and his reward
  // in block 6, and the rewards of blocks 8 to 10.
  EXPECT_GE(number(*bob_view, "transaction_count"), 6u);
  EXPECT_GT(number(*bob_view, "pending_sent_satoshi"), 0u);
}

// A view taken from a temporary handle would outlive the index it points
// into (the cache may let go of it at once): such calls do not compile.
template <class Handle>
concept GivesViews = requires(Handle&& h) {
  // The forward keeps the handle's value category. A plain h is an lvalue whatever was passed in,
  // so the checks on temporaries would test the permitted call. The concept holds only if access
  // through -> and through * both compile.
  std::forward<Handle>(h)->unspent("");
  (*std::forward<Handle>(h)).touching("");
};
static_assert(GivesViews<const IndexedChain&>);
static_assert(!GivesViews<IndexedChain>);
// Checked apart from the plain temporary because a const one can bind to a const& overload, so
// refusing only non-const temporaries would let it through.
static_assert(!GivesViews<const IndexedChain>);

// The index is made once per verified chain and goes with it.
TEST(AddressViews, IndexIsKeptWithTheVerifiedChain) {
  DataFiles f;
  const auto miner = test_wallet("index keeper");
  f.save(make_chain(3, miner));
  const auto first = load_verified_chain(qeln::testing::test_chains(), f.chain);
  ASSERT_TRUE(first);
  // This handle is kept to the end of the test, past the point where a new chain replaces the one
  // it was made from.
  const IndexedChain index = chain_index_of(qeln::testing::test_chains(), *first);
  // Loads the unchanged file again and must get an equal handle, which shows the index was not
  // built a second time.
  EXPECT_TRUE(index == chain_index_of(qeln::testing::test_chains(),
                                      *load_verified_chain(qeln::testing::test_chains(), f.chain)));
  // Three of the four blocks: the first one, at height 0, does not pay this miner.
  EXPECT_EQ(index->touching(miner.address).size(), 3u);
  // Saved over the same path, so the next load has to notice the new content and bring a new chain
  // with an index of its own.
  f.save(make_chain(5, miner));
  const auto second = load_verified_chain(qeln::testing::test_chains(), f.chain);
  const IndexedChain next = chain_index_of(qeln::testing::test_chains(), *second);
  EXPECT_FALSE(next == index);
  EXPECT_EQ(next->touching(miner.address).size(), 5u);
  // Compares addresses: the index refers to the very chain object that was loaded, not to a copy.
  EXPECT_EQ(&next->chain(), second->get());
  // The cache has let the first chain go; the handle still holds it and its index.
  EXPECT_EQ(index->touching(miner.address).size(), 3u);
  EXPECT_EQ(index->chain().blocks.size(), 4u);
}

}  // namespace
}  // namespace qeln
