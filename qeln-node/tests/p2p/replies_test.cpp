/*
 * Feeds reply texts to the parsers for HelloAck, Headers and Block replies, to the block import
 * and to the one-line description, and compares results and error texts. Replies are mostly
 * serialized from message structs by text_of(), so a case can spoil one field of an otherwise
 * consistent message. The parsers check the JSON first, then the network magic, then the message
 * kind, and only then the contents. Import runs the block checks before it touches the chain,
 * while the description skips the magic check and turns even a parse failure into text.
 */
#include "p2p/replies.h"

#include <gtest/gtest.h>

#include "../ledger/chain_fixture.h"
#include "ledger/block.h"
#include "ledger/ledger_json.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

// The expected errors spell this value out as 1363496014, so a changed default needs those texts
// changed too.
constexpr std::uint32_t kMagic = kDefaultNetworkMagic;

std::string text_of(auto body) { return serialize_p2p_message(P2PMessage{std::move(body)}); }

std::string compact(const Block& block) {
  std::string out;
  serialize_block_compact(block, out);
  return out;
}

// The height, hash and transaction count are derived from the block itself, so the reply passes
// until a test alters a field.
BlockMessage block_reply(const Block& block) {
  return BlockMessage{kMagic, block.header.height, block_hash_hex(block.header), block.transactions.size(),
                      compact(block)};
}

// The foreign Pong has two faults, a wrong magic and a wrong kind, and the magic is the one
// reported. In "not json" the n is read as the start of null, so the error falls on the o in
// column 2.
TEST(ReplyOpeningTest, ParseMagicAndVariantInThisOrder) {
  const std::string pong = text_of(PongMessage{kMagic, 1});
  const std::string foreign_pong = text_of(PongMessage{7, 1});
  struct Case {
    std::string reply;
    std::string helloack, headers, block;
  };
  const Case cases[] = {
      {pong, "response is not helloack", "response is not headers", "response is not block"},
      {foreign_pong, "network magic mismatch: expected=1363496014 got=7", "network magic mismatch: expected=1363496014 got=7",
       "network magic mismatch: expected=1363496014 got=7"},
      {"not json", "response parse failed: expected ident at line 1 column 2",
       "response parse failed: expected ident at line 1 column 2", "response parse failed: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_helloack_response(c.reply).error(), c.helloack);
    EXPECT_EQ(parse_headers_response(c.reply).error(), c.headers);
    EXPECT_EQ(parse_block_response(c.reply).error(), c.block);
    EXPECT_EQ(decode_block_response(c.reply).error(), c.block);
  }
  EXPECT_EQ(parse_helloack_response(text_of(HelloAckMessage{kMagic, 1, 77, std::nullopt})), 77u);
}

// Hashes can be short labels such as "b5" because the page checks only compare them as text. The
// default difficulty of 4 lies within the accepted range of 1 to 250.
HeaderSyncEntry entry(std::uint64_t height, std::string hash, std::string prev, u128 work, std::uint32_t difficulty = 4) {
  return HeaderSyncEntry{height, std::move(hash), std::move(prev), 1700000000, difficulty, work};
}

TEST(HeadersReplyTest, ValidPagesAndSubstitutedAncestor) {
  // Empty pages come back as sent, heights unchecked.
  auto empty = parse_headers_response(text_of(HeadersMessage{kMagic, {9, 9}, "", 0, {}}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->common_ancestor_hash, "");
  EXPECT_EQ(empty->common_ancestor_height, 0u);
  EXPECT_TRUE(empty->headers.empty());

  // The ancestor is sent as an empty hash and height 0, so it is taken from the first header: its
  // prev_hash "a4" and its height 5 - 1 = 4. Difficulty 250 is the highest accepted.
  const std::vector<HeaderSyncEntry> two = {entry(5, "b5", "a4", 10), entry(6, "b6", "b5", 20, 250)};
  // The separate height list may be left empty; when it is filled it has to agree with the
  // headers.
  for (const auto& heights : {std::vector<std::uint64_t>{5, 6}, std::vector<std::uint64_t>{}}) {
    auto page = parse_headers_response(text_of(HeadersMessage{kMagic, heights, "", 0, two}));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->common_ancestor_hash, "a4");
    EXPECT_EQ(page->common_ancestor_height, 4u);
    EXPECT_EQ(page->headers, two);
  }
  // A single header never fails the work rule.
  EXPECT_TRUE(parse_headers_response(text_of(HeadersMessage{kMagic, {}, "a4", 4, {entry(5, "b5", "a4", 0)}})));
}

TEST(HeadersReplyTest, RefusedPages) {
  struct Case {
    HeadersMessage message;
    std::string error;
  };
  // The first header must sit one above the ancestor. A height of 0 with the hash "g" is taken as
  // sent, so 1 is expected and the ancestor is not replaced. After UINT64_MAX there is no next
  // height, which the error prints as "overflow". Hashes compare by case, difficulties 0 and 251
  // lie just outside the range, and equal work (7 <= 7) is refused just like falling work.
  const Case cases[] = {
      {{kMagic, {5}, "a4", 4, {entry(5, "b5", "a4", 1), entry(6, "b6", "b5", 2)}}, "headers height list mismatch"},
      {{kMagic, {6, 5}, "a4", 4, {entry(5, "b5", "a4", 1), entry(6, "b6", "b5", 2)}}, "headers height list mismatch"},
      {{kMagic, {}, "g", 0, {entry(0, "b0", "g", 1)}}, "headers non-contiguous height: expected=1 got=0"},
      {{kMagic, {}, "a4", 4, {entry(6, "b6", "a4", 1)}}, "headers non-contiguous height: expected=5 got=6"},
      {{kMagic, {}, "a4", 4, {entry(5, "b5", "A4", 1)}}, "headers prev_hash mismatch at height=5: expected=a4 got=A4"},
      {{kMagic, {}, "a4", 4, {entry(5, "b5", "a4", 1), entry(6, "b6", "xx", 2)}},
       "headers prev_hash mismatch at height=6: expected=b5 got=xx"},
      {{kMagic, {}, "a4", 4, {entry(5, "b5", "a4", 1, 0)}}, "headers difficulty out of bounds at height=5: got=0"},
      {{kMagic, {}, "a4", 4, {entry(5, "b5", "a4", 1, 251)}}, "headers difficulty out of bounds at height=5: got=251"},
      {{kMagic, {}, "a4", 4, {entry(5, "b5", "a4", 7), entry(6, "b6", "b5", 7)}},
       "headers cumulative work not increasing at height=6 (7 <= 7)"},
      {{kMagic, {}, "a4", 4, {entry(5, "b5", "a4", U128_MAX), entry(6, "b6", "b5", 3)}},
       "headers cumulative work not increasing at height=6 (3 <= 340282366920938463463374607431768211455)"},
      {{kMagic, {}, "z", UINT64_MAX, {entry(0, "b0", "z", 1)}}, "headers non-contiguous height: expected=overflow got=0"},
  };
  for (const auto& c : cases) {
    auto page = parse_headers_response(text_of(c.message));
    ASSERT_FALSE(page) << c.error;
    EXPECT_EQ(page.error(), c.error);
  }
}

class BlockReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_ = qeln::testing::make_chain(3, qeln::testing::test_wallet("p2p-miner"));
    // The chain starts at height 0, so index 3 is the tip and a prefix of three blocks is exactly
    // what this block extends.
    block_ = chain_.blocks[3];
  }
  Chain chain_;
  Block block_;
};

