/*
 * Checks how a node describes its chain to a peer and answers with the headers that peer lacks. A
 * locator lists hashes from the tip back to genesis, the fork lookup turns it into an index in the
 * local chain, and the page builder collects the headers above that index; headers_reply joins the
 * last two steps. Replies made with a prebuilt HeaderTable must equal those made from the chain
 * alone. A claimed common ancestor is checked by height and by exact hash text.
 */
#include "p2p/locator.h"

#include <gtest/gtest.h>

#include "ledger/block.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

// Blocks need not be valid here: distinct headers at their heights, linked.
Chain linked_chain(std::size_t count, std::uint32_t difficulty = 3) {
  Chain chain;
  for (std::size_t i = 0; i < count; ++i) {
    Block b;
    b.header.version = 1;
    b.header.height = i;
    b.header.timestamp = 1700000000 + 300 * i;
    b.header.difficulty = difficulty;
    // A block hashes the header appended just before it, so that header must be final by then;
    // changing one afterwards would break the link to its child.
    b.header.prev_hash = i == 0 ? std::string(64, '0') : block_hash_hex(chain.blocks.back().header);
    chain.blocks.push_back(std::move(b));
  }
  return chain;
}

// Maps locator hashes back to heights, in locator order. A hash that matches no block adds
// nothing, which is why the test below also compares the locator's own size.
std::vector<std::uint64_t> heights_of(const Chain& chain, const std::vector<std::string>& locator) {
  std::vector<std::uint64_t> out;
  for (const std::string& hash : locator) {
    for (const Block& b : chain.blocks) {
      if (block_hash_hex(b.header) == hash) out.push_back(b.header.height);
    }
  }
  return out;
}

TEST(BlockLocatorTest, DenseNearTheTipThenDoubling) {
  struct Case {
    std::size_t blocks;
    std::vector<std::uint64_t> heights;
  };
  // The twelve newest blocks are listed one by one, then the step doubles: with 100 blocks, 99 to
  // 88 are followed by 86, 82, 74, 58 and 26, at steps of 2, 4, 8, 16 and 32. A step of 64 would
  // pass below zero, so genesis closes the list.
  const Case cases[] = {
      {0, {}},
      {1, {0}},
      {2, {1, 0}},
      {13, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {14, {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0}},
      {100, {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 86, 82, 74, 58, 26, 0}},
      {1000, {999, 998, 997, 996, 995, 994, 993, 992, 991, 990, 989, 988, 986, 982, 974, 958, 926, 862, 734, 478, 0}},
  };
  for (const auto& c : cases) {
    const Chain chain = linked_chain(c.blocks);
    const auto locator = build_block_locator(chain);
    EXPECT_EQ(locator.size(), c.heights.size()) << c.blocks;
    EXPECT_EQ(heights_of(chain, locator), c.heights) << c.blocks;
  }
}

TEST(BlockLocatorTest, ForkIndexTakesTheFirstKnownHash) {
  const Chain chain = linked_chain(10);
  const std::string h3 = block_hash_hex(chain.blocks[3].header);
  const std::string h7 = block_hash_hex(chain.blocks[7].header);
  std::string upper = h7;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> locator;
    std::uint64_t from_height;
    std::uint64_t index;
  };
  // from_height counts only when no locator hash is known, and it is clamped to the tip: 4 stays
  // 4, while 500 becomes 9 on ten blocks.
  const Case cases[] = {
      {{std::string(64, 'f'), h7}, 0, 7},
      {{h3, h7}, 0, 3},  // a low block listed first wins
      {{}, 0, 0},
      {{std::string(64, 'f')}, 4, 4},
      {{std::string(64, 'f')}, 500, 9},
      {{upper}, 0, 0},  // case matters
  };
  for (const auto& c : cases) EXPECT_EQ(find_locator_fork_index(chain, c.locator, c.from_height), c.index);
}

TEST(HeadersPageTest, PagesCarryWorkFromGenesis) {
  const Chain chain = linked_chain(10);
  std::vector<u128> work;
  u128 sum = 0;
  // Work is summed from genesis even for a page that starts later: the entry at height 6 must
  // include blocks 0 to 6.
  for (const Block& b : chain.blocks) work.push_back(sum = saturating_add(sum, block_work(b.header)));

  struct Case {
    std::uint64_t fork;
    std::uint64_t max;
    std::uint64_t first;
    std::size_t count;
  };
  // A page starts one above the fork, and a max of 0 asks for as many headers as a page may hold.
  // A fork at the tip (9) or past it (20) gives an empty page, so `first` goes unread in those
  // rows.
  const Case cases[] = {{0, 0, 1, 9}, {0, 3, 1, 3}, {5, 100, 6, 4}, {9, 0, 0, 0}, {20, 0, 0, 0}};
  for (const auto& c : cases) {
    const auto page = build_headers_page(chain, c.fork, c.max);
    ASSERT_EQ(page.size(), c.count) << c.fork << "/" << c.max;
    for (std::size_t i = 0; i < page.size(); ++i) {
      const Block& b = chain.blocks[c.first + i];
      EXPECT_EQ(page[i], (HeaderSyncEntry{b.header.height, block_hash_hex(b.header), b.header.prev_hash,
                                          b.header.timestamp, b.header.difficulty, work[c.first + i]}));
    }
  }
}

