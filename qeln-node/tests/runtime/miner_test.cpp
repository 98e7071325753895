#include "runtime/miner.h"

#include <gtest/gtest.h>

#include <string>

#include "ledger/block.h"

namespace qeln {
namespace {

BlockHeader header_at(std::uint32_t difficulty, std::uint64_t nonce, std::uint64_t height) {
  return BlockHeader{1, std::string(64, '0'), std::string(64, 'a'), 1'700'000'000, difficulty, nonce, height};
}

// One thread and several give mine_nonce's header, byte for byte: the same
// nonce and, across a wrap of the nonce, the same timestamp.
TEST(Miner, EveryThreadCountFindsTheOneThreadNonce) {
  WorkerPool one(1, "test-miner");
  WorkerPool four(4, "test-miner");
  const BlockHeader cases[] = {
      header_at(4, 0, 0),                // found within the first range
      header_at(14, 0, 7),               // several ranges in, one thread's range each
      header_at(16, 12345, 9),           // from a nonce not at 0
      header_at(10, UINT64_MAX - 3, 2),  // the search wraps: timestamp one up
      header_at(0, 5, 1),                // the current nonce already meets the target
  };
  for (const BlockHeader& start : cases) {
    BlockHeader expected = start;
    mine_nonce(expected);
    for (WorkerPool* pool : {&one, &four}) {
      BlockHeader got = start;
      EXPECT_EQ(mine_nonce_on(*pool, got), expected.nonce) << start.difficulty << " on " << pool->threads();
      EXPECT_EQ(got, expected) << start.difficulty << " on " << pool->threads();
      EXPECT_EQ(header_text(got), header_text(expected));
    }
  }
  BlockHeader wrapped = header_at(10, UINT64_MAX - 3, 2);
  mine_nonce_on(four, wrapped);
  EXPECT_EQ(wrapped.timestamp, 1'700'000'001u);  // the case above did wrap
}

// The ranges cut the search exactly where mine_nonce goes on.
TEST(Miner, RangesCoverTheSearchInOrder) {
  const BlockHeader start = header_at(12, UINT64_MAX - 100, 3);
  BlockHeader expected = start;
  mine_nonce(expected);
  std::uint64_t offset = 0;
  for (std::uint64_t first = 0;; first += 37) {
    if (const auto hit = search_nonces(start, first, 37)) {
      offset = *hit;
      break;
    }
  }
  BlockHeader moved = start;
  advance_nonce(moved, offset);
  EXPECT_EQ(moved, expected);
  EXPECT_FALSE(search_nonces(start, 0, offset));  // nothing lower
}

TEST(Miner, ThreadSettingDefaultsToAllCoresButOne) {
  set_miner_threads(3);
  EXPECT_EQ(miner_threads(), 3u);
  set_miner_threads(0);
  EXPECT_EQ(miner_threads(), usable_cores() > 1 ? usable_cores() - 1 : 1u);
}

}  // namespace
}  // namespace qeln
