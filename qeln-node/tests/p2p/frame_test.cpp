/*
 * Checks the frame codec against literal bytes and exact error texts. A frame is an eight-byte
 * header, the magic and then the payload length, both big-endian, followed by a payload that must
 * be UTF-8. Encoding is checked in one step, decoding in the stages a reader goes through: header,
 * announced length, then magic and payload. The size limits and the expected magic are settings
 * shared across tests, so a test that changes them puts the defaults back.
 */
#include "p2p/frame.h"

#include <gtest/gtest.h>

#include "fake_peer.h"
#include "ledger/text.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

using testing::ScopedP2PLimits;

TEST(FrameCodecTest, EncodeLayoutAndRefusals) {
  auto frame = encode_frame("{}", 0x51454C4E);
  ASSERT_TRUE(frame);
  // The explicit size of 10 keeps the zero bytes of the length, where a plain C string would end
  // after "QELN".
  EXPECT_EQ(*frame, std::string("QELN\0\0\0\x02{}", 10));

  // The first limit is the largest payload: at 4, "abcd" just fits and "abcde" is refused.
  ScopedP2PLimits limits({4, 8000, 8000, 300, -3});
  struct Case {
    std::string payload;
    const char* error;  // nullptr: encodes
  };
  const Case cases[] = {
      {"", "frame payload cannot be empty"},
      {"abcd", nullptr},
      {"abcde", "frame payload too large: size=5 max=4"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_frame(c.payload, 0);
    if (c.error) {
      ASSERT_FALSE(encoded) << c.payload;
      EXPECT_EQ(encoded.error(), c.error);
    } else {
      ASSERT_TRUE(encoded) << encoded.error();
      EXPECT_EQ(encoded->size(), c.payload.size() + 8);
    }
  }
}

TEST(FrameCodecTest, HeaderLengthAndPayloadChecks) {
  // The length bytes 00 01 00 02 give 65536 + 2 = 65538, so a wrong byte order would show.
  const std::uint8_t bytes[8] = {0x51, 0x45, 0x4C, 0x4E, 0x00, 0x01, 0x00, 0x02};
  const FrameHeader header = decode_frame_header(bytes);
  EXPECT_EQ(header.magic, 0x51454C4Eu);
  EXPECT_EQ(header.length, 65538u);

  ScopedP2PLimits limits({10, 8000, 8000, 300, -3});
  EXPECT_TRUE(check_frame_length(1));
  EXPECT_TRUE(check_frame_length(10));
  auto zero = check_frame_length(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, NetErrorKind::invalid_data);
  EXPECT_EQ(zero.error().message, "p2p frame payload length cannot be zero");
  auto big = check_frame_length(11);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "p2p frame payload too large: size=11 max=10");

  struct Case {
    std::uint32_t magic;
    std::string payload;
    const char* error;
  };
  // The third case is wrong in both magic and payload, which pins the order of the checks. An
  // index in an error is where the bad sequence starts, not the byte that breaks it: 1 for the
  // surrogate after "a".
  const Case cases[] = {
      {0x51454C4E, "{\"a\":\"\xc3\xa9\"}", nullptr},
      {7, "{}", "frame network magic mismatch: expected=1363496014 got=7"},
      {7, "\xff", "frame network magic mismatch: expected=1363496014 got=7"},  // magic first
      {0x51454C4E, "ab\xff", "frame payload utf8 invalid: invalid utf-8 sequence from index 2"},
      {0x51454C4E, "a\xed\xa0\x80", "frame payload utf8 invalid: invalid utf-8 sequence from index 1"},
      {0x51454C4E, "\xc3", "frame payload utf8 invalid: invalid utf-8 sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto checked = check_frame_payload(c.magic, c.payload);
    if (!c.error) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(*checked, c.payload);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, NetErrorKind::invalid_data);
    EXPECT_EQ(checked.error().message, c.error);
  }
}

TEST(FrameCodecTest, Utf8Validation) {
  struct Case {
    std::string text;
    std::size_t valid_up_to;
  };
  // npos means the whole text is valid.
  const Case cases[] = {
      {"", std::string::npos},
      {"plain", std::string::npos},
      {"\xf0\x9f\x98\x80", std::string::npos},  // U+1F600
      {"\xf4\x8f\xbf\xbf", std::string::npos},  // U+10FFFF
      {"\xf4\x90\x80\x80", 0},                  // above U+10FFFF
      {"\xc0\x80", 0},                          // overlong NUL
      {"x\xe0\x80\x80", 1},                     // overlong
      {"ok\x80", 2},                            // lone continuation
      {"\xe2\x82", 0},                          // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid_up_to(c.text), c.valid_up_to) << c.text;
}

TEST(FrameCodecTest, MessageMagic) {
  EXPECT_TRUE(check_message_magic(0x51454C4E));
  auto wrong = check_message_magic(0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "network magic mismatch: expected=1363496014 got=0");
  // The same 0 refused above now passes, as the check follows the current setting. An ASSERT
  // failing here would return before the default is restored.
  set_network_magic(0);
  EXPECT_TRUE(check_message_magic(0));
  set_network_magic(kDefaultNetworkMagic);
}

}  // namespace
}  // namespace qeln::p2p
