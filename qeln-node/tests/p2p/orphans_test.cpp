#include "p2p/orphans.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "../ledger/chain_fixture.h"
#include "fake_peer.h"
#include "ledger/block.h"
#include "ledger/files.h"
#include "ledger/ledger_json.h"
#include "runtime/async.h"
#include "runtime/exit.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::put_file_bytes;
using qeln::testing::ScratchDir;

// A block for store tests only (not valid): its own height, parent and nonce.
Block synthetic(std::uint64_t height, std::string prev = "p", std::uint64_t nonce = 0) {
  Block b;
  b.header.version = 1;
  b.header.height = height;
  b.header.prev_hash = std::move(prev);
  b.header.nonce = nonce;
  b.header.difficulty = 1;
  return b;
}

std::string hash_of(const Block& b) { return block_hash_hex(b.header); }

std::string compact(const Block& b) {
  std::string out;
  serialize_block_compact(b, out);
  return out;
}

TEST(OrphanStoreTest, InsertIndexesAndRefusesDuplicates) {
  OrphanBlockStore store;
  const Block a = synthetic(5, "parent");
  const Block b = synthetic(5, "parent", 1);
  EXPECT_EQ(insert_orphan_block(store, a, 100), true);
  EXPECT_EQ(insert_orphan_block(store, b, 101), true);
  EXPECT_EQ(insert_orphan_block(store, a, 999), false);
  EXPECT_EQ(store.by_hash.at(hash_of(a)), (OrphanRecord{compact(a), 5, "parent", 100}));  // first stamp kept
  EXPECT_EQ(store.by_prev_hash.at("parent"), (HashSet{hash_of(a), hash_of(b)}));
  EXPECT_EQ(store.by_height.at(5), (HashSet{hash_of(a), hash_of(b)}));

  EXPECT_TRUE(remove_orphan(store, hash_of(a)));
  EXPECT_FALSE(remove_orphan(store, hash_of(a)));
  EXPECT_TRUE(remove_orphan(store, hash_of(b)));
  EXPECT_TRUE(store.by_prev_hash.empty());  // emptied entries go
  EXPECT_TRUE(store.by_height.empty());
}

TEST(OrphanStoreTest, CapEvictsLowestThenOldestThenHash) {
  OrphanBlockStore store;
  for (std::uint64_t i = 0; i < kMaxOrphans; ++i) ASSERT_TRUE(insert_orphan_block(store, synthetic(10 + i % 7, "p", i), 50));
  const Block old_low = synthetic(3, "p", 1'000'001);
  const Block new_low = synthetic(3, "p", 1'000'002);
  // Both at height 3: the one stored longer goes first, then the other.
  remove_orphan(store, store.by_hash.begin()->first);
  ASSERT_TRUE(insert_orphan_block(store, old_low, 40));
  ASSERT_EQ(insert_orphan_block(store, new_low, 60), true);
  EXPECT_EQ(store.by_hash.size(), kMaxOrphans);
  EXPECT_FALSE(store.by_hash.contains(hash_of(old_low)));
  EXPECT_TRUE(store.by_hash.contains(hash_of(new_low)));

  // A newcomer lower than everything evicts itself and still reports true.
  const Block lowest = synthetic(1, "p", 2'000'000);
  EXPECT_EQ(insert_orphan_block(store, lowest, 70), true);
  EXPECT_FALSE(store.by_hash.contains(hash_of(lowest)));
  EXPECT_EQ(store.by_hash.size(), kMaxOrphans);

  // Same height and time: the smaller hash text goes.
  OrphanBlockStore tie;
  std::vector<std::string> hashes;
  for (std::uint64_t i = 0; i < kMaxOrphans + 1; ++i) {
    const Block b = synthetic(9, "p", i);
    hashes.push_back(hash_of(b));
    tie.by_hash.emplace(hash_of(b), OrphanRecord{compact(b), 9, "p", 1});
  }
  rebuild_orphan_indexes(tie);
  EXPECT_EQ(tie.by_hash.size(), kMaxOrphans);
  EXPECT_FALSE(tie.by_hash.contains(*std::min_element(hashes.begin(), hashes.end())));
}

