/*
 * Checks the hex text conversions in both directions and the exact error texts of the decoder.
 * Encoding gives lowercase, decoding takes either case, and failures come back as a value holding
 * a message.
 */
#include "ledger/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeln {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(hex_decode("00017f80abff").value(), bytes);
  EXPECT_EQ(hex_decode("00017F80ABFF").value(), bytes);
  EXPECT_EQ(hex_decode("00017f80AbFf").value(), bytes);
  EXPECT_TRUE(hex_decode("").value().empty());

  std::vector<std::uint8_t> all(256);
  // The counter is an int because an 8-bit one would wrap at 255 and never end the loop.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(to_hex(all)).value(), all);
}

TEST(Hex, DecodeErrorsNameTheProblemExactly) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count characters from 0, not byte pairs. The byte 0xff is reported as U+00FF, which
  // is c3 bf in UTF-8.
  const std::vector<Case> cases = {
      {"abc", "Odd number of digits"},
      // Length is judged before any character.
      {"zzz", "Odd number of digits"},
      {"01234g", "Invalid character 'g' at position 5"},
      {"g1234g", "Invalid character 'g' at position 0"},
      {"00 0", "Invalid character ' ' at position 2"},
      {"0x00", "Invalid character 'x' at position 1"},
      {std::string("0\0", 2), std::string("Invalid character '") + '\0' + "' at position 1"},
      // A byte above 0x7f is shown as the character with that code.
      {"00\xff" "0", "Invalid character '\xc3\xbf' at position 2"},
      {"\xc3\xa7" "00", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qeln
