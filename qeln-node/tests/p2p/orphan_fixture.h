#pragma once
// What the orphan store's tests share (orphans_test.cpp, orphan_file_test.cpp,
// held_orphan_store_test.cpp): made-up and parkable blocks, a scratch orphan
// file, and another writer's store filled to its byte cap.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../ledger/chain_fixture.h"
#include "fake_peer.h"
#include "ledger/block.h"
#include "ledger/ledger_json.h"
#include "p2p/orphans.h"

namespace qeln::p2p {

// A block for store tests only (not valid): its own height, parent and nonce.
inline Block synthetic(std::uint64_t height, std::string prev = "p", std::uint64_t nonce = 0) {
  Block b;
  b.header.version = 1;
  b.header.height = height;
  b.header.prev_hash = std::move(prev);
  b.header.nonce = nonce;
  b.header.difficulty = 1;
  return b;
}

inline std::string hash_of(const Block& b) { return block_hash_hex(b.header); }

inline std::string compact(const Block& b) {
  std::string out;
  serialize_block_compact(b, out);
  return out;
}

// A block of at least `bytes` of compact text (an output address that
// long), with a real proof of work at difficulty 1, so it may be parked.
inline Block sized_orphan(std::uint64_t height, std::size_t bytes, std::uint64_t seed) {
  Block b = synthetic(height, "unknown parent", seed);
  Transaction tx;
  tx.version = 1;
  tx.outputs.push_back(TxOutput{1, std::string(bytes, 'q')});
  b.transactions.push_back(std::move(tx));
  mine_nonce(b.header);
  return b;
}

// The insertion time of the record under `hash`, as the file's text has it.
inline std::uint64_t inserted_at_in(const std::string& text, const std::string& hash) {
  const std::size_t record = text.find("\"" + hash + "\": {");
  if (record == std::string::npos) return 0;
  const std::size_t stamp = text.find("\"inserted_at\": ", record);
  return stamp == std::string::npos ? 0 : std::strtoull(text.c_str() + stamp + 15, nullptr, 10);
}

class OrphanFileTest : public ::testing::Test {
 protected:
  qeln::testing::ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "orphans.json";
  testing::ScopedEnv log_dir_{"QELN_LOG_DIR", dir_.path().c_str()};

  // A store filled to its byte cap by a few large orphans (kLargeCount of
  // kLarge bytes), saved at path_ as another writer would: that file's size
  // and the store as a load reads it back (what the pushes start from).
  static constexpr std::size_t kLarge = 4u << 20;
  static constexpr std::size_t kLargeCount = kMaxOrphanBlockBytes / kLarge - 1;
  void save_full_store(std::uint64_t& written_by_another, OrphanBlockStore& expected) {
    OrphanBlockStore store;
    for (std::uint64_t i = 0; i < kLargeCount; ++i) {
      ASSERT_TRUE(insert_orphan_block(store, sized_orphan(1 + i, kLarge, i), 100));
    }
    ASSERT_TRUE(save_orphan_store(store, path_));
    written_by_another = std::filesystem::file_size(path_);
    expected = *load_orphan_store(path_);
  }
};

}  // namespace qeln::p2p