TEST(OrphanStoreTest, AtTheCapTheFarthestFromTheTipGoFirst) {
  // A real orphan just above the tip, then the store filled with cheap ones
  // far above it: the far ones go first, the near one stays.
  constexpr std::uint64_t kTip = 1000;
  OrphanBlockStore store;
  const Block near = synthetic(kTip + 2, "p", 1);
  ASSERT_TRUE(insert_orphan_block(store, near, 10, kTip));
  for (std::uint64_t i = 0; i < kMaxOrphans + 50; ++i) {
    ASSERT_TRUE(insert_orphan_block(store, synthetic(kTip + 500 + i, "p", 100 + i), 20, kTip));
  }
  EXPECT_EQ(store.by_hash.size(), kMaxOrphans);
  EXPECT_TRUE(store.by_hash.contains(hash_of(near)));
  std::uint64_t highest = 0;
  for (const auto& [hash, r] : store.by_hash) highest = std::max(highest, r.height);
  EXPECT_EQ(highest, kTip + 500 + kMaxOrphans - 2);  // the 51 highest went

  // Below the tip counts as far too; equal distances go oldest first.
  OrphanBlockStore both;
  for (std::uint64_t i = 0; i < kMaxOrphans - 1; ++i) insert_orphan_block(both, synthetic(kTip, "p", i), 5, kTip);
  const Block below = synthetic(kTip - 7, "p", 900'001);
  const Block above_old = synthetic(kTip + 7, "p", 900'002);
  const Block above_new = synthetic(kTip + 7, "p", 900'003);
  insert_orphan_block(both, below, 3, kTip);
  insert_orphan_block(both, above_old, 1, kTip);  // over the cap: one of the three at distance 7 goes
  EXPECT_FALSE(both.by_hash.contains(hash_of(above_old)));
  EXPECT_TRUE(both.by_hash.contains(hash_of(below)));
  insert_orphan_block(both, above_new, 4, kTip);
  EXPECT_FALSE(both.by_hash.contains(hash_of(below)));  // stored at 3, before the newcomer's 4
  EXPECT_TRUE(both.by_hash.contains(hash_of(above_new)));
}

TEST(OrphanStoreTest, ByteCapEvictsTooWhenRecordsAreLarge) {
  OrphanBlockStore store;
  const std::string big(3 * 1024 * 1024, 'x');
  for (std::uint64_t i = 0; i < 22; ++i) {
    store.by_hash.emplace("h" + std::to_string(i), OrphanRecord{big, 100 + i, "p", 1});
  }
  rebuild_orphan_indexes(store);
  EXPECT_EQ(store.by_hash.size(), 21u);  // 22 * 3 MiB is past 64 MiB
  EXPECT_FALSE(store.by_hash.contains("h0"));
}

TEST(OrphanStoreTest, PruningByHeightChainAndParents) {
  struct Case {
    std::uint64_t tip;
    std::uint64_t lowest_kept;
  };
  for (const Case c : {Case{1023, 0}, Case{1024, 0}, Case{1500, 476}}) {
    OrphanBlockStore store;
    for (std::uint64_t h : {0u, 475u, 476u, 477u}) insert_orphan_block(store, synthetic(h, "p", h), 1);
    prune_orphans_below(store, c.tip);
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& [hash, r] : store.by_hash) lowest = std::min(lowest, r.height);
    EXPECT_EQ(lowest, c.lowest_kept) << c.tip;
  }

  // Two at or below the tip, the second a child of the first whose parent is
  // unknown: two rounds, both go. One above the tip stays whatever its parent.
  OrphanBlockStore store;
  const Block first = synthetic(4, "unknown");
  const Block second = synthetic(5, hash_of(first));
  const Block above = synthetic(9, "unknown");
  const Block child_of_chain = synthetic(3, "in-chain");
  for (const Block* b : {&first, &second, &above, &child_of_chain}) insert_orphan_block(store, *b, 1);
  const HashSet chain{"in-chain", hash_of(child_of_chain)};
  EXPECT_TRUE(is_unconnectable_orphan(6, chain, store, store.by_hash.at(hash_of(first))));
  EXPECT_FALSE(is_unconnectable_orphan(6, chain, store, store.by_hash.at(hash_of(second))));
  EXPECT_EQ(prune_unconnectable_orphans(store, chain, 6), 2u);
  EXPECT_TRUE(store.by_hash.contains(hash_of(above)));
  remove_orphans_in_chain(store, chain);
  EXPECT_EQ(store.by_hash.size(), 1u);
}

TEST(OrphanStoreTest, ChildrenOfTheChainInHeightThenHashOrder) {
  OrphanBlockStore store;
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  for (std::uint64_t i = 0; i < 6; ++i) {
    const Block b = synthetic(7 - i % 3, i % 2 ? "a" : "b", i);
    insert_orphan_block(store, b, 1);
    expected.emplace_back(b.header.height, hash_of(b));
  }
  insert_orphan_block(store, synthetic(1, "elsewhere"), 1);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> hashes;
  for (auto& [h, hash] : expected) hashes.push_back(hash);
  EXPECT_EQ(orphans_with_parent(store, HashSet{"a", "b"}), hashes);
}

class OrphanFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "orphans.json";
  testing::ScopedEnv log_dir_{"QELN_LOG_DIR", dir_.path().c_str()};
};

TEST_F(OrphanFileTest, WrittenFormAndRoundTrip) {
  ASSERT_TRUE(save_orphan_store(new_orphan_store(), path_));
  EXPECT_EQ(file_bytes(path_), "{\n  \"by_hash\": {},\n  \"by_prev_hash\": {},\n  \"by_height\": {}\n}");

  OrphanBlockStore one;
  const Block b = synthetic(12, "ab");
  insert_orphan_block(one, b, 77);
  ASSERT_TRUE(save_orphan_store(one, path_));
  const std::string h = hash_of(b);
  std::string escaped;
  json::append_string(escaped, compact(b));
  EXPECT_EQ(file_bytes(path_), "{\n  \"by_hash\": {\n    \"" + h + "\": {\n      \"block_json\": " + escaped +
                                   ",\n      \"height\": 12,\n      \"prev_hash\": \"ab\",\n      \"inserted_at\": 77\n"
                                   "    }\n  },\n  \"by_prev_hash\": {\n    \"ab\": [\n      \"" + h + "\"\n    ]\n  },\n"
                                   "  \"by_height\": {\n    \"12\": [\n      \"" + h + "\"\n    ]\n  }\n}");
  EXPECT_EQ(load_orphan_store(path_), one);

  put_file_bytes(path_, "{}");
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());
  // The stored indexes are never trusted.
  put_file_bytes(path_, R"({"by_height":{"1":["nope"]},"x":1,"by_hash":{")" + h + R"(":{"inserted_at":5,"block_json":)" +
                            escaped + R"(,"height":12,"prev_hash":"ab","extra":[]}},"by_prev_hash":{}})");
  auto loaded = load_orphan_store(path_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->by_height, (std::unordered_map<std::uint64_t, HashSet>{{12, HashSet{h}}}));
}

