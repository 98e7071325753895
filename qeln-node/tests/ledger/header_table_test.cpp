/*
 * Mines small chains and checks that a HeaderTable answers for them by position and by block hash.
 * One test queries a table built in one go, the other makes a table follow a changed chain and
 * compares it with that chain. Expected hashes are computed from the mined headers, so no hash is
 * written down here.
 */
#include "ledger/header_table.h"

#include <gtest/gtest.h>

#include <cctype>

#include "chain_fixture.h"
#include "kept_chain_checks.h"
#include "ledger/block.h"
#include "ledger/chain.h"

namespace qeln {
namespace {

using testing::chain_prefix;
using testing::expect_header_table_of;
using testing::make_chain;
using testing::mine_onto;
using testing::test_wallet;

// The chain is taken by value, so mining grows a copy and the caller's base stays usable for the
// next case.
Chain extended(Chain chain, std::size_t blocks, const char* miner) {
  for (std::size_t i = 0; i < blocks; ++i) mine_onto(chain, {}, test_wallet(miner));
  return chain;
}

TEST(HeaderTableTest, AnswersByPositionAndByHash) {
  const Chain chain = make_chain(40, test_wallet("table miner"));
  const HeaderTable table(chain);
  expect_header_table_of(table, chain, "made");
  std::string upper = block_hash_hex(chain.blocks[7].header);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {upper, std::string(64, 'f'), std::string("7"), std::string()}) {
    EXPECT_EQ(table.position_of(text), std::nullopt) << text;
  }
  const std::string seven = block_hash_hex(chain.blocks[7].header);
  EXPECT_FALSE(table.holds(seven, 8));
  EXPECT_FALSE(table.holds(seven, 40));
  EXPECT_FALSE(table.holds(seven, UINT64_MAX));
  // The first locator entry found in the table decides: the unknown hash is passed over and block
  // 7 wins, although block 30 also matches. With an empty locator the second argument is the
  // answer, capped here from 500 to 40.
  const std::vector<std::string> locator = {std::string(64, 'e'), seven, block_hash_hex(chain.blocks[30].header)};
  EXPECT_EQ(table.fork_index(locator, 0), 7u);
  EXPECT_EQ(table.fork_index({}, 12), 12u);
  EXPECT_EQ(table.fork_index({}, 500), 40u);
}

// Whatever the change (appended, replaced above a block, cut shorter, all
// new), the table that followed it is the one made afresh; blocks that left
// are no longer found.
TEST(HeaderTableTest, FollowingAChangeGivesTheTableOfTheNewChain) {
  const Chain base = make_chain(30, test_wallet("follow miner"));
  struct Case {
    const char* what;
    Chain next;
  };
  const std::vector<Case> cases = {
      {"unchanged", base},
      {"one appended", extended(base, 1, "follow miner")},
      {"many appended (lookup sorted again)", extended(base, 70, "follow miner")},
      {"top two replaced", extended(chain_prefix(base, 29), 2, "other miner")},
      {"cut shorter", extended(chain_prefix(base, 20), 1, "other miner")},
      {"all new above genesis", extended(chain_prefix(base, 1), 80, "other miner")},
  };
  for (const Case& c : cases) {
    HeaderTable table(base);
    table.follow(c.next);
    expect_header_table_of(table, c.next, c.what);
    for (std::size_t h = 0; h < base.blocks.size(); ++h) {
      const std::string hash = block_hash_hex(base.blocks[h].header);
      const bool still = h < c.next.blocks.size() && c.next.blocks[h].header == base.blocks[h].header;
      EXPECT_EQ(table.position_of(hash).has_value(), still) << c.what << " " << h;
    }
    // And back again.
    table.follow(base);
    // Going back reverses the change, so the appended cases now test a cut and the shortened one
    // tests growth.
    expect_header_table_of(table, base, std::string(c.what) + ", back");
  }
}

}  // namespace
}  // namespace qeln