TEST(HeadersPageTest, PageSizeIsCappedAndWorkSaturates) {
  const Chain long_chain = linked_chain(2100, 1);
  EXPECT_EQ(build_headers_page(long_chain, 0, 5000).size(), 2048u);
  EXPECT_EQ(build_headers_page(long_chain, 0, 0).size(), 2048u);
  EXPECT_EQ(build_headers_page(long_chain, 2000, 5000).size(), 99u);

  const Chain heavy = linked_chain(3, 200);  // 2^200 each: past 2^128
  const auto page = build_headers_page(heavy, 0, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].cumulative_work, U128_MAX);
  EXPECT_EQ(page[1].cumulative_work, U128_MAX);
}

TEST(HeadersPageTest, ReplyToAGetHeaders) {
  const Chain chain = linked_chain(6);
  const GetHeadersMessage request{kDefaultNetworkMagic, 0, {block_hash_hex(chain.blocks[2].header)}, 2};
  const HeadersMessage reply = headers_reply(chain, request);
  EXPECT_EQ(reply.network_magic, kDefaultNetworkMagic);
  EXPECT_EQ(reply.common_ancestor_hash, block_hash_hex(chain.blocks[2].header));
  EXPECT_EQ(reply.common_ancestor_height, 2u);
  EXPECT_EQ(reply.heights, (std::vector<std::uint64_t>{3, 4}));
  ASSERT_EQ(reply.headers.size(), 2u);
  EXPECT_EQ(reply.headers[0].prev_hash, reply.common_ancestor_hash);
}

TEST(HeadersPageTest, AHeaderTableGivesTheSameReplies) {
  const Chain chain = linked_chain(2100, 1);
  const Chain heavy = linked_chain(3, 200);
  const HeaderTable table(chain);
  const HeaderTable heavy_table(heavy);
  const auto at = [&](std::uint64_t h) { return block_hash_hex(chain.blocks[h].header); };
  std::string upper = at(7);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both paths must agree on the edges too: a start height past the tip, an uppercase hash that
  // matches nothing, a limit above the page cap, and a locator naming the tip, which leaves no
  // headers.
  const std::vector<GetHeadersMessage> requests = {
      {kDefaultNetworkMagic, 0, {}, 0},
      {kDefaultNetworkMagic, 0, {std::string(64, 'f'), at(7)}, 2048},
      {kDefaultNetworkMagic, 0, {at(3), at(7)}, 5},
      {kDefaultNetworkMagic, 500, {std::string(64, 'f')}, 100},
      {kDefaultNetworkMagic, 5000, {}, 0},
      {kDefaultNetworkMagic, 0, {upper}, 3},
      {kDefaultNetworkMagic, 0, {at(2000)}, 5000},
      {kDefaultNetworkMagic, 0, {at(2099)}, 0},
  };
  for (const GetHeadersMessage& request : requests) {
    EXPECT_EQ(headers_reply(chain, table, request), headers_reply(chain, request)) << request.from_height;
  }
  const GetHeadersMessage from_genesis{kDefaultNetworkMagic, 0, {}, 0};
  EXPECT_EQ(headers_reply(heavy, heavy_table, from_genesis), headers_reply(heavy, from_genesis));
}

TEST(CommonAncestorTest, HeightAndExactHash) {
  const Chain chain = linked_chain(4);
  const std::string h2 = block_hash_hex(chain.blocks[2].header);
  std::string upper = h2;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_common_ancestor(chain, h2, 2), 2u);
  // Heights run from 0 to 3, so 4 has no block, and the error names the height although the hash
  // itself is known.
  auto missing = verify_common_ancestor(chain, h2, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "common ancestor bulunamadı: height=4");
  auto wrong = verify_common_ancestor(chain, upper, 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "common ancestor hash uyuşmuyor: height=2 local=" + h2 + " remote=" + upper);
}

}  // namespace
}  // namespace qeln::p2p