TEST_F(OrphanFileTest, LegacyFormAndFailures) {
  const Block a = synthetic(3, "x");
  const Block b = synthetic(4, hash_of(a));
  std::string legacy = R"({"blocks":{"whatever":)";
  json::append_string(legacy, compact(a));
  legacy += R"(,"name2":)";
  json::append_string(legacy, compact(b));
  legacy += R"(},"by_hash":{}})";  // both members: legacy wins
  put_file_bytes(path_, legacy);
  const std::uint64_t before = unix_now();
  auto converted = load_orphan_store(path_);
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->by_hash.size(), 2u);
  EXPECT_GE(converted->by_hash.at(hash_of(b)).inserted_at, before);
  EXPECT_EQ(converted->by_prev_hash.at(hash_of(a)), HashSet{hash_of(b)});

  struct Case {
    std::string text;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {R"({"blocks":{"a":"{\"header\":1}"}})", "legacy orphan block parse failed: invalid type: integer `1`"},
      {R"({"by_hash":{"h":{"block_json":"","height":1,"prev_hash":"p"}}})",
       "orphan block store parse failed: missing field `blocks`"},
      {R"({"by_hash":{},"by_hash":{}})", "orphan block store parse failed: missing field `blocks`"},
      {"not json", "orphan block store parse failed: expected ident"},
  };
  for (const auto& c : cases) {
    put_file_bytes(path_, c.text);
    auto loaded = load_orphan_store(path_);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(loaded.error().message.rfind(c.error, 0), 0u) << loaded.error().message;
  }
}