// The block travels as JSON text inside the JSON reply, so equality here covers both layers of
// encoding and decoding.
TEST_F(BlockReplyTest, AcceptedAndDecoded) {
  const std::string reply = text_of(block_reply(block_));
  EXPECT_TRUE(parse_block_response(reply));
  auto decoded = decode_block_response(reply);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, block_);
}

TEST_F(BlockReplyTest, RefusedInOrder) {
  const std::string hash = block_hash_hex(block_.header);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Block no_coinbase = block_;
  // Only the first input changes. The header stays the same, so the hash sent in the reply still
  // matches and the coinbase rule is what refuses the block.
  no_coinbase.transactions[0].inputs[0].prev_vout = 0;

  // Each call starts from a fresh, valid reply, so one case's change never reaches another.
  auto with = [&](auto change) {
    BlockMessage m = block_reply(block_);
    change(m);
    return m;
  };
  struct Case {
    BlockMessage message;
    std::string error;  // prefix
  };
  // In the mismatch errors "expected" is what the reply claims and "got" is what its data yields:
  // a claimed height of 9 against a block at 3. The upper-case hash is refused because the
  // comparison is by case.
  const Case cases[] = {
      {with([](BlockMessage& m) { m.data.reset(); }), "block data missing"},
      {with([](BlockMessage& m) { m.data = "{"; }), "block deserialize failed: EOF while parsing"},
      {with([](BlockMessage& m) { m.height = 9; }), "block height mismatch: expected=9 got=3"},
      {with([](BlockMessage& m) { m.tx_count = 2; }), "block tx count mismatch: expected=2 got=1"},
      {with([&](BlockMessage& m) { m.data = compact(no_coinbase); }), "İlk işlem coinbase değil"},
      {with([&](BlockMessage& m) { m.hash = upper; }), "block hash mismatch: expected=" + upper + " got=" + hash},
  };
  for (const auto& c : cases) {
    const std::string reply = text_of(c.message);
    auto checked = parse_block_response(reply);
    ASSERT_FALSE(checked) << c.error;
    // rfind with position 0 tests for a prefix, which leaves room for the line and column that a
    // JSON error adds.
    EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
    auto decoded = decode_block_response(reply);
    ASSERT_FALSE(decoded);
    // Decoding must refuse for the same reason as the plain check, so callers can use either one.
    EXPECT_EQ(decoded.error(), checked.error());
  }
  // Absent data (no key at all) reads like null.
  EXPECT_EQ(parse_block_response(R"({"Block":{"network_magic":1363496014,"height":1,"hash":"h","tx_count":0}})").error(),
            "block data missing");
}

