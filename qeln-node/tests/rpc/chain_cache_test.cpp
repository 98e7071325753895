// Chain loads for replies give what load_chain gives, through every change
// of the file.

#include <gtest/gtest.h>

#include "chain_files.h"
#include "ledger/chain_file.h"
#include "rpc/chain_cache.h"

namespace qeln {
namespace {

using testing::DataFiles;

// Holds load_chain_shared to load_chain as its reference: for one state of the file both must give
// equal chains, or errors of the same kind and message. The test takes a single path through a
// series of states, so a kept copy that outlived its file would differ at the next step.
void expect_same_as_load_chain(const std::string& path, const std::string& step) {
  SCOPED_TRACE(step);
  const auto direct = load_chain(path);
  const auto shared = load_chain_shared(path);
  ASSERT_EQ(direct.has_value(), shared.has_value());
  if (direct) {
    EXPECT_EQ(*direct, **shared);
  } else {
    EXPECT_EQ(direct.error().kind, shared.error().kind);
    EXPECT_EQ(direct.error().message, shared.error().message);
  }
}

TEST(ChainCache, EveryStateOfTheFileGivesTheLoadChainResult) {
  DataFiles f;
  const auto miner = testing::test_wallet("cache miner");
  const Chain short_chain = testing::make_chain(3, miner);
  const Chain long_chain = testing::make_chain(4, miner);
  expect_same_as_load_chain(f.chain, "missing");
  f.save(short_chain);
  expect_same_as_load_chain(f.chain, "first");
  expect_same_as_load_chain(f.chain, "unchanged");
  const auto first = load_chain_shared(f.chain);
  EXPECT_EQ(first->get(), load_chain_shared(f.chain)->get());  // the verified copy is shared

  f.save(long_chain);
  expect_same_as_load_chain(f.chain, "longer");
  // Four mined blocks and the genesis block make five.
  EXPECT_EQ((*load_chain_shared(f.chain))->blocks.size(), 5u);

  // One byte changed in place, same size and name: seen at once.
  std::string text = testing::file_bytes(f.chain);
  // The search text is 9 characters long, so this is the first digit of the first nonce. Swapping
  // one digit for another keeps the file's length.
  const std::size_t at = text.find("\"nonce\": ") + 9;
  text[at] = text[at] == '9' ? '8' : '9';
  testing::put_file_bytes(f.chain, text);
  expect_same_as_load_chain(f.chain, "one byte changed");
  // The altered chain fails to load, where a stale copy would still have succeeded.
  EXPECT_FALSE(load_chain_shared(f.chain));

  f.save(short_chain);
  expect_same_as_load_chain(f.chain, "back to the first");
  testing::put_file_bytes(f.chain, "\xff\xfe");
  expect_same_as_load_chain(f.chain, "not utf-8");
  std::filesystem::remove(f.chain);
  expect_same_as_load_chain(f.chain, "removed");
}

}  // namespace
}  // namespace qeln
