#include "runtime/write_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    auto writer = WriteBehind::create("kept.json", {std::chrono::hours(1), 0, 0}, kept.write());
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
  auto writer = WriteBehind::create("kept.json", {}, kept.write());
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
  auto writer = WriteBehind::create("kept.json", {std::chrono::hours(1), 0, 0}, kept.write());
  ++kept.changes;
  writer->changed();
  flush_writes_behind();  // what exit_process_now runs first
  EXPECT_EQ(kept.written, 1);
  runtime.wait_for_background_jobs();  // the scheduled write finds nothing left
  EXPECT_EQ(kept.writes, 1);
}

bool named_unwritten(const std::string& file) {
  const std::vector<std::string> files = unwritten_writes_behind();
  return std::find(files.begin(), files.end(), file) != files.end();
}

// What an exit names when its wait ends first: a write scheduled, one under
// way, one that failed; not once a write has taken the changes.
TEST(WriteBehindTest, AFileIsNamedUnwrittenUntilAWriteTakesItsChanges) {
  AsyncRuntime runtime(1, 2);
  std::atomic<bool> fail{false}, hold{false}, holding{false};
  std::atomic<int> changes{0}, written{0};
  auto writer = WriteBehind::create("unwritten.json", {std::chrono::hours(1), 0, 0},
                                    [&]() -> std::optional<std::uint64_t> {
                                      holding = true;
                                      while (hold) std::this_thread::yield();
                                      holding = false;
                                      if (fail) return std::nullopt;
                                      const int value = changes;
                                      const bool wrote = written.exchange(value) != value;
                                      return wrote ? 1 : 0;
                                    });
  EXPECT_FALSE(named_unwritten("unwritten.json"));
  ++changes;
  writer->changed();
  EXPECT_TRUE(named_unwritten("unwritten.json"));  // scheduled, due in an hour
  flush_writes_behind();
  EXPECT_EQ(written, 1);
  EXPECT_FALSE(named_unwritten("unwritten.json"));

  fail = true;
  ++changes;
  writer->changed();
  flush_writes_behind();
  EXPECT_TRUE(named_unwritten("unwritten.json"));  // failed
  fail = false;
  flush_writes_behind();
  EXPECT_EQ(written, 2);
  EXPECT_FALSE(named_unwritten("unwritten.json"));
  flush_writes_behind();  // nothing left to write: still nothing unwritten
  EXPECT_FALSE(named_unwritten("unwritten.json"));

  hold = true;
  ++changes;
  writer->changed();
  std::thread flushing([&] { writer->flush(); });
  while (!holding) std::this_thread::yield();
  EXPECT_TRUE(named_unwritten("unwritten.json"));  // under way
  hold = false;
  flushing.join();
  EXPECT_FALSE(named_unwritten("unwritten.json"));
  EXPECT_EQ(written, 3);
  // A write begun after the last change, stuck (on a lock the exit holds):
  // nothing of the keeper's is left unwritten.
  hold = true;
  std::thread stuck([&] { writer->flush(); });
  while (!holding) std::this_thread::yield();
  EXPECT_FALSE(named_unwritten("unwritten.json"));
  hold = false;
  stuck.join();
}

}  // namespace
}  // namespace qeln