TEST_F(BlockReplyTest, ImportExtendsOrRefuses) {
  // The prefix holds heights 0 to 2, and importing the block at height 3 brings the size to 4.
  Chain short_chain = qeln::testing::chain_prefix(chain_, 3);
  ASSERT_TRUE(import_downloaded_block(text_of(block_reply(block_)), short_chain));
  EXPECT_EQ(short_chain.blocks.size(), 4u);
  EXPECT_EQ(short_chain.blocks.back(), block_);

  // A block already in the chain forks off below the tip with no more work.
  Chain full = chain_;
  // The block at height 2 carries less cumulative work than the tip at height 3, so it is turned
  // down and the chain must stay equal to its copy.
  auto again = import_downloaded_block(text_of(block_reply(chain_.blocks[2])), full);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "fork-choice rejected block (lower cumulative work)");
  EXPECT_EQ(full, chain_);

  // Replies that fail the checks never reach the chain.
  BlockMessage bad = block_reply(block_);
  // The data is still a valid block that would extend the chain; only the claimed hash is wrong.
  bad.hash = std::string(64, '0');
  Chain untouched = qeln::testing::chain_prefix(chain_, 3);
  const Chain before = untouched;
  auto refused = import_downloaded_block(text_of(bad), untouched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("block hash mismatch", 0), 0u);
  EXPECT_EQ(untouched, before);
}

TEST(DescribeReplyTest, OneLinePerKind) {
  const std::vector<HeaderSyncEntry> page = {entry(5, "b5", "a4", 10), entry(6, "b6", "b5", 20)};
  struct Case {
    std::string reply;
    std::string line;
  };
  // The header count is the length of the height list, so two headers with an empty list print as
  // 0 while the range still reads 5..6. The ancestor is printed as sent, without the substitution
  // the parser makes. A HelloAck with magic 7 is described all the same, and the block data
  // "12345" is only measured, not parsed.
  const Case cases[] = {
      {text_of(HelloAckMessage{7, 1, 42, std::nullopt}), "peer helloack: version=1 height=42"},
      {text_of(PongMessage{kMagic, 42}), "peer pong: nonce=42"},
      {text_of(HeadersMessage{kMagic, {}, "abc", 3, {}}), "peer sent 0 headers from ancestor height=3 hash=abc"},
      {text_of(HeadersMessage{kMagic, {}, "", 0, page}), "peer sent 0 headers (5..6) ancestor=0 () tip_hash=b6 tip_work=20"},
      {text_of(HeadersMessage{kMagic, {5, 6}, "a4", 4, page}),
       "peer sent 2 headers (5..6) ancestor=4 (a4) tip_hash=b6 tip_work=20"},
      {text_of(BlockMessage{kMagic, 3, "h", 2, std::string("12345")}),
       "peer block: height=3 hash=h tx_count=2 data_present=true data_size=5"},
      {text_of(BlockMessage{kMagic, 3, "h", 0, std::nullopt}),
       "peer block: height=3 hash=h tx_count=0 data_present=false data_size=0"},
      {text_of(PingMessage{kMagic, 9}), "peer message: Ping { network_magic: 1363496014, nonce: 9 }"},
      {text_of(BlockMessage{kMagic, 3, "a\nb\x1b", 0, std::nullopt}),
       "peer block: height=3 hash=a\\x0Ab\\x1B tx_count=0 data_present=false data_size=0"},
      {R"({"ev\nil":1})", "peer response parse failed: unknown variant `ev\\x0Ail`, expected one of `Hello`, "
                          "`HelloAck`, `Ping`, `Pong`, `GetHeaders`, `Headers`, `GetBlock`, `Tx`, `Block` at line 1 "
                          "column 10"},
  };
  for (const auto& c : cases) {
    const std::string line = describe_peer_response(c.reply);
    EXPECT_EQ(line, c.line);
    // Peer-supplied text must not break the line, whether it comes from a hash or from an unknown
    // variant name whose JSON escape decodes to a newline.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace qeln::p2p
