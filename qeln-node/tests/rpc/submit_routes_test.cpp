// Raw transaction submission: the checks in their order, what is written,
// which peer list the relay gets, and the body's UTF-8 repair.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "chain_owner.h"
#include "chain_files.h"
#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/mempool.h"
#include "ledger/transaction.h"
#include "rpc/submit_routes.h"

namespace qeln {
namespace {

using testing::DataFiles;
using testing::file_bytes;
using testing::make_chain;
using testing::make_spend;
using testing::make_transfer;
using testing::put_file_bytes;
using testing::test_wallet;

// Gives the one-line JSON body most cases submit. The duplicate check sends the pretty form
// instead, so that both layouts go through the parser.
std::string compact(const Transaction& tx) {
  std::string out;
  serialize_transaction_compact(tx, out);
  return out;
}

// The members are initialised in declaration order and depend on it: the chain pays alice, and
// `pay` spends from that chain. Moving `pay` above `chain` would build it from an object that does
// not exist yet.
class Submission : public ::testing::Test {
 protected:
  DataFiles f;
  testing::TestWallet alice = test_wallet("alice");
  Chain chain = make_chain(3, alice);
  Transaction pay = make_transfer(chain, alice, "tqeln1bob", 5000, 10000);

  // Saves the chain alone. The mempool and peer files do not exist until a test or a submission
  // writes them, which the no-relay check relies on.
  void SetUp() override { f.save(chain); }
  SubmittedTx submit(std::string_view text) {
    return submit_transaction(qeln::testing::test_chains(), f.chain, f.mempool, f.peers, text);
  }
};

TEST_F(Submission, AcceptedOnceThenRefusedAsDuplicate) {
  f.save_peers({"127.0.0.1:9", "peer.example:28333"});
  const SubmittedTx first = submit(compact(pay));
  // Doubled braces are fmt's escape for a literal brace. The fee is the 10000 given to
  // make_transfer, and mempool_size already counts the transaction just added.
  EXPECT_EQ(first.reply, fmt::format("{{\"status\":\"accepted\",\"txid\":\"{}\",\"fee\":10000,\"mempool_size\":1}}",
                                     compute_txid_hex(pay)));
  ASSERT_TRUE(first.relay_peers);
  EXPECT_EQ(*first.relay_peers, (std::vector<std::string>{"127.0.0.1:9", "peer.example:28333"}));
  EXPECT_EQ(first.tx, pay);

  // The bytes differ from the first body but the transaction is equal, so the refusal must come
  // from the id and not from comparing text.
  const SubmittedTx again = submit(json::to_json(pay, json::Style::pretty));  // other spacing, same id
  EXPECT_EQ(again.reply, "{\"error\":\"mempool rejected transaction\",\"details\":\"Islem zaten mempool'da var\"}");
  EXPECT_FALSE(again.relay_peers);
  EXPECT_EQ(load_mempool(f.mempool)->transactions.size(), 1u);
}

TEST_F(Submission, RefusalsInTheirOrder) {
  const SubmittedTx accepted = submit(compact(pay));
  ASSERT_TRUE(accepted.reply.starts_with("{\"status\":\"accepted\"")) << accepted.reply;
  EXPECT_FALSE(accepted.relay_peers);  // no known-peers file: no relay
  // Snapshot of the pool holding only `pay`. Comparing the bytes at the end shows that no refusal
  // rewrote the file, not even with equal content.
  const std::string pooled = file_bytes(f.mempool);

  // Spends what `pay` spends; spends `pay`'s unconfirmed change; no key; a coinbase.
  const Utxo spent = chain.utxos.entries.at(outpoint_key(pay.inputs[0].prev_txid, pay.inputs[0].prev_vout));
  const Transaction rival = make_spend({spent}, {TxOutput{1000, "tqeln1carol"}}, alice);
  // Built by hand because the chain's UTXO set has no such entry: output 1 of `pay` exists only in
  // the pool.
  Utxo change{OutPoint{compute_txid_hex(pay), 1}, pay.outputs[1], 4, false};
  const Transaction child = make_spend({change}, {TxOutput{1000, "tqeln1carol"}}, alice);
  // The copy keeps the input that conflicts with `pay`, yet a validation error is expected, so the
  // key check must come before the conflict check.
  Transaction unsigned_tx = rival;
  unsigned_tx.inputs[0].public_key.clear();
  const Transaction coinbase = chain.blocks[1].transactions[0];

  // Details are matched by their start, as some go on with a position or an outpoint.
  const struct {
    const char* name;
    std::string body;
    std::string error;
    std::string details_start;
  } cases[] = {
      {"not JSON", "hello", "invalid transaction json", "expected value at line 1 column 1"},
      {"empty", "", "invalid transaction json", "EOF while parsing a value"},
      {"conflict", compact(rival), "mempool rejected transaction",
       "Mempool cakismasi: girdi zaten beklemede " + outpoint_key(spent.outpoint.txid, spent.outpoint.vout)},
      {"unconfirmed parent", compact(child), "transaction validation failed", "UTXO bulunamadı: "},
      {"no public key", compact(unsigned_tx), "transaction validation failed", "Transaction input public_key eksik"},
      {"coinbase", compact(coinbase), "mempool rejected transaction", "Coinbase islemi mempool'a eklenemez"},
  };
  for (const auto& c : cases) {
    const SubmittedTx out = submit(c.body);
    const auto v = json::parse<json::Value>(out.reply);
    ASSERT_TRUE(v) << c.name << ": " << out.reply;
    EXPECT_EQ(*v->find("error")->get_if<std::string>(), c.error) << c.name;
    EXPECT_TRUE(v->find("details")->get_if<std::string>()->starts_with(c.details_start)) << c.name << ": " << out.reply;
    EXPECT_FALSE(out.relay_peers) << c.name;
  }
  EXPECT_EQ(file_bytes(f.mempool), pooled);
}

TEST_F(Submission, DamagedMempoolIsSetAsideUnreadableFilesWriteNothing) {
  put_file_bytes(f.mempool, "[1,");
  const SubmittedTx accepted = submit(compact(pay));
  EXPECT_TRUE(accepted.reply.starts_with("{\"status\":\"accepted\"")) << accepted.reply;
  // The damaged bytes must survive whole in the file moved aside, while the pool path gets a new
  // file with one transaction.
  EXPECT_EQ(f.set_aside_pools(), std::vector<std::string>{"[1,"});
  EXPECT_EQ(load_mempool(f.mempool)->transactions.size(), 1u);

  std::filesystem::remove(f.mempool);
  // A directory in the file's place makes the read itself fail. That is a different case from
  // damaged content: the submission is refused and nothing is set aside.
  std::filesystem::create_directory(f.mempool);
  const SubmittedTx out = submit(compact(pay));
  EXPECT_TRUE(out.reply.starts_with("{\"error\":\"mempool load failed\",\"details\":")) << out.reply;
  EXPECT_FALSE(out.relay_peers);
  std::filesystem::remove(f.mempool);

  std::filesystem::remove(f.mempool);
  std::filesystem::remove(f.chain);
  // With the pool file gone `pay` is no duplicate, so the unreadable chain is the reason for the
  // refusal, and no pool file may appear.
  EXPECT_TRUE(submit(compact(pay)).reply.starts_with("{\"error\":\"chain load failed\",\"details\":"));
  EXPECT_FALSE(std::filesystem::exists(f.mempool));
}

}  // namespace
}  // namespace qeln