TEST_F(OrphanFileTest, ParkingChecksWorkAndKeepsUnreadableFiles) {
  const auto chain = qeln::testing::make_chain(2, qeln::testing::test_wallet("orphan-miner"));
  const Block& real = chain.blocks[2];
  EXPECT_EQ(park_orphan_block(path_, real, 0), true);
  EXPECT_EQ(park_orphan_block(path_, real, 0), false);
  EXPECT_EQ(load_orphan_store(path_)->by_hash.size(), 1u);

  Block forged = real;
  forged.header.difficulty = 250;  // claims far more work than its hash has
  auto refused = park_orphan_block(path_, forged, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "orphan block proof of work invalid: difficulty=250 hash=" + hash_of(forged));
  Block zero = real;
  zero.header.difficulty = 0;
  EXPECT_FALSE(park_orphan_block(path_, zero, 0));

  put_file_bytes(path_, "{\"blocks\":5}");
  EXPECT_EQ(park_orphan_block(path_, real, 0), true);
  EXPECT_EQ(load_orphan_store(path_)->by_hash.size(), 1u);
  EXPECT_EQ(testing::set_aside_contents(path_), std::vector<std::string>{"{\"blocks\":5}"});
}

TEST_F(OrphanFileTest, BlocksFarAboveTheTipAreNotParked) {
  testing::ScopedP2PPolicy policy(&P2PPolicy::max_orphan_height_above_tip, 10);
  const auto chain = qeln::testing::make_chain(2, qeln::testing::test_wallet("orphan-miner"));
  Block high = chain.blocks[2];
  high.header.height = 13;
  mine_nonce(high.header);  // a real proof of work: only the height is in question
  auto far = park_orphan_block(path_, high, 2);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "orphan block too far above the tip: height=13 tip=2 max_above=10");
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(park_orphan_block(path_, high, 3), true);  // exactly 10 above
  EXPECT_TRUE(check_orphan_height(high, UINT64_MAX));   // no overflow near the top
}

// A block of at least `bytes` of compact text (an output address that
// long), with a real proof of work at difficulty 1, so it may be parked.
Block sized_orphan(std::uint64_t height, std::size_t bytes, std::uint64_t seed) {
  Block b = synthetic(height, "unknown parent", seed);
  Transaction tx;
  tx.version = 1;
  tx.outputs.push_back(TxOutput{1, std::string(bytes, 'q')});
  b.transactions.push_back(std::move(tx));
  mine_nonce(b.header);
  return b;
}

// Keeps a runtime's only blocking thread busy while closed, so that no write
// behind runs meanwhile, however long the test takes. Open it before waiting
// for the runtime's jobs or ending the runtime.
class PoolGate {
 public:
  explicit PoolGate(AsyncRuntime& runtime) : runtime_(runtime) {}
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;
  ~PoolGate() { open(); }
  void close() {
    open();
    gate_ = std::make_shared<std::promise<void>>();
    runtime_.post_background([opened = gate_->get_future().share()] { opened.wait(); });
  }
  void open() {
    if (gate_) gate_->set_value();
    gate_.reset();
  }
  // Opens, lets every job run (delayed writes at once), and closes again.
  void run_jobs() {
    open();
    runtime_.wait_for_background_jobs();
    close();
  }

 private:
  AsyncRuntime& runtime_;
  std::shared_ptr<std::promise<void>> gate_;
};

// The insertion time of the record under `hash`, as the file's text has it.
std::uint64_t inserted_at_in(const std::string& text, const std::string& hash) {
  const std::size_t record = text.find("\"" + hash + "\": {");
  if (record == std::string::npos) return 0;
  const std::size_t stamp = text.find("\"inserted_at\": ", record);
  return stamp == std::string::npos ? 0 : std::strtoull(text.c_str() + stamp + 15, nullptr, 10);
}

