/*
 * Checks the bech32 encoder at three levels: whole strings with their checksum, the expansion of
 * the hrp that the checksum covers, and the regrouping of bits between bytes and 5-bit values. The
 * known strings are given by their data characters, so a helper first turns these back into bytes
 * with convert_bits, and the encoder must arrive at the same characters again. Failures come back
 * as values, and their exact text is compared.
 */
#include "ledger/bech32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeln {
namespace {

// The data characters of a bech32 string back to bytes (whole bytes only).
std::vector<std::uint8_t> bytes_of_data_part(std::string_view chars) {
  const std::string alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::vector<std::uint8_t> values;
  // The position in the alphabet is the 5-bit value: 'q' gives 0 and 'l' gives 31. A character
  // outside it would give npos, cut to 255, which does not fit in 5 bits.
  for (char c : chars) values.push_back(static_cast<std::uint8_t>(alphabet.find(c)));
  return convert_bits(values, 5, 8, false).value();
}

TEST(Bech32, EncodesKnownStrings) {
  EXPECT_EQ(bech32_encode("a", {}).value(), "a12uel5l");
  struct Case {
    std::string hrp;
    std::string data_chars;
    std::string expected;
  };
  // The data parts have 32 and 48 characters, 160 and 240 bits, so they come to exactly 20 and 30
  // bytes with no bits left over.
  const std::vector<Case> cases = {
      {"abcdef", "qpzry9x8gf2tvdw0s3jn54khce6mua7l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"},
      {"split", "checkupstagehandshakeupstreamerranterredcaperred",
       "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bech32_encode(c.hrp, bytes_of_data_part(c.data_chars)).value(), c.expected) << c.hrp;
  }
}

TEST(Bech32, HrpIsRequiredAndKeptAsGiven) {
  auto empty = bech32_encode("", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "hrp boş olamaz");

  // No case folding: the checksum covers the bytes as given.
  std::string upper = bech32_encode("A", {}).value();
  EXPECT_TRUE(upper.starts_with("A1"));
  EXPECT_NE(upper.substr(2), std::string("2uel5l"));
  EXPECT_TRUE(bech32_encode("x y", {}).value().starts_with("x y1"));
  // No length limit.
  EXPECT_EQ(bech32_encode("tqeln", std::vector<std::uint8_t>(200, 0)).value().size(), 5 + 1 + 320 + 6u);
}

TEST(Bech32, HrpExpansion) {
  // The high three bits of each character come first, then a 0, then the low five: 'a' is 97, so
  // 97 >> 5 = 3 and 97 & 31 = 1.
  EXPECT_EQ(bech32_hrp_expand("abc"), (std::vector<std::uint8_t>{3, 3, 3, 0, 1, 2, 3}));
  EXPECT_EQ(bech32_hrp_expand(""), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(bech32_hrp_expand("\xff"), (std::vector<std::uint8_t>{7, 0, 31}));
}

TEST(Bech32, ConvertBits) {
  struct Case {
    std::vector<std::uint8_t> in;
    unsigned from, to;
    bool pad;
    std::vector<std::uint8_t> out;
    std::string error;
  };
  // 0xff regroups as 11111 and 111; padding fills the second to 11100, hence {31, 28}. On the way
  // back the two spare bits must be zero: 28 leaves 00 and passes, 29 leaves 01 and is refused.
  const std::vector<Case> cases = {
      {{0xff}, 8, 5, true, {31, 28}, ""},
      {{}, 8, 5, true, {}, ""},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, 8, 5, false, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {{31, 28}, 5, 8, false, {0xff}, ""},
      {{0xff}, 8, 5, false, {}, "dolgu bitleri geçersiz"},  // leftover bits not zero
      {{31}, 5, 8, false, {}, "dolgu bitleri geçersiz"},    // a whole input value left over
      {{31, 29}, 5, 8, false, {}, "dolgu bitleri geçersiz"},
      {{31, 32}, 5, 8, true, {}, "geçersiz byte değeri"},
      {{2}, 1, 8, true, {}, "geçersiz byte değeri"},
      {{1, 0, 1}, 1, 2, true, {2, 2}, ""},
  };
  for (const auto& c : cases) {
    auto r = convert_bits(c.in, c.from, c.to, c.pad);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Bech32, ConvertBitsRoundTrips) {
  for (std::size_t len = 0; len <= 41; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto five = convert_bits(bytes, 8, 5, true).value();
    // The bit count divided by 5, rounded up: 1 byte gives 2 values, 5 bytes give 8.
    EXPECT_EQ(five.size(), (len * 8 + 4) / 5);
    EXPECT_EQ(convert_bits(five, 5, 8, false).value(), bytes) << len;
  }
}

}  // namespace
}  // namespace qeln
