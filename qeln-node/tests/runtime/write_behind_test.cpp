#include "runtime/write_behind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "runtime/async.h"

namespace qeln {
namespace {

using namespace std::chrono_literals;

// A kept value and its file: `changes` counts in memory, a write puts out
// the value it reads (nothing when the file has it already).
struct KeptCounter {
  std::atomic<int> changes{0};
  std::atomic<int> written{0};
  std::atomic<int> writes{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::function<void()> during_first;  // run inside the first write, after it read the value

  WriteBehind::Write write() {
    return [this]() -> std::uint64_t {
      if (++inside > 1) overlapped = true;
      const int value = changes.load();
      if (writes == 0 && during_first) during_first();
      std::uint64_t bytes = 0;
      if (value != written.load()) {
        written = value;
        ++writes;
        bytes = 1;
      }
      --inside;
      return bytes;
    };
  }
};

TEST(WriteBehindTest, ABurstOfChangesIsOneWriteAndTheRuntimesEndMakesIt) {
  KeptCounter kept;
  {
    AsyncRuntime runtime(1, 2);
    auto writer = WriteBehind::create({std::chrono::hours(1), 0, 0}, kept.write());
    for (int i = 0; i < 5; ++i) {
      ++kept.changes;
      writer->changed();
    }
    EXPECT_TRUE(writer->scheduled());
    EXPECT_EQ(kept.writes, 0);  // due in an hour
  }  // the runtime's end runs it at once
  EXPECT_EQ(kept.writes, 1);
  EXPECT_EQ(kept.written, 5);
}

TEST(WriteBehindTest, AChangeMadeDuringAWriteIsWrittenByTheNextAndWritesNeverOverlap) {
  KeptCounter kept;
  AsyncRuntime runtime(1, 4);
  auto writer = WriteBehind::create({}, kept.write());
  kept.during_first = [&] {
    // After the first write read the value: these it does not hold.
    for (int i = 0; i < 3; ++i) {
      ++kept.changes;
      writer->changed();
    }
  };
  ++kept.changes;
  writer->changed();
  runtime.wait_for_background_jobs();
  EXPECT_EQ(kept.written, 4);
  EXPECT_EQ(kept.writes, 2);
  EXPECT_FALSE(kept.overlapped);
  EXPECT_FALSE(writer->scheduled());
}

TEST(WriteBehindTest, AnEarlyExitsFlushWritesWhatIsHeldBack) {
  KeptCounter kept;
  AsyncRuntime runtime(1, 2);
  auto writer = WriteBehind::create({std::chrono::hours(1), 0, 0}, kept.write());
  ++kept.changes;
  writer->changed();
  flush_writes_behind();  // what exit_process_now runs first
  EXPECT_EQ(kept.written, 1);
  runtime.wait_for_background_jobs();  // the scheduled write finds nothing left
  EXPECT_EQ(kept.writes, 1);
}

}  // namespace
}  // namespace qeln