// A store filled to its byte cap by a few large orphans: a small orphan
// pushed costs that orphan. The file (another writer's) is read once, at
// the first push; later pushes read nothing and build only the new entry's
// text and the small index entries, copying the rest. The file is always
// what the whole writer writes for the same store.
TEST_F(OrphanFileTest, ASmallOrphanIntoAFullStoreCostsThatOrphan) {
  constexpr std::size_t kLarge = 4u << 20;
  constexpr std::size_t kLargeCount = kMaxOrphanBlockBytes / kLarge - 1;
  OrphanBlockStore store;
  for (std::uint64_t i = 0; i < kLargeCount; ++i) {
    ASSERT_TRUE(insert_orphan_block(store, sized_orphan(1 + i, kLarge, i), 100));
  }
  ASSERT_TRUE(save_orphan_store(store, path_));
  const std::uint64_t written_by_another = std::filesystem::file_size(path_);
  // What the pushes start from, read as they read it.
  OrphanBlockStore expected = *load_orphan_store(path_);
  for (std::uint64_t push = 0; push < 2; ++push) {
    const Block small = sized_orphan(20 + push, 300, 1000 + push);
    ASSERT_EQ(park_orphan_block(path_, small, 0), true);
    const OrphanStoreCounts counts = last_orphan_store_counts(path_);
    const std::string text = file_bytes(path_);
    const std::uint64_t inserted_at = inserted_at_in(text, hash_of(small));
    ASSERT_NE(inserted_at, 0u);
    ASSERT_TRUE(insert_orphan_block(expected, small, inserted_at, 0));
    EXPECT_TRUE(text == orphan_store_json(expected)) << push;  // tens of megabytes: no diff printed
    EXPECT_TRUE(counts.written);
    EXPECT_EQ(counts.built + counts.copied, text.size()) << push;
    if (push == 0) {
      EXPECT_EQ(counts.read, written_by_another);
    } else {
      EXPECT_EQ(counts.read, 0u);
      EXPECT_LT(counts.built, 4096u);
      EXPECT_GT(counts.copied, kLargeCount * kLarge);
    }
  }
  // The import finds nothing to connect and nothing to prune: the store is
  // neither read nor written again.
  Chain chain = qeln::testing::make_chain(0, qeln::testing::test_wallet("orphan-miner"));
  const auto before = std::filesystem::last_write_time(path_);
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);
  EXPECT_EQ(last_orphan_store_counts(path_).read, 0u);
  EXPECT_FALSE(last_orphan_store_counts(path_).written);
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
}

// With a runtime (a node), a push costs the push even into a full store: it
// reads and writes nothing, and the pushes are written behind it together,
// the file then being what a whole save of the store writes.
TEST_F(OrphanFileTest, WithARuntimeAPushIntoAFullStoreWritesNothingOnItsPath) {
  constexpr std::size_t kLarge = 4u << 20;
  constexpr std::size_t kLargeCount = kMaxOrphanBlockBytes / kLarge - 1;
  OrphanBlockStore store;
  for (std::uint64_t i = 0; i < kLargeCount; ++i) {
    ASSERT_TRUE(insert_orphan_block(store, sized_orphan(1 + i, kLarge, i), 100));
  }
  ASSERT_TRUE(save_orphan_store(store, path_));
  const std::uint64_t written_by_another = std::filesystem::file_size(path_);
  OrphanBlockStore expected = *load_orphan_store(path_);
  AsyncRuntime runtime(1, 1);
  PoolGate gate(runtime);
  gate.close();

  // The first push reads another writer's file, once.
  std::vector<Block> pushed = {sized_orphan(20, 300, 1000)};
  ASSERT_EQ(park_orphan_block(path_, pushed[0], 0), true);
  EXPECT_EQ(last_orphan_store_counts(path_).read, written_by_another);
  EXPECT_FALSE(last_orphan_store_counts(path_).written);
  EXPECT_EQ(std::filesystem::file_size(path_), written_by_another);
  gate.run_jobs();

  const auto before = file_stamp(path_);
  for (std::uint64_t push = 1; push < 6; ++push) {
    pushed.push_back(sized_orphan(20 + push, 300, 1000 + push));
    ASSERT_EQ(park_orphan_block(path_, pushed.back(), 0), true);
    const OrphanStoreCounts counts = last_orphan_store_counts(path_);
    EXPECT_EQ(counts.read, 0u) << push;
    EXPECT_EQ(counts.built + counts.copied, 0u) << push;
    EXPECT_FALSE(counts.written) << push;
    EXPECT_EQ(file_stamp(path_), before) << push;
  }
  gate.run_jobs();
  const std::string text = file_bytes(path_);
  for (const Block& b : pushed) {
    const std::uint64_t inserted_at = inserted_at_in(text, hash_of(b));
    ASSERT_NE(inserted_at, 0u);
    ASSERT_TRUE(insert_orphan_block(expected, b, inserted_at, 0));
  }
  EXPECT_TRUE(text == orphan_store_json(expected));  // tens of megabytes: no diff printed
}

