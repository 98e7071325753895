// The mempool file's owner: after every step of a node's life (admissions,
// expiry, refused and duplicate offers, another process's write, a change
// that ends as it began, a reorganisation's rebuild) what it hands out is
// what a fresh load of the file gives at that moment, and a step that
// changes nothing reads no file.

#include "ledger/mempool_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain_fixture.h"
#include "ledger/block.h"
#include "ledger/chain.h"
#include "ledger/clock.h"
#include "ledger/fork_choice.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

using testing::make_block;
using testing::make_spend;
using testing::mine_onto;
using testing::ScratchDir;
using testing::TestWallet;

constexpr std::uint64_t kExpiry = 1000;

const TestWallet& funds() {
  static const TestWallet w = testing::test_wallet("mempool file funds");
  return w;
}
const TestWallet& payee() {
  static const TestWallet w = testing::test_wallet("mempool file payee");
  return w;
}

// Sets a file's modification time well back, as a file another process
// wrote a while ago: its stamp has settled.
void age_file(const std::filesystem::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 10, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The index as handed out must be the one the maps give.
void expect_index_exact(const Mempool& pool, const std::string& step) {
  Mempool rebuilt = pool;
  rebuild_mempool_index(rebuilt);
  EXPECT_EQ(pool.index.sizes, rebuilt.index.sizes) << step;
  EXPECT_EQ(pool.index.spent, rebuilt.index.spent) << step;
  EXPECT_EQ(pool.index.by_first_seen, rebuilt.index.by_first_seen) << step;
  EXPECT_EQ(pool.index.total_bytes, rebuilt.index.total_bytes) << step;
}

class MempoolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MempoolPolicy policy;
    policy.tx_expiry_seconds = kExpiry;
    set_mempool_policy(policy);
    base_ = testing::make_chain(8, funds(), {.exact_work = true});
    coins_ = testing::spendable_utxos(base_.utxos, funds().address, height());
    ASSERT_GE(coins_.size(), 6u);
  }
  void TearDown() override { set_mempool_policy(MempoolPolicy{}); }

  // Pays coin i to the payee (a different fee, a different transaction).
  Transaction spend(std::size_t i, std::uint64_t fee = 10'000) const {
    return make_spend({coins_[i]}, {TxOutput{coins_[i].output.value - fee, payee().address}}, funds());
  }

  static std::uint64_t now() { return unix_now(); }
  // The spend height of every admission here.
  std::uint64_t height() const { return base_.blocks.size(); }
  // Time passing for every pooled entry at once: the entries at least
  // `seconds` old are now expired.
  static void set_expiry(std::uint64_t seconds) {
    MempoolPolicy policy = mempool_policy();
    policy.tx_expiry_seconds = seconds;
    set_mempool_policy(policy);
  }

  // What the owner hands out, to a reader and to a change, is a fresh load.
  void expect_fresh(MempoolFile& file, const std::string& step) {
    const std::uint64_t at = now();
    const auto fresh = load_mempool(path_, at);
    const auto read = file.read();
    ASSERT_EQ(read.has_value(), fresh.has_value()) << step;
    if (!fresh) {
      EXPECT_EQ(read.error().kind, fresh.error().kind) << step;
      EXPECT_EQ(read.error().message, fresh.error().message) << step;
      return;
    }
    EXPECT_EQ(**read, *fresh) << step;
    expect_index_exact(**read, step);
    auto change = file.begin();
    ASSERT_TRUE(change) << step;
    EXPECT_EQ(change->pool(), *fresh) << step;
    expect_index_exact(change->pool(), step);
  }

  ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "mempool.json";
  Chain base_;
  std::vector<Utxo> coins_;
};

