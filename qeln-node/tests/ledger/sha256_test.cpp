/*
 * Checks the one-shot hashes sha256 and sha256d against fixed digests, for text and for byte
 * vectors, and then the incremental Sha256 class. The incremental tests split one message at each
 * position and branch copies off a half-fed state, expecting the one-shot result each time.
 */
#include "ledger/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/hex.h"

namespace qeln {
namespace {

std::string hex(const Hash32& h) { return to_hex(h); }

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string single;
    // The hash of the first digest's 32 raw bytes, not of its hex text.
    std::string twice;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.input)), c.single) << c.input;
    EXPECT_EQ(hex(sha256d(c.input)), c.twice) << c.input;
    std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(hex(sha256(bytes)), c.single);
    EXPECT_EQ(hex(sha256d(bytes)), c.twice);
  }
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding gets a block of its own.
  EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, IncrementalMatchesOneShotAcrossBlockBoundaries) {
  // These 56 bytes leave no room for the padding: with the 0x80 byte and the 8-byte length they
  // come to 65, which spills into a second block.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  for (std::size_t split = 0; split <= text.size(); ++split) {
    Sha256 h;
    h.update(std::string_view(text).substr(0, split));
    // The rest goes in as bytes after a text part, so both update overloads feed one state. Splits
    // 0 and 56 make one of the parts empty.
    std::vector<std::uint8_t> rest(text.begin() + static_cast<std::ptrdiff_t>(split), text.end());
    h.update(rest);
    EXPECT_EQ(hex(h.finish()), expected) << split;
  }
}

TEST(Sha256, CopiedMidstateIsIndependentOfTheOriginal) {
  // A prefix longer than one 64-byte block, so the copy carries a processed
  // block and a partial buffer.
  const std::string prefix(100, 'p');
  Sha256 base;
  base.update(prefix);

  // At this point 64 bytes are processed and 36 are buffered; a copy sharing either with base
  // would mix "one", "two" and "three".
  Sha256 first = base;
  first.update("one");
  Sha256 second = base;
  second.update("two");
  EXPECT_EQ(first.finish(), sha256(prefix + "one"));
  EXPECT_EQ(second.finish(), sha256(prefix + "two"));

  // The original was not disturbed by its copies.
  base.update("three");
  EXPECT_EQ(base.finish(), sha256(prefix + "three"));
}

}  // namespace
}  // namespace qeln
