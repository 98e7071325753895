/*
 * Runs the mempool through admission, capacity, expiry, ordering, revalidation and its file form,
 * against confirmed coins made in memory. The usual path is that alice_coins builds the coins, pay
 * signs a spend of one, add_to_mempool takes or refuses it, and expect_index_exact compares the
 * index kept along the way with one rebuilt from the maps. Time is mostly passed in as a plain
 * number, so ages are exact and no test has to wait. The policy is shared state outside the pool:
 * a test sets it before the calls it should govern, and the fixture puts the default back before
 * and after.
 */
#include "ledger/mempool.h"
#include "ledger/mempool_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/consensus.h"
#include "ledger/hex.h"
#include "ledger/ledger_json.h"
#include "ledger/sha256.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

using testing::file_bytes;
using testing::make_spend;
using testing::put_file_bytes;
using testing::TestWallet;

// One block above the young coinbase at height 19 further down, which is therefore still too young
// to spend: the refusal names 21 as its first allowed height.
constexpr std::uint64_t kHeight = 20;  // spend height of every admission here
constexpr std::uint64_t kCoinValue = 1'000'000;
constexpr std::uint64_t kFee = 10'000;  // the default floor

// The static inside the function is built on first use and then shared, so repeated calls sign
// with the same key and pay() can rebuild a transaction with the same id.
const TestWallet& alice() {
  static const TestWallet w = testing::test_wallet("mempool alice");
  return w;
}
const TestWallet& bob() {
  static const TestWallet w = testing::test_wallet("mempool bob");
  return w;
}

// A confirmed set of `count` plain outputs of 1,000,000 owned by alice.
UtxoSet alice_coins(std::size_t count) {
  UtxoSet set;
  for (std::size_t i = 0; i < count; ++i) {
    // The txid is the hash of "coin i", which lets coin() compute the key of any index again
    // without a table. Each coin is output 0 of its own txid, confirmed at height 1 and not a
    // coinbase, so maturity plays no part.
    const std::string txid = to_hex(sha256(fmt::format("coin {}", i)));
    set.entries[outpoint_key(txid, 0)] = Utxo{OutPoint{txid, 0}, TxOutput{kCoinValue, alice().address}, 1, false};
  }
  return set;
}

Utxo coin(const UtxoSet& set, std::size_t i) {
  // Uses at(), so an index beyond the count given to alice_coins throws instead of yielding an
  // empty coin.
  return set.entries.at(outpoint_key(to_hex(sha256(fmt::format("coin {}", i))), 0));
}

// Alice pays bob everything but `fee` from coin i.
Transaction pay(const UtxoSet& set, std::size_t i, std::uint64_t fee = kFee, std::string to = "") {
  // An empty `to` stands for bob; tests pass another text to try out forbidden address characters.
  // With the default fee the output is 1,000,000 - 10,000 = 990,000. The fee must not exceed the
  // coin's value, since the unsigned subtraction would wrap. Tests call pay() again with the same
  // arguments to get an equal transaction, so signing has to be repeatable.
  if (to.empty()) to = bob().address;
  return make_spend({coin(set, i)}, {TxOutput{kCoinValue - fee, to}}, alice());
}

class MempoolTest : public ::testing::Test {
 protected:
  void SetUp() override { set_mempool_policy(MempoolPolicy{}); }
  void TearDown() override { set_mempool_policy(MempoolPolicy{}); }

  // Each call starts from the default policy, so changes from an earlier call do not add up. An
  // empty function is accepted and means the default: the immature coinbase case passes {} in that
  // place, which replaces the no-op default of its member.
  static void set_policy(const std::function<void(MempoolPolicy&)>& change) {
    MempoolPolicy p;
    if (change) change(p);
    set_mempool_policy(p);
  }
  // The index as the routines left it must equal one rebuilt from the maps.
  static void expect_index_exact(const Mempool& pool) {
    // The rebuild works on a copy; done on the pool itself it would repair the very difference the
    // comparison looks for.
    Mempool rebuilt = pool;
    rebuild_mempool_index(rebuilt);
    EXPECT_EQ(pool.index.sizes, rebuilt.index.sizes);
    EXPECT_EQ(pool.index.spent, rebuilt.index.spent);
    EXPECT_EQ(pool.index.by_first_seen, rebuilt.index.by_first_seen);
    EXPECT_EQ(pool.index.total_bytes, rebuilt.index.total_bytes);
  }

  // Eight separate coins let a test pool several transactions that do not conflict; spending the
  // same index twice is how a conflict is made.
  UtxoSet coins_ = alice_coins(8);
  testing::ScratchDir dir_;
};