TEST_F(MempoolFileTest, HandsOutWhatAFreshLoadGivesAfterEveryStep) {
  MempoolFile file(path_);
  const UtxoSet& utxos = base_.utxos;
  std::uint64_t loads = 0;
  const auto expect_loads = [&](std::uint64_t more, const std::string& step) {
    loads += more;
    EXPECT_EQ(file.counts().loads, loads) << step;
  };
  // Admitted as first seen `age` seconds ago.
  const auto admit = [&](const Transaction& tx, std::uint64_t age) {
    auto change = file.begin();
    ASSERT_TRUE(change);
    ASSERT_TRUE(add_to_mempool(change->pool(), tx, utxos, height(), now() - age));
    ASSERT_TRUE(change->save());
  };

  expect_fresh(file, "no file yet");
  expect_loads(1, "no file yet");

  const Transaction a = spend(0);
  admit(a, 900);
  expect_fresh(file, "one admitted");
  const Transaction b = spend(1);
  admit(b, 300);
  expect_fresh(file, "two admitted");
  expect_loads(1, "the first change finds no file either; the file written here is never read");

  for (const auto& [what, offer] : std::vector<std::pair<std::string, Transaction>>{
           {"a conflicting offer refused", spend(0, 20'000)}, {"a duplicate offer", a}}) {
    auto change = file.begin();
    ASSERT_TRUE(change);
    EXPECT_FALSE(add_to_mempool(change->pool(), offer, utxos, height(), now())) << what;
    change->end();
    expect_fresh(file, what);
  }
  expect_loads(0, "offers that change nothing");

  // The first entry expires: gone from what is handed out, as from a load,
  // though the file still holds it; its coin may be spent again.
  set_expiry(600);
  expect_fresh(file, "the first expired");
  {
    auto change = file.begin();
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->pool().transactions.contains(compute_txid_hex(a)));
    EXPECT_TRUE(add_to_mempool(change->pool(), spend(0, 20'000), utxos, height(), now()));
    ASSERT_TRUE(change->save());
  }
  expect_fresh(file, "its coin spent again");
  {
    auto change = file.begin();
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->save());
  }
  expect_fresh(file, "a save that changes nothing");
  expect_loads(0, "expiry and saves read nothing");

  // Expired at the save itself: the file and the pool lose it together.
  {
    auto change = file.begin();
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->save(now() + 1000));
    EXPECT_TRUE(change->pool().transactions.empty()) << "the pool as the file was written";
  }
  expect_fresh(file, "all expired at a save");

  // Another process's write (a while ago: its stamp has settled), then one
  // in place that keeps the size and the modification time: both are seen.
  set_expiry(1000);
  admit(b, 500);
  Mempool other = *load_mempool(path_, now());
  ASSERT_TRUE(add_to_mempool(other, spend(2), utxos, height(), now() - 500));
  ASSERT_TRUE(save_mempool(other, path_, now()));
  age_file(path_);
  expect_fresh(file, "another process's write");
  expect_loads(1, "another process's write is read once");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  std::string same_size = testing::file_bytes(path_);
  const std::string b_id = compute_txid_hex(b);
  const std::string c_id = compute_txid_hex(spend(3));
  for (std::size_t at = same_size.find(b_id); at != std::string::npos; at = same_size.find(b_id, at)) {
    same_size.replace(at, b_id.size(), c_id);
  }
  // Past the change time's tick: only that time tells this write apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, same_size.data(), same_size.size(), 0), static_cast<ssize_t>(same_size.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  expect_fresh(file, "a write in place that keeps size and time");
  EXPECT_TRUE(file.read().value()->transactions.contains(c_id));
  expect_loads(1, "the write in place is read once");
  ASSERT_TRUE(save_mempool(other, path_, now()));

  // A reorganisation: the tip's block goes, its transaction comes back with
  // the pool's; the entries that expired before the rebuild do not.
  Chain chain = base_;
  const Transaction d = spend(4);
  mine_onto(chain, {d}, funds(), {.exact_work = true});
  Block heavier = make_block(base_, {}, payee().address);
  while (leading_zero_bits(header_hash(heavier.header)) <= heavier.header.difficulty) {
    ++heavier.header.nonce;
    mine_nonce(heavier.header);
  }
  admit(spend(5), 0);
  expect_fresh(file, "the pool before the reorganisation");
  set_expiry(400);  // the two entries first seen 500 s ago expire
  {
    auto change = file.begin();
    ASSERT_TRUE(change);
    std::vector<Block> branch{heavier};
    ASSERT_TRUE(resolve_fork(chain, std::move(branch), &change->pool()).adopted());
    std::vector<std::string> ids;
    for (const auto& [id, tx] : change->pool().transactions) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = {compute_txid_hex(d), compute_txid_hex(spend(5))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << "the expired entries stay out of the rebuilt pool";
    ASSERT_TRUE(change->save());
  }
  expect_fresh(file, "a reorganisation's rebuild");

  // A reader's pool stays as it was handed out while a change goes on.
  const auto held = file.read();
  ASSERT_TRUE(held);
  const Mempool before = **held;
  admit(spend(3), 0);
  EXPECT_EQ(**held, before);
  expect_fresh(file, "a change while a reader held the pool");
}

// The keys of the mempool file's two maps, in the order the file lists them.
std::pair<std::vector<std::string>, std::vector<std::string>> listed_keys(const std::string& text) {
  std::pair<std::vector<std::string>, std::vector<std::string>> keys;
  const std::size_t second = text.find("\n  \"first_seen_unix\": ");
  for (std::size_t at = text.find("\n    \""); at != std::string::npos; at = text.find("\n    \"", at + 1)) {
    const std::size_t begin = at + 6;
    (at < second ? keys.first : keys.second).push_back(text.substr(begin, text.find('"', begin) - begin));
  }
  return keys;
}

// The order kept with the pool from save to save (and the file text copied
// from one save to the next along it) is a fresh load's: after admissions
// with tied and earlier times, a removal, expiry and an admission after it,
// the kept order, a fresh load's, the file's and a whole new write's agree.
TEST_F(MempoolFileTest, TheKeptOrderIsAFreshLoadsAfterAdmissionsRemovalsAndExpiry) {
  MempoolFile file(path_);
  const std::uint64_t at = now();
  const auto order_of = [](const Mempool& pool) {
    return std::vector<MempoolOrderEntry>(pool.index.by_first_seen.begin(), pool.index.by_first_seen.end());
  };
  // `saved`: the file was written at this step (else it still holds what
  // expired since).
  const auto expect_same_order = [&](const std::string& step, bool saved = true) {
    const auto kept = file.read();
    ASSERT_TRUE(kept) << step;
    const auto fresh = load_mempool(path_, at);
    ASSERT_TRUE(fresh) << step;
    const std::vector<MempoolOrderEntry> order = order_of(**kept);
    EXPECT_EQ(order, order_of(*fresh)) << step;
    std::vector<std::string> keys;
    for (const MempoolOrderEntry& e : order) keys.push_back(e.key);
    if (!saved) return;
    const std::string text = testing::file_bytes(path_);
    EXPECT_EQ(listed_keys(text), std::make_pair(keys, keys)) << step;
    const std::filesystem::path whole = dir_ / "whole.json";
    ASSERT_TRUE(save_mempool(*fresh, whole, at)) << step;
    EXPECT_EQ(text, testing::file_bytes(whole)) << step << ": the text copied along the kept order";
  };
  const auto change = [&](const std::function<void(Mempool&)>& step) {
    auto c = file.begin();
    ASSERT_TRUE(c);
    step(c->pool());
    ASSERT_TRUE(c->save(at));
  };
  const auto admit = [&](std::size_t coin, std::uint64_t age) {
    change([&](Mempool& pool) { ASSERT_TRUE(add_to_mempool(pool, spend(coin), base_.utxos, height(), at - age)); });
  };

  // Times out of order, and ties that the key text orders.
  for (const auto& [coin, age] : std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 100}, {1, 300}, {2, 100}, {3, 700}, {4, 100}}) {
    admit(coin, age);
    expect_same_order("admitted coin " + std::to_string(coin));
  }
  change([&](Mempool& pool) { ASSERT_TRUE(remove_mempool_tx(pool, compute_txid_hex(spend(2)))); });
  expect_same_order("a tied entry removed");
  set_expiry(500);  // coin 3's entry, the oldest
  expect_same_order("the oldest expired", false);
  change([](Mempool&) {});
  expect_same_order("a save after the expiry");
  admit(5, 300);
  expect_same_order("admitted between the others");
  EXPECT_EQ(file.counts().loads, 1u) << "every step above served from the kept pool";
}

// A pool kept from a file another process wrote (and that has settled)
// serves the offers that change nothing: a full pool's refusals, a
// duplicate, the readers. A change left unsaved is forgotten.
TEST_F(MempoolFileTest, OffersThatChangeNothingReadNoFile) {
  MempoolPolicy policy = mempool_policy();
  policy.max_transactions = 3;
  set_mempool_policy(policy);
  Mempool foreign = new_mempool();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(add_to_mempool(foreign, spend(i), base_.utxos, height(), now()));
  ASSERT_TRUE(save_mempool(foreign, path_, now()));
  age_file(path_);

  MempoolFile file(path_);
  for (int i = 0; i < 3; ++i) {
    auto change = file.begin();
    ASSERT_TRUE(change);
    EXPECT_EQ(add_to_mempool(change->pool(), spend(3), base_.utxos, height(), now()).error(),
              "Mempool kapasitesi dolu (max_tx=3)");
    EXPECT_EQ(add_to_mempool(change->pool(), spend(0), base_.utxos, height(), now()).error(), "Islem zaten mempool'da var");
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file.read().value()->transactions.size(), 3u);
  EXPECT_EQ(file.counts().loads, 1u);

  {
    auto change = file.begin();
    ASSERT_TRUE(change);
    remove_mempool_tx(change->pool(), compute_txid_hex(spend(0)));
  }
  EXPECT_EQ(file.read().value()->transactions.size(), 3u) << "the change was not saved";
  EXPECT_EQ(file.counts().loads, 2u);

  // A file whose time is not past its tick yet cannot be told apart from a
  // later write by its stamp: read again each time.
  ASSERT_TRUE(save_mempool(foreign, path_, now()));
  const timespec later[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now() + 30), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), later, 0), 0);
  EXPECT_TRUE(file.read());
  EXPECT_TRUE(file.read());
  EXPECT_EQ(file.counts().loads, 4u);
}

