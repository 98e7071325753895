/*
 * Checks the block rules that nodes must agree on bit for bit: the header text and its hash, the
 * target comparison, the nonce search, the work of a block, the timestamp of the next one, the
 * merkle root and the structure check. Fixed hashes pin the formats, while the search and the
 * merkle root are also compared with plain recomputations made here. The headers are built by
 * hand, and mine_nonce changes the one it is given, so tests that need the starting state copy it
 * first.
 */
#include "ledger/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ledger/clock.h"
#include "ledger/hex.h"
#include "ledger/transaction.h"

namespace qeln {
namespace {

const std::string kZero(ZERO_HASH_HEX);

// Difficulty 4 and nonce 0. The fields stand in the order in which header_text joins them with
// colons, so moving one would change the golden hashes below.
BlockHeader golden_header() { return BlockHeader{1, kZero, kZero, 1700000000, 4, 0, 0}; }

// A hash given by its first byte and one value for the other 31, enough to land just below, on or
// just above a target.
Hash32 hash_of(std::uint8_t first, std::uint8_t rest) {
  Hash32 h;
  h.fill(rest);
  h[0] = first;
  return h;
}

TEST(Block, GoldenHeaderHashAndMining) {
  BlockHeader h = golden_header();
  EXPECT_EQ(header_text(h), "1:" + kZero + ":" + kZero + ":1700000000:4:0:0");
  EXPECT_EQ(block_hash_hex(h), "2711179645b8ba7a96de640b2c5436fc0f2ed95c6e4acdc8e67ad38380ef4085");
  EXPECT_FALSE(meets_pow(h));

  EXPECT_EQ(mine_nonce(h), 17u);
  EXPECT_EQ(h.nonce, 17u);
  EXPECT_EQ(h.timestamp, 1700000000u);
  // The hash begins with 08, that is 0000 1000: exactly the 4 zero bits asked for and none extra,
  // so the work is the bare 2^4 = 16.
  EXPECT_EQ(block_hash_hex(h), "08abfcbef9cfa8e393ba34e80e1338dfb7ad2a014fa0f96c034738dd4f22a4c1");
  EXPECT_TRUE(meets_pow(h));
  EXPECT_EQ(block_work(h), 16u);

  // Already meeting its target: nothing changes.
  const BlockHeader mined = h;
  EXPECT_EQ(mine_nonce(h), 17u);
  EXPECT_EQ(h, mined);
}

TEST(Block, TargetsAndTheStrictComparison) {
  struct Case {
    std::uint32_t difficulty;
    Hash32 hash;
    bool meets;
  };
  // The target for difficulty d is d zero bits followed by ones, and a hash must be strictly below
  // it. At 255 the target is 1, which only the zero hash beats; from 256 on it is 0, which nothing
  // can be below.
  const std::vector<Case> cases = {
      {0, hash_of(0xFF, 0xFF), false},
      {0, hash_of(0xFF, 0xFE), true},
      {8, hash_of(0x00, 0xFF), false},  // the one value with 8 zero bits that is not below
      {8, hash_of(0x00, 0x00), true},
      {8, hash_of(0x01, 0x00), false},
      {4, hash_of(0x0F, 0x00), true},
      {4, hash_of(0x10, 0x00), false},
      {255, hash_of(0x00, 0x00), true},
      {256, hash_of(0x00, 0x00), false},
      {1000, hash_of(0x00, 0x00), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_below_target(c.hash, pow_target(c.difficulty)), c.meets) << "difficulty " << c.difficulty;
  }
  EXPECT_EQ(to_hex(pow_target(9)), "007f" + std::string(60, 'f'));
  EXPECT_EQ(to_hex(pow_target(256)), std::string(64, '0'));
  EXPECT_EQ(to_hex(pow_target(0)), std::string(64, 'f'));
}

// The midstate search must find exactly what hashing every full header text finds.
TEST(Block, MiningMatchesAPlainSearchAndWrapsTheNonce) {
  for (std::uint64_t height = 0; height < 20; ++height) {
    // Height and starting nonce change together, so the search meets header texts of different
    // lengths, with nonces of one to five digits.
    BlockHeader h{1, kZero, "m" + std::to_string(height), 1700000000 + height, 7, height * 1000, height};
    BlockHeader plain = h;
    while (!meets_pow(plain)) ++plain.nonce;
    EXPECT_EQ(mine_nonce(h), plain.nonce);
    EXPECT_EQ(h, plain);
  }

  // Starting at the last nonce: it is tried, then nonce 0 with the next timestamp.
  int wrapped = 0;
  // At difficulty 1 about half of all hashes pass, so some heights succeed at the last nonce and
  // others must wrap. The loop goes on until two have wrapped.
  for (std::uint64_t height = 0; height < 64 && wrapped < 2; ++height) {
    BlockHeader h{1, kZero, kZero, 500, 1, UINT64_MAX, height};
    if (meets_pow(h)) {
      EXPECT_EQ(mine_nonce(h), UINT64_MAX);
      EXPECT_EQ(h.timestamp, 500u);
      continue;
    }
    ++wrapped;
    const std::uint64_t nonce = mine_nonce(h);
    EXPECT_EQ(h.timestamp, 501u);
    EXPECT_EQ(h.nonce, nonce);
    // The plain search begins where the wrapped one should: timestamp 501, nonce 0. Equal nonces
    // show that none was skipped after the wrap.
    BlockHeader check{1, kZero, kZero, 501, 1, 0, height};
    while (!meets_pow(check)) ++check.nonce;
    EXPECT_EQ(nonce, check.nonce);
  }
  // Without this the test could pass with the wrap never tried.
  EXPECT_EQ(wrapped, 2);
}

TEST(Block, WorkCountsExtraZeroBits) {
  BlockHeader h = golden_header();
  // Find a header whose hash begins 0x00 0x1?: 11 leading zero bits.
  while (!(header_hash(h)[0] == 0 && (header_hash(h)[1] >> 4) == 1)) ++h.nonce;
  EXPECT_EQ(leading_zero_bits(header_hash(h)), 11u);
  // Extra zero bits add 2^extra - 1: 11 bits at difficulty 4 are 7 extra, so 127 on top of 16.
  EXPECT_EQ(block_work(h), 16u + 127u);

  // From difficulty 127 on the work stays at the largest 128-bit value instead of overflowing. The
  // difficulty is part of the header text, so each change also gives another hash.
  for (std::uint32_t d : {127u, 128u, 300u}) {
    h.difficulty = d;
    EXPECT_EQ(block_work(h), U128_MAX) << d;
  }
  h.difficulty = 126;
  EXPECT_EQ(block_work(h), static_cast<u128>(1) << 126);

  EXPECT_EQ(leading_zero_bits(hash_of(0x00, 0x00)), 256u);
  EXPECT_EQ(leading_zero_bits(hash_of(0x80, 0x00)), 0u);
  EXPECT_EQ(leading_zero_bits(hash_of(0x01, 0x00)), 7u);
}

TEST(Block, NextTimestamp) {
  const std::uint64_t now = unix_now();
  // A parent ahead of the clock gives its own time plus one; the 1000 seconds of distance keep a
  // clock tick during the test from mattering. At UINT64_MAX there is no next second, so the value
  // stays.
  EXPECT_EQ(next_block_timestamp(now + 1000), now + 1001);
  EXPECT_EQ(next_block_timestamp(UINT64_MAX), UINT64_MAX);
  EXPECT_GE(next_block_timestamp(0), now);
}

// An unsigned transfer with placeholder texts. It has the right shape for txids and structure
// checks, and n makes each txid different.
Transaction transfer(std::uint32_t n) {
  Transaction tx;
  tx.version = 1;
  tx.inputs = {TxInput{"p" + std::to_string(n), n, "s", "k"}};
  tx.outputs = {TxOutput{n, "a"}};
  return tx;
}

TEST(Block, MerkleRoot) {
  const Transaction cb = build_coinbase_tx_no_fees(100000000, "tqeln1hfupd0u0q8875s2pgr09mt3zywcqxcdrg7py3a", 1);
  const std::vector<Transaction> one = {cb};
  EXPECT_EQ(compute_merkle_root(one), "439190916b21742ffe67a542da72c69aea4af3c6d2089ab68a69623888ee67f2");
  EXPECT_EQ(compute_merkle_root({}), kZero);

  const std::vector<Transaction> three = {cb, transfer(1), transfer(2)};
  const Hash32 t0 = compute_txid(three[0]), t1 = compute_txid(three[1]), t2 = compute_txid(three[2]);
  // With an odd count the last txid is paired with itself, so three transactions give the pairs
  // (t0, t1) and (t2, t2).
  EXPECT_EQ(compute_merkle_root(three), to_hex(merkle_pair_hash(merkle_pair_hash(t0, t1), merkle_pair_hash(t2, t2))));

  // A pair is hashed over its 64 raw bytes, not over their hex text.
  std::vector<std::uint8_t> joined(t0.begin(), t0.end());
  joined.insert(joined.end(), t1.begin(), t1.end());
  EXPECT_EQ(merkle_pair_hash(t0, t1), sha256d(joined));
  const std::vector<Hash32> level = {t0, t1, t2};
  EXPECT_EQ(merkle_pair_hashes(level), (std::vector<Hash32>{merkle_pair_hash(t0, t1), merkle_pair_hash(t2, t2)}));
}

TEST(Block, StructureCheckOrder) {
  const Transaction cb = build_coinbase_tx_no_fees(50, "m", 3);
  auto block_of = [](std::vector<Transaction> txs) {
    Block b;
    // The root must be taken before the list is moved into the block. It covers broken
    // transactions too, so such a block passes the root comparison and reaches the check of its
    // transactions.
    b.header = BlockHeader{1, kZero, compute_merkle_root(txs), 1, 1, 0, 3};
    b.transactions = std::move(txs);
    return b;
  };
  Block upper = block_of({cb});
  // The same root in capital letters is refused, since the comparison is of text and not of hash
  // values.
  std::transform(upper.header.merkle_root.begin(), upper.header.merkle_root.end(), upper.header.merkle_root.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  Transaction no_outputs = transfer(1);
  no_outputs.outputs.clear();
  Transaction no_inputs = transfer(2);
  no_inputs.inputs.clear();
  Block wrong_root = block_of({cb, transfer(1)});
  wrong_root.header.merkle_root = "x";

  // The number in a message counts from 0 with the coinbase included, so "İşlem 1" is the
  // transaction right after it.
  const std::vector<std::pair<Block, std::string>> cases = {
      {block_of({}), "Blok boş — en az coinbase işlemi gerekli"},
      {block_of({transfer(1), cb}), "İlk işlem coinbase değil"},
      {upper, "Merkle root uyuşmuyor: header=" + upper.header.merkle_root + " hesaplanan=" + compute_merkle_root(upper.transactions)},
      {wrong_root, "Merkle root uyuşmuyor: header=x hesaplanan=" + compute_merkle_root(wrong_root.transactions)},
      {block_of({cb, no_outputs}), "İşlem 1 geçersiz yapıda"},
      {block_of({cb, transfer(1), no_inputs}), "İşlem 2 geçersiz yapıda"},
      {block_of({cb, transfer(1), cb}), "ok"},  // later coinbases are not this check's concern
  };
  for (const auto& [block, expected] : cases) {
    auto status = check_block_structure(block);
    EXPECT_EQ(status ? std::string("ok") : status.error(), expected);
  }
}

}  // namespace
}  // namespace qeln