TEST_F(MempoolTest, PolicySettingsAreStoredWithTheirFloors) {
  EXPECT_EQ(mempool_policy(), MempoolPolicy{});
  // A zero is raised to 1 in the first three fields and in the seventh, while the fourth to sixth
  // keep it. tx_expiry_seconds has to be among those that keep it, because the expiry test relies
  // on 0 meaning never.
  set_mempool_policy(MempoolPolicy{0, 0, 0, 0, 0, 0, 0, false});
  EXPECT_EQ(mempool_policy(), (MempoolPolicy{1, 1, 1, 0, 0, 0, 1, false}));
  EXPECT_FALSE(reject_orphan_txs_enabled());
  // Seven different values, so a setter that mixed up two fields would fail here, which equal
  // values would not show.
  set_mempool_policy(MempoolPolicy{7, 8, 9, 10, 11, 12, 13, true});
  EXPECT_EQ(mempool_policy(), (MempoolPolicy{7, 8, 9, 10, 11, 12, 13, true}));
  EXPECT_TRUE(reject_orphan_txs_enabled());
}

TEST_F(MempoolTest, AdmissionRefusalsInStepOrder) {
  const std::string zero(ZERO_HASH_HEX);
  const Transaction pooled = pay(coins_, 0);
  const std::string pooled_id = compute_txid_hex(pooled);
  // Describes the output of the pooled transaction as if it were a coin, which is enough for
  // make_spend to sign with bob's key. It is put into no UtxoSet, so admission must treat a spend
  // of it as missing its input.
  const Utxo pooled_output{OutPoint{pooled_id, 0}, pooled.outputs[0], 0, false};
  UtxoSet with_young_coinbase = coins_;
  with_young_coinbase.entries["cb:0"] = Utxo{OutPoint{"cb", 0}, TxOutput{kCoinValue, alice().address}, 19, true};

  // `tx` is a function, so the transaction is built when the case runs. A null `utxos` means
  // coins_. The lambdas and the pointer refer to locals of this test, which have to outlive the
  // loop below.
  struct Case {
    const char* name;
    std::function<Transaction()> tx;
    std::string message;
    std::function<void(MempoolPolicy&)> policy = [](MempoolPolicy&) {};
    const UtxoSet* utxos = nullptr;
  };
  // The cases with several faults pin the order of the steps pair by pair: duplicate, size,
  // capacity, conflict, orphan check, validation. A step moved past its neighbour makes one of
  // them report the other message. A lone coinbase marker without outputs gets the coinbase
  // message, not the one for bad structure, so that check comes before the one for missing
  // outputs.
  const std::vector<Case> cases = {
      {"no inputs", [] { return Transaction{1, {}, {TxOutput{1, "x"}}, 0}; }, "Gecersiz islem yapisi"},
      {"coinbase marker without outputs", [&] { return Transaction{1, {TxInput{zero, COINBASE_PREV_VOUT, "", ""}}, {}, 0}; },
       "Coinbase islemi mempool'a eklenemez"},
      {"marker as first of two inputs is no coinbase",
       [&] {
         // The marker makes a coinbase only as the sole input. With a second input it is looked up
         // like any other outpoint and reported missing, with its output number printed as
         // 4294967295. The insertion comes after signing, but the orphan check answers before
         // validation gets to the signatures.
         Transaction tx = pay(coins_, 1);
         tx.inputs.insert(tx.inputs.begin(), TxInput{zero, COINBASE_PREV_VOUT, "", ""});
         return tx;
       },
       "Orphan transaction rejected by policy: missing " + zero + ":4294967295"},
      {"no outputs", [&] { return make_spend({coin(coins_, 1)}, {}, alice()); }, "Gecersiz islem yapisi"},
      {"':' in an output address", [&] { return pay(coins_, 1, kFee, "a:b"); },
       "output 0 address contains reserved character ':' or '|'"},
      {"'|' in an output address",
       [&] { return make_spend({coin(coins_, 1)}, {TxOutput{1, bob().address}, TxOutput{1, "a|b"}}, alice()); },
       "output 1 address contains reserved character ':' or '|'"},
      {"already pooled", [&] { return pooled; }, "Islem zaten mempool'da var"},
      {"conflict even with a higher fee", [&] { return pay(coins_, 0, 50'000); },
       "Mempool cakismasi: girdi zaten beklemede " + outpoint_key(coin(coins_, 0).outpoint.txid, 0)},
      {"spends a pooled transaction", [&] { return make_spend({pooled_output}, {TxOutput{1, alice().address}}, bob()); },
       "Orphan transaction rejected by policy: missing " + pooled_id + ":0"},
      {"spends a pooled transaction, orphan policy off",
       [&] { return make_spend({pooled_output}, {TxOutput{1, alice().address}}, bob()); },
       fmt::format("UTXO bulunamadı: {}:0", pooled_id), [](MempoolPolicy& p) { p.reject_orphan_txs = false; }},
      {"unsigned input",
       [&] {
         Transaction tx = pay(coins_, 1);
         tx.inputs[0].public_key.clear();
         return tx;
       },
       "Transaction input public_key eksik"},
      {"immature coinbase",
       [&] {
         // Needs its own coin set: against coins_ the input would be missing and the orphan check
         // would answer first. The fee is at the floor, so that age is the one thing wrong.
         return make_spend({with_young_coinbase.entries.at("cb:0")}, {TxOutput{kCoinValue - kFee, bob().address}},
                           alice());
       },
       "Coinbase maturity sağlanmadı: utxo_height=19 spend_height=20 required_min_height=21", {},
       &with_young_coinbase},
      {"fee below the floor", [&] { return pay(coins_, 1, kFee - 1); }, "Yetersiz ucret: min 10000 sat, gelen 9999 sat"},
      {"floor is the larger of the two", [&] { return pay(coins_, 1, 15'000); },
       "Yetersiz ucret: min 20000 sat, gelen 15000 sat",
       [](MempoolPolicy& p) {
         // The fee of 15,000 passes the floor of 5,000 but not that of 20,000, and the message
         // names the larger.
         p.min_fee_satoshi = 5'000;
         p.relay_min_fee_satoshi = 20'000;
       }},
      {"size cap is the smaller of the two", [&] { return pay(coins_, 1); },
       fmt::format("Islem boyutu limit asimi: {} > 100 byte", tx_serialized_size(pay(coins_, 1))),
       [](MempoolPolicy& p) { p.relay_max_tx_size_bytes = 100; }},
      // Several faults at once: the earlier step reports.
      {"duplicate before size", [&] { return pooled; }, "Islem zaten mempool'da var",
       [](MempoolPolicy& p) { p.max_tx_size_bytes = 10; }},
      {"size before capacity", [&] { return pay(coins_, 1); },
       fmt::format("Islem boyutu limit asimi: {} > 10 byte", tx_serialized_size(pay(coins_, 1))),
       [](MempoolPolicy& p) {
         // Both limits are broken at once: the transaction is longer than 10 bytes and the pool
         // already holds its one allowed entry. The size message must win.
         p.max_tx_size_bytes = 10;
         p.max_transactions = 1;
       }},
      {"capacity before conflict", [&] { return pay(coins_, 0, 20'000); }, "Mempool kapasitesi dolu (max_tx=1)",
       [](MempoolPolicy& p) { p.max_transactions = 1; }},
      {"conflict before the orphan check",
       [&] {
         // Input 0 spends the coin that `pooled` already uses and input 1 exists nowhere, so the
         // conflict and orphan steps would both refuse.
         Transaction tx = pay(coins_, 0, 20'000);
         tx.inputs.push_back(TxInput{"missing", 0, "", ""});
         return tx;
       },
       "Mempool cakismasi: girdi zaten beklemede " + outpoint_key(coin(coins_, 0).outpoint.txid, 0)},
      {"orphan check before validation",
       [&] {
         Transaction tx = pay(coins_, 1);
         tx.inputs[0].public_key.clear();
         tx.inputs.push_back(TxInput{"missing", 3, "", ""});
         return tx;
       },
       "Orphan transaction rejected by policy: missing missing:3"},
  };
  for (const Case& c : cases) {
    // The default policy has to be back before `pooled` is admitted, as a case's own limits, such
    // as 10 bytes per transaction, would refuse it too. The case's policy applies from set_policy
    // on.
    set_mempool_policy(MempoolPolicy{});
    Mempool pool = new_mempool();
    ASSERT_TRUE(add_to_mempool(pool, pooled, coins_, kHeight, 1000));
    set_policy(c.policy);
    // A refusal must leave the pool equal to this copy. Both admissions use time 1000, so expiry,
    // which runs even when an admission fails, has nothing to drop.
    const Mempool before = pool;
    auto admitted = add_to_mempool(pool, c.tx(), c.utxos ? *c.utxos : coins_, kHeight, 1000);
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error(), c.message) << c.name;
    EXPECT_EQ(pool, before) << c.name;
  }
}

TEST_F(MempoolTest, AdmissionAtTheLimitsAndWhatItRecords) {
  const Transaction tx = pay(coins_, 2);
  // The size that limits and messages work with is the length of the compact form, confirmed here
  // against the serializer itself.
  const std::uint64_t size = tx_serialized_size(tx);
  std::string compact;
  serialize_transaction_compact(tx, compact);
  EXPECT_EQ(size, compact.size());

  // All limits are inclusive. The smaller size cap equals the transaction's size and the larger is
  // one byte above it, while both fee floors equal the fee paid; a strict comparison in any of
  // these places would refuse the transaction.
  set_policy([&](MempoolPolicy& p) {
    p.max_tx_size_bytes = size;
    p.relay_max_tx_size_bytes = size + 1;
    p.min_fee_satoshi = kFee;
    p.relay_min_fee_satoshi = kFee;
  });
  Mempool pool = new_mempool();
  auto id = add_to_mempool(pool, tx, coins_, kHeight, 4242);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, compute_txid_hex(tx));
  EXPECT_EQ(pool.transactions.at(*id), tx);
  EXPECT_EQ(pool.first_seen_unix.at(*id), 4242u);
  EXPECT_EQ(coins_.entries.size(), 8u);  // the confirmed set is only read
  expect_index_exact(pool);
}

TEST_F(MempoolTest, CapacityByCountThenBytes) {
  const std::uint64_t s0 = tx_serialized_size(pay(coins_, 0));
  const std::uint64_t s1 = tx_serialized_size(pay(coins_, 1));
  struct Case {
    MempoolPolicy policy;
    std::size_t admitted;  // of three offered in order
    std::string refusal;   // of the first refused
  };
  // A byte limit of s0 + s1 holds exactly two transactions; one byte less holds only the first, so
  // the refusal reports s0 in use and s1 incoming. A count limit of 0 acts as 1, the floor that
  // setting the policy applies. Fields not named here keep their defaults.
  const std::vector<Case> cases = {
      {MempoolPolicy{.max_transactions = 2}, 2, "Mempool kapasitesi dolu (max_tx=2)"},
      {MempoolPolicy{.max_transactions = 0}, 1, "Mempool kapasitesi dolu (max_tx=1)"},
      {MempoolPolicy{.max_size_bytes = s0 + s1}, 2,
       fmt::format("Mempool byte limiti asildi: current={} incoming={} max={}", s0 + s1,
                   tx_serialized_size(pay(coins_, 2)), s0 + s1)},
      {MempoolPolicy{.max_size_bytes = s0 + s1 - 1}, 1,
       fmt::format("Mempool byte limiti asildi: current={} incoming={} max={}", s0, s1, s0 + s1 - 1)},
      // Both limits reached: the count is checked before any byte is counted.
      {MempoolPolicy{.max_transactions = 1, .max_size_bytes = s0}, 1, "Mempool kapasitesi dolu (max_tx=1)"},
  };
  for (const Case& c : cases) {
    set_mempool_policy(c.policy);
    Mempool pool = new_mempool();
    std::string refusal;
    for (std::size_t i = 0; i < 3; ++i) {
      auto id = add_to_mempool(pool, pay(coins_, i), coins_, kHeight, 1000);
      // Keeps the first refusal only. A later one can differ in its incoming size, so overwriting
      // would compare the wrong message.
      if (!id && refusal.empty()) refusal = id.error();
    }
    EXPECT_EQ(pool.transactions.size(), c.admitted);
    EXPECT_EQ(refusal, c.refusal);
    expect_index_exact(pool);
  }
}

TEST_F(MempoolTest, ExpiryWithAnInjectedClock) {
  set_policy([](MempoolPolicy& p) { p.tx_expiry_seconds = 60; });
  Mempool pool = new_mempool();
  ASSERT_TRUE(add_to_mempool(pool, pay(coins_, 0), coins_, kHeight, 1000));
  const std::string first = compute_txid_hex(pay(coins_, 0));
  // At 1059 the first entry is 1059 - 1000 = 59 s old and stays; at 1060 it reaches 60, and an
  // entry is dropped as soon as its age equals the limit.
  ASSERT_TRUE(add_to_mempool(pool, pay(coins_, 1), coins_, kHeight, 1059));
  EXPECT_TRUE(pool.transactions.contains(first));  // 59 s old

  // An admission that fails still drops the entry that is now 60 s old.
  EXPECT_FALSE(add_to_mempool(pool, pay(coins_, 1), coins_, kHeight, 1060));
  EXPECT_FALSE(pool.transactions.contains(first));
  EXPECT_FALSE(pool.first_seen_unix.contains(first));
  EXPECT_EQ(pool.transactions.size(), 1u);
  expect_index_exact(pool);

  // Saving leaves expired entries out of the file but not out of the value.
  const auto path = dir_ / "mempool.json";
  // The entry left in the pool was first seen at 1059, so at 1119 it is exactly 60 s old. The save
  // filters what it writes and leaves the caller's pool alone.
  ASSERT_TRUE(save_mempool(pool, path, 1119));
  EXPECT_EQ(pool.transactions.size(), 1u);
  auto loaded = load_mempool(path, 1119);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->transactions.empty());
  // Loading drops what has expired by then.
  ASSERT_TRUE(save_mempool(pool, path, 1100));
  // The file saved at 1100 holds the entry at 41 s. Loading at 1118 makes it 59 s old and keeps
  // it; loading at 1119 makes it 60 and drops it.
  EXPECT_EQ(load_mempool(path, 1118)->transactions.size(), 1u);
  EXPECT_EQ(load_mempool(path, 1119)->transactions.size(), 0u);

  // First-seen times after "now" (clock stepped back) are 0 s old.
  Mempool future = new_mempool();
  ASSERT_TRUE(add_to_mempool(future, pay(coins_, 2), coins_, kHeight, 5000));
  // Here 100 - 5000 would wrap to a huge unsigned age and expire the entry at once; the age is
  // taken as 0 instead. The return value is the number of entries dropped.
  EXPECT_EQ(expire_mempool_transactions(future, 100), 0u);
  EXPECT_EQ(expire_mempool_transactions(future, 5060), 1u);

  // A clock before 1970 reads 0: entries get 0 and nothing expires at 0.
  Mempool early = new_mempool();
  ASSERT_TRUE(add_to_mempool(early, pay(coins_, 3), coins_, kHeight, 0));
  ASSERT_TRUE(add_to_mempool(early, pay(coins_, 4), coins_, kHeight, 0));
  EXPECT_EQ(early.first_seen_unix.at(compute_txid_hex(pay(coins_, 3))), 0u);
  EXPECT_EQ(early.transactions.size(), 2u);

  // Expiry 0: never.
  set_policy([](MempoolPolicy& p) { p.tx_expiry_seconds = 0; });
  Mempool forever = new_mempool();
  ASSERT_TRUE(add_to_mempool(forever, pay(coins_, 5), coins_, kHeight, 1));
  // The latest possible time gives the entry first seen at 1 the age UINT64_MAX - 1, and it still
  // stays.
  ASSERT_TRUE(add_to_mempool(forever, pay(coins_, 6), coins_, kHeight, UINT64_MAX));
  EXPECT_EQ(forever.transactions.size(), 2u);
}

TEST_F(MempoolTest, FirstSeenSynchronisationAndRemoval) {
  Mempool pool = new_mempool();
  ASSERT_TRUE(add_to_mempool(pool, pay(coins_, 0), coins_, kHeight, 10));
  const std::string id = compute_txid_hex(pay(coins_, 0));
  // Breaks the pairing of the two maps in both directions: a time without a transaction and a
  // transaction without a time. The synchronisation drops the first and gives the second the time
  // passed in, 77.
  pool.first_seen_unix["ghost"] = 3;
  pool.first_seen_unix.erase(id);
  sync_first_seen(pool, 77);
  EXPECT_EQ(pool.first_seen_unix, (std::unordered_map<std::string, std::uint64_t>{{id, 77}}));
  sync_first_seen(pool, 99);  // existing values never change
  EXPECT_EQ(pool.first_seen_unix.at(id), 77u);
  expect_index_exact(pool);

  const Mempool before = pool;
  // An unknown id gives an empty result and changes nothing, so callers need not look it up first.
  EXPECT_FALSE(remove_mempool_tx(pool, "not pooled"));
  EXPECT_EQ(pool, before);
  auto removed = remove_mempool_tx(pool, id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, pay(coins_, 0));
  EXPECT_TRUE(pool.transactions.empty());
  EXPECT_TRUE(pool.first_seen_unix.empty());
  expect_index_exact(pool);
  // Its input is free again.
  EXPECT_TRUE(add_to_mempool(pool, pay(coins_, 0, 20'000), coins_, kHeight, 11));

  clear_mempool(pool);
  EXPECT_EQ(pool, new_mempool());
  expect_index_exact(pool);
}

TEST_F(MempoolTest, DirectEditsOfTheMapsAreNoticed) {
  // A caller that inserts behind the routines' back: the count mismatch
  // makes admission rebuild the index, so the conflict is still seen.
  Mempool pool = new_mempool();
  const Transaction tx = pay(coins_, 0);
  // Touches the transactions map alone, leaving both the index and the first-seen times behind.
  pool.transactions[compute_txid_hex(tx)] = tx;
  auto second = add_to_mempool(pool, pay(coins_, 0, 30'000), coins_, kHeight, 5);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("Mempool cakismasi")) << second.error();
  // The refused admission still filled in the missing time, using its own time of 5.
  EXPECT_EQ(pool.first_seen_unix.at(compute_txid_hex(tx)), 5u);
  expect_index_exact(pool);
}

TEST_F(MempoolTest, TheTwoOrders) {
  Mempool pool = new_mempool();
  const std::vector<std::uint64_t> times = {30, 10, 20, 10};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_TRUE(add_to_mempool(pool, pay(coins_, i), coins_, kHeight, times[i]));
    ids.push_back(compute_txid_hex(pay(coins_, i)));
  }
  // Transactions 1 and 3 share the time 10, so their ids decide between them. The ids are hashes,
  // so the test sorts them itself; then come the one of time 20 and the one of time 30.
  std::vector<std::string> tied = {ids[1], ids[3]};
  std::sort(tied.begin(), tied.end());
  std::vector<std::string> order;
  for (const Transaction& tx : mempool_transactions_in_order(pool)) order.push_back(compute_txid_hex(tx));
  EXPECT_EQ(order, (std::vector<std::string>{tied[0], tied[1], ids[2], ids[0]}));
  EXPECT_TRUE(cmp_by_first_seen(pool, ids[1], ids[0]));
  EXPECT_TRUE(cmp_by_first_seen(pool, "unknown", ids[1]));  // missing counts 0

  // These transactions are unsigned and never offered to a pool; the sort needs only their outputs
  // and ids. The differing locktime gives the two with a single output of 300 different ids.
  auto with_outputs = [](std::vector<std::uint64_t> values, std::uint32_t locktime) {
    Transaction tx{1, {TxInput{"p", 0, "", ""}}, {}, locktime};
    for (std::uint64_t v : values) tx.outputs.push_back(TxOutput{v, "a"});
    return tx;
  };
  // The output totals are 300, 500, 300 and 300. The 500 goes first, and the tie is settled by
  // ascending id. The pair 100 + 200 counts as 300, so it is the sum that matters and not the
  // largest output.
  std::vector<Transaction> txs = {with_outputs({300}, 0), with_outputs({200, 300}, 1), with_outputs({100, 200}, 2),
                                  with_outputs({300}, 3)};
  std::vector<Transaction> expected = {txs[1]};
  std::vector<Transaction> three_hundreds = {txs[2], txs[0], txs[3]};
  std::sort(three_hundreds.begin(), three_hundreds.end(),
            [](const Transaction& a, const Transaction& b) { return compute_txid_hex(a) < compute_txid_hex(b); });
  expected.insert(expected.end(), three_hundreds.begin(), three_hundreds.end());
  sort_transactions_for_mining(txs);
  EXPECT_EQ(txs, expected);
}

TEST_F(MempoolTest, RevalidationDropsWhatNoLongerFits) {
  Mempool pool = new_mempool();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(add_to_mempool(pool, pay(coins_, i), coins_, kHeight, 100 + i));
  Chain chain;
  chain.utxos = coins_;
  chain.utxos.entries.erase(outpoint_key(coin(coins_, 1).outpoint.txid, 0));  // confirmed elsewhere
  revalidate_mempool(pool, chain, kHeight + 1);
  const std::string gone = compute_txid_hex(pay(coins_, 1));
  EXPECT_EQ(pool.transactions.size(), 2u);
  EXPECT_FALSE(pool.transactions.contains(gone));
  EXPECT_TRUE(pool.first_seen_unix.contains(gone));  // until the next synchronisation
  expect_index_exact(pool);

  const auto path = dir_ / "mempool.json";
  ASSERT_TRUE(save_mempool(pool, path, 200));
  // Revalidation left the old first-seen time in the pool, but the file must not mention the id in
  // either of its maps.
  EXPECT_EQ(file_bytes(path).find(gone), std::string::npos);
  // The freed input may be offered again.
  EXPECT_TRUE(add_to_mempool(pool, pay(coins_, 1, 20'000), coins_, kHeight, 300));
  // The admission goes against coins_, where coin 1 still exists, and would be refused if the
  // index still listed that coin as spent. It also synchronises the times, which brings both maps
  // back to three entries.
  EXPECT_EQ(pool.first_seen_unix.size(), pool.transactions.size());
}

// The node's own cycles on the mempool file: the bytes save_mempool writes
// for the same pool; the file read only when another writer replaced it;
// only the text of entries new to the file built.
TEST_F(MempoolTest, KeptUpdatesWriteWhatTheWholeWriterWrites) {
  const UtxoSet coins = alice_coins(60);
  const auto path = dir_ / "mempool.json";
  const auto whole = dir_ / "whole.json";
  int loads = 0;
  // Counts each read of the file, so the steps can tell a pool kept in memory from one loaded
  // again.
  const MempoolFile::Load load = [&loads](const std::filesystem::path& p) {
    ++loads;
    return load_mempool_or_new(p);
  };
  std::uint64_t clock = 0;
  MempoolFile file(path, load, [&clock] { return clock; });
  std::size_t next_coin = 0;
  // `count` is captured by value because it is a parameter of the outer lambda and is gone once
  // that returns. next_coin is shared and runs on through the steps: 40 + 1 + 1 admissions use
  // coins 0 to 41, which leaves coin 59 free for the other writer at the end.
  const auto admit = [&](std::size_t count) {
    return [&, count](Mempool& pool) {
      for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(add_to_mempool(pool, pay(coins, next_coin++), coins, kHeight, 1000));
      return true;
    };
  };
  constexpr std::uint64_t kNow = 1000;
  // Late enough under the default policy that the entries, all first seen at 1000, have expired,
  // so this save writes no transaction and has nothing to copy.
  constexpr std::uint64_t kAllExpired = kNow + 1209600;
  // `all` means that the whole text was built afresh, `little` that less than a tenth was and the
  // rest was copied.
  enum class Built { all, little };
  struct Step {
    const char* what;
    std::function<bool(Mempool&)> change;
    std::uint64_t now;
    int loads;  // in all, by the end of the step
    Built built;
  };
  const std::vector<Step> steps = {
      {"forty into a missing file", admit(40), kNow, 1, Built::all},
      {"one more", admit(1), kNow, 1, Built::little},
      {"two removed",
       [](Mempool& pool) {
         // The keys are collected before anything is removed, since erasing an entry inside the
         // loop would invalidate the iterator it runs on.
         std::vector<std::string> keys;
         for (const auto& [key, tx] : pool.transactions) keys.push_back(key);
         remove_mempool_tx(pool, keys[3]);
         remove_mempool_tx(pool, keys[17]);
         return true;
       },
       kNow, 1, Built::little},
      {"a refused admission, not saved",
       [&](Mempool& pool) {
         // Returning false makes the loop skip the save, so this update ends unsaved. The steps
         // after it still expect one load in all.
         EXPECT_FALSE(add_to_mempool(pool, pay(coins, 0), coins, kHeight, kNow));
         return false;
       },
       kNow, 1, Built::little},
      {"one more after it", admit(1), kNow, 1, Built::little},
      {"the same again", [](Mempool&) { return true; }, kNow, 1, Built::little},
      {"every entry expired at the save", [](Mempool&) { return true; }, kAllExpired, 1, Built::all},
  };
  for (const Step& step : steps) {
    clock = step.now;
    auto update = file.begin();
    ASSERT_TRUE(update) << step.what;
    if (step.change(update->pool())) {
      // Copied before the save, so that the whole writer starts from the same pool and the two
      // files can be compared byte for byte.
      const Mempool same = update->pool();
      ASSERT_TRUE(update->save(step.now)) << step.what;
      ASSERT_TRUE(save_mempool(same, whole, step.now));
      const std::string text = file_bytes(path);
      EXPECT_EQ(text, file_bytes(whole)) << step.what;
      const MempoolFile::Counts counts = file.counts();
      // Each byte of the file is counted once, as built or as copied. With about forty entries a
      // single new one is near a fortieth of the text, well under the tenth allowed below.
      EXPECT_EQ(counts.built + counts.copied, text.size()) << step.what;
      if (step.built == Built::all) {
        EXPECT_EQ(counts.built, text.size()) << step.what;
      } else {
        EXPECT_LT(counts.built, text.size() / 10) << step.what;
      }
    }
    EXPECT_EQ(loads, step.loads) << step.what;
  }
  // Another writer's file is read.
  Mempool other = new_mempool();
  ASSERT_TRUE(add_to_mempool(other, pay(coins, 59), coins, kHeight));
  // Writes past `file`, so its kept pool no longer matches the disk and the next begin() has to
  // load.
  ASSERT_TRUE(save_mempool(other, path));
  auto update = file.begin();
  ASSERT_TRUE(update);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(update->pool(), other);
}

TEST_F(MempoolTest, FileRoundTripAndForm) {
  const auto path = dir_ / "mempool.json";
  ASSERT_TRUE(save_mempool(new_mempool(), path, 1));
  EXPECT_EQ(file_bytes(path), "{\n  \"transactions\": {},\n  \"first_seen_unix\": {}\n}");

  Mempool pool = new_mempool();
  ASSERT_TRUE(add_to_mempool(pool, pay(coins_, 0), coins_, kHeight, 1000));
  const std::string id = compute_txid_hex(pay(coins_, 0));
  ASSERT_TRUE(save_mempool(pool, path, 1000));
  // The expected text goes through the same JSON writer, which pins the order of the two maps and
  // the place of each key without spelling out a signed transaction.
  std::string tx_text;
  {
    json::Writer w(tx_text, json::Style::pretty);
    w.begin_object();
    w.key("transactions");
    w.begin_object();
    w.key(id);
    serialize_transaction_pretty(pay(coins_, 0), w);
    w.end_object();
    w.key("first_seen_unix");
    w.begin_object();
    w.key(id);
    w.unsigned_integer(1000);
    w.end_object();
    w.end_object();
  }
  EXPECT_EQ(file_bytes(path), tx_text);
  auto loaded = load_mempool(path, 1000);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, pool);
  expect_index_exact(*loaded);

  // A missing first-seen time is written as the save time.
  Mempool partial = pool;
  // Without its time the entry must still be saved: it gets 1234 from the save, and loading at
  // 1234 finds it 0 s old.
  partial.first_seen_unix.clear();
  ASSERT_TRUE(save_mempool(partial, path, 1234));
  EXPECT_EQ(load_mempool(path, 1234)->first_seen_unix.at(id), 1234u);
}

TEST_F(MempoolTest, FileReader) {
  const auto path = dir_ / "mempool.json";
  const std::string deser = "Failed to deserialize mempool: ";
  std::string one_tx;
  serialize_transaction_compact(pay(coins_, 0), one_tx);
  struct Case {
    const char* name;
    std::string text;
    // Only the start is compared, so a case can leave out the position or other detail at the end
    // of the message.
    std::string message_start;  // empty: loads
    std::size_t transactions = 0;
    std::size_t first_seen = 0;
  };
  // Missing fields load as empty maps, and the array form gives the fields by position. A
  // transaction's key is not checked against its computed id, and one without a time receives one,
  // hence 1 and 1 for "not-an-id". The value 18446744073709551616 is 2^64, one more than 64 bits
  // hold, and is therefore reported as floating point.
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"unknown keys", "{\"memo\": [1, {\"x\": null}], \"transactions\": {}}", ""},
      {"array form", "[{}, {}]", ""},
      {"key kept as written", "{\"transactions\": {\"not-an-id\": " + one_tx + "}}", "", 1, 1},
      {"first-seen without transaction dropped", "{\"first_seen_unix\": {\"a\": 5}}", ""},
      {"transactions twice", "{\"transactions\": {}, \"transactions\": {}}",
       deser + "duplicate field `transactions` at line 1 column"},
      {"null", "null", deser + "invalid type: null, expected struct Mempool at line 1 column 4"},
      {"a string", "\"pool\"", deser + "invalid type: string \"pool\", expected struct Mempool"},
      {"empty file", "", deser + "EOF while parsing a value"},
      {"truncated", "{\"transactions\": {\"a\": " + one_tx.substr(0, 40), deser + "EOF while parsing"},
      {"first seen beyond 64 bits", "{\"first_seen_unix\": {\"a\": 18446744073709551616}}",
       deser + "invalid type: floating point"},
      {"first seen negative", "{\"first_seen_unix\": {\"a\": -1}}", deser + "invalid value: integer `-1`, expected u64"},
      {"not UTF-8", "{\"transactions\": {\"\xFF\": {}}}", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    put_file_bytes(path, c.text);
    auto loaded = load_mempool(path, 1000);
    EXPECT_EQ(file_bytes(path), c.text) << c.name;  // the reader never writes
    if (c.message_start.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded->transactions.size(), c.transactions) << c.name;
      EXPECT_EQ(loaded->first_seen_unix.size(), c.first_seen) << c.name;
      expect_index_exact(*loaded);
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data) << c.name;
    EXPECT_TRUE(loaded.error().message.starts_with(c.message_start)) << c.name << ": " << loaded.error().message;
    // Only a missing file may turn into a new pool. Content that cannot be read stays an error
    // here too, or a damaged file would pass for an empty pool.
    auto or_new = load_mempool_or_new(path);
    ASSERT_FALSE(or_new) << c.name;
    EXPECT_EQ(or_new.error().kind, IoErrorKind::invalid_data);
  }

  std::filesystem::remove(path);
  auto missing = load_mempool(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  // The new pool exists in memory only; asking for it does not create the file.
  auto fresh = load_mempool_or_new(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, new_mempool());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qeln