TEST_F(MempoolFileTest, AChangeThatCannotLoadRunsOnTheLastPoolAndKeepsIt) {
  MempoolFile file(path_);
  {
    auto change = file.begin();
    ASSERT_TRUE(change);
    ASSERT_TRUE(add_to_mempool(change->pool(), spend(0), base_.utxos, height(), now()));
    ASSERT_TRUE(change->save());
  }
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(file.begin());
  EXPECT_EQ(file.last_kept().transactions.size(), 1u);
  EXPECT_FALSE(file.read());
}

// Readers on several threads while one thread admits and expires: each
// pool handed out is whole (its index exact), and nothing handed out
// changes afterwards.
TEST_F(MempoolFileTest, ReadersOnOtherThreadsSeeWholePools) {
  MempoolFile file(path_);
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto pool = file.read();
        if (!pool) continue;
        const std::size_t count = (*pool)->transactions.size();
        if ((*pool)->first_seen_unix.size() != count || (*pool)->index.sizes.size() != count) ++faults;
        std::this_thread::yield();
        if ((*pool)->transactions.size() != count) ++faults;
      }
    });
  }
  // Each entry older than the last; halfway, the oldest expire under the
  // readers, whose pools are then copied rather than changed.
  for (std::size_t i = 0; i < coins_.size(); ++i) {
    auto change = file.begin();
    ASSERT_TRUE(change);
    ASSERT_TRUE(add_to_mempool(change->pool(), spend(i), base_.utxos, height(), now() - 900 + 100 * i));
    ASSERT_TRUE(change->save());
    if (i == coins_.size() / 2) set_expiry(600);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  expect_fresh(file, "after the threads");
}

