#include "p2p/held_orphan_store.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "../ledger/chain_fixture.h"
#include "fake_peer.h"
#include "ledger/files.h"
#include "orphan_fixture.h"
#include "p2p/orphans.h"
#include "runtime/async.h"
#include "runtime/exit.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;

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

// With a runtime (a node), a push costs the push even into a full store: it
// reads and writes nothing, and the pushes are written behind it together,
// the file then being what a whole save of the store writes.
TEST_F(OrphanFileTest, WithARuntimeAPushIntoAFullStoreWritesNothingOnItsPath) {
  std::uint64_t written_by_another = 0;
  OrphanBlockStore expected;
  ASSERT_NO_FATAL_FAILURE(save_full_store(written_by_another, expected));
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

}  // namespace
}  // namespace qeln::p2p