// What the write behind writes (one write for a run of changes), what a
// write of another process meanwhile keeps, and when the last changes go.
class OrphanWriteBehindTest : public OrphanFileTest {
 protected:
  qeln::testing::TestWallet miner_ = qeln::testing::test_wallet("behind-miner");
  Chain full_ = qeln::testing::make_chain(5, miner_);
  std::optional<AsyncRuntime> runtime_{std::in_place, 1, 1};
  std::optional<PoolGate> gate_{std::in_place, *runtime_};  // goes first
  void SetUp() override { gate_->close(); }

  std::vector<std::string> stored_hashes() {
    std::vector<std::string> hashes;
    auto store = load_orphan_store(path_);
    if (!store) return {"<" + store.error().message + ">"};
    for (const auto& [hash, record] : store->by_hash) hashes.push_back(hash);
    std::sort(hashes.begin(), hashes.end());
    return hashes;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(OrphanWriteBehindTest, ARunOfChangesIsOneWriteAndAnotherWritersFileKeepsItsRecords) {
  // Two parks, one write.
  ASSERT_EQ(park_orphan_block(path_, full_.blocks[4], 3), true);
  ASSERT_EQ(park_orphan_block(path_, full_.blocks[5], 3), true);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(orphan_store_flushes(path_).count, 0u);
  gate_->run_jobs();
  EXPECT_EQ(orphan_store_flushes(path_).count, 1u);
  EXPECT_EQ(stored_hashes(), sorted({hash_of(full_.blocks[4]), hash_of(full_.blocks[5])}));

  // The import takes both (removed, not written yet), a park adds one.
  Chain chain = qeln::testing::chain_prefix(full_, 4);
  EXPECT_EQ(import_connectable_orphans(chain, path_), 2u);
  EXPECT_EQ(chain, full_);
  const Block later = sized_orphan(9, 100, 7);
  ASSERT_EQ(park_orphan_block(path_, later, 5), true);
  EXPECT_EQ(orphan_store_flushes(path_).count, 1u);

  // Meanwhile another process (a sync command) stores a record of its own.
  const Block theirs = sized_orphan(8, 100, 8);
  {
    StateFileLock lock(path_);
    OrphanBlockStore other = *load_orphan_store(path_);
    ASSERT_TRUE(insert_orphan_block(other, theirs, 50));
    ASSERT_TRUE(save_orphan_store(other, path_));
  }
  const std::uint64_t other_size = std::filesystem::file_size(path_);
  gate_->run_jobs();
  const OrphanStoreFlushes flushes = orphan_store_flushes(path_);
  EXPECT_EQ(flushes.count, 2u);
  EXPECT_EQ(flushes.last.read, other_size);  // read to carry the changes over
  EXPECT_TRUE(flushes.last.written);
  EXPECT_EQ(stored_hashes(), sorted({hash_of(theirs), hash_of(later)}));
  EXPECT_EQ(load_orphan_store(path_)->by_hash.at(hash_of(theirs)).inserted_at, 50u);

  // Nothing left to write: a wait writes nothing more.
  gate_->run_jobs();
  EXPECT_EQ(orphan_store_flushes(path_).count, 2u);
}

TEST_F(OrphanWriteBehindTest, AnImportSeesParkedOrphansNotWrittenYet) {
  ASSERT_EQ(park_orphan_block(path_, full_.blocks[4], 3), true);
  EXPECT_FALSE(std::filesystem::exists(path_));
  Chain chain = qeln::testing::chain_prefix(full_, 4);
  EXPECT_EQ(import_connectable_orphans(chain, path_), 1u);
  EXPECT_EQ(chain, qeln::testing::chain_prefix(full_, 5));
  EXPECT_FALSE(std::filesystem::exists(path_));
  flush_orphan_stores();
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());
  EXPECT_EQ(orphan_store_flushes(path_).count, 1u);
}

TEST_F(OrphanWriteBehindTest, AFailedWriteBehindIsPrintedAndItsChangesStayHeld) {
  const std::filesystem::path folder = dir_ / "later";
  const std::filesystem::path path = folder / "orphans.json";
  ASSERT_EQ(park_orphan_block(path, full_.blocks[4], 3), true);  // no folder yet: written behind, it fails
  ::testing::internal::CaptureStderr();
  gate_->run_jobs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("orphan store save failed: ", 0), 0u) << err;
  std::filesystem::create_directory(folder);
  flush_orphan_stores();
  ASSERT_TRUE(load_orphan_store(path));
  EXPECT_TRUE(load_orphan_store(path)->by_hash.contains(hash_of(full_.blocks[4])));
}