// A file the pool's limits can fill stays under the load's cap, for the
// transaction form with the most text around its values (many small
// outputs); one past the cap is damaged.
TEST_F(MempoolFileTest, AFullPoolsFileIsUnderTheLoadsCap) {
  std::vector<TxOutput> dust(400, TxOutput{1, ""});
  Mempool pool = new_mempool();
  for (std::size_t i = 0; i < coins_.size(); ++i) {
    ASSERT_TRUE(add_to_mempool(pool, make_spend({coins_[i]}, dust, funds()), base_.utxos, height(), now()));
  }
  MempoolPolicy policy = mempool_policy();
  policy.max_transactions = pool.transactions.size();
  policy.max_size_bytes = pool.index.total_bytes;
  set_mempool_policy(policy);
  ASSERT_TRUE(save_mempool(pool, path_, now()));
  const std::uint64_t size = std::filesystem::file_size(path_);
  // Without the cap's fixed room: what the limits alone allow.
  EXPECT_LE(size, 4 * policy.max_size_bytes + 1024 * policy.max_transactions);
  EXPECT_LE(size, mempool_file_cap());
  ASSERT_TRUE(load_mempool(path_, now()));

  std::filesystem::resize_file(path_, mempool_file_cap() + 1);
  const auto refused = load_mempool(path_, now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(refused.error().message, "file too large (more than " + std::to_string(mempool_file_cap()) + " bytes)");
  set_mempool_policy(MempoolPolicy{});
  EXPECT_EQ(mempool_file_cap(), 155'746'304u) << "149 MiB with the defaults";
}

}  // namespace
}  // namespace qeln