TEST_F(OrphanWriteBehindTest, TheRuntimesEndWritesWhatIsLeft) {
  ASSERT_EQ(park_orphan_block(path_, full_.blocks[4], 3), true);
  EXPECT_FALSE(std::filesystem::exists(path_));
  gate_.reset();
  runtime_.reset();
  EXPECT_EQ(stored_hashes(), std::vector<std::string>{hash_of(full_.blocks[4])});
  // Without a runtime a change is written before the call returns.
  ASSERT_EQ(park_orphan_block(path_, full_.blocks[5], 3), true);
  EXPECT_TRUE(last_orphan_store_counts(path_).written);
  EXPECT_EQ(stored_hashes(), sorted({hash_of(full_.blocks[4]), hash_of(full_.blocks[5])}));
}

using OrphanWriteBehindDeathTest = OrphanWriteBehindTest;

TEST_F(OrphanWriteBehindDeathTest, AnEarlyExitWritesWhatIsLeft) {
  gate_.reset();
  runtime_.reset();  // no threads when the child is forked: it starts its own
  EXPECT_EXIT(
      {
        AsyncRuntime runtime(1, 2);
        if (park_orphan_block(path_, full_.blocks[4], 3) != true || std::filesystem::exists(path_)) std::_Exit(3);
        exit_process_now(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stored_hashes(), std::vector<std::string>{hash_of(full_.blocks[4])});
}

class OrphanImportTest : public OrphanFileTest {
 protected:
  qeln::testing::TestWallet miner_ = qeln::testing::test_wallet("import-miner");
  Chain full_ = qeln::testing::make_chain(5, miner_, {0, true});
};

TEST_F(OrphanImportTest, DescendantsConnectOverSeveralPasses) {
  OrphanBlockStore store;
  insert_orphan_block(store, full_.blocks[5], 1);
  insert_orphan_block(store, full_.blocks[4], 1);
  insert_orphan_block(store, synthetic(2, "nobody"), 1);  // unconnectable, at or below the tip
  ASSERT_TRUE(save_orphan_store(store, path_));
  Chain chain = qeln::testing::chain_prefix(full_, 4);
  EXPECT_EQ(import_connectable_orphans(chain, path_), 2u);
  EXPECT_EQ(chain, full_);
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());  // rewritten, pruned
}

TEST_F(OrphanImportTest, SiblingThatDoesNotWinIsStoredAgain) {
  Chain base = qeln::testing::chain_prefix(full_, 4);
  const Block mine = full_.blocks[4];
  const Block rival = qeln::testing::make_block(base, {}, qeln::testing::test_wallet("rival").address, {0, true});
  OrphanBlockStore store;
  insert_orphan_block(store, mine, 1);
  insert_orphan_block(store, rival, 1);
  ASSERT_TRUE(save_orphan_store(store, path_));
  const std::string first = std::min(hash_of(mine), hash_of(rival));
  const std::string second = std::max(hash_of(mine), hash_of(rival));

  EXPECT_EQ(import_connectable_orphans(base, path_), 1u);
  EXPECT_EQ(hash_of(base.blocks.back()), first);
  auto left = load_orphan_store(path_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->by_hash.size(), 1u);
  EXPECT_TRUE(left->by_hash.contains(second));
  EXPECT_GT(left->by_hash.at(second).inserted_at, 1u);  // a fresh stamp
}

TEST_F(OrphanImportTest, NothingToLoadLeavesEverythingAlone) {
  Chain chain = qeln::testing::chain_prefix(full_, 4);
  const Chain before = chain;
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);  // no file
  EXPECT_FALSE(std::filesystem::exists(path_));
  put_file_bytes(path_, R"({"blocks":{"a":"broken"}})");
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);
  EXPECT_EQ(file_bytes(path_), R"({"blocks":{"a":"broken"}})");
  EXPECT_EQ(chain, before);

  // A connectable-looking orphan the chain refuses is dropped for good.
  Block bad = full_.blocks[4];
  bad.transactions.clear();
  OrphanBlockStore store;
  insert_orphan_block(store, bad, 1);
  ASSERT_TRUE(save_orphan_store(store, path_));
  EXPECT_EQ(import_connectable_orphans(chain, path_), 0u);
  EXPECT_EQ(load_orphan_store(path_), new_orphan_store());
}

}  // namespace
}  // namespace qeln::p2p
