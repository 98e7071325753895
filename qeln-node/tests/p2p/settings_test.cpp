/*
 * Pins the built-in P2P settings and the way the setters clamp a value before the getters return
 * it. Settings outlive a test, so each test reads the defaults before its first write and restores
 * them at the end.
 */
#include "p2p/settings.h"

#include <gtest/gtest.h>

#include <climits>

namespace qeln::p2p {
namespace {

// The settings are process-wide: this is the only test that writes them, and
// it puts the built-in values back.
TEST(P2PSettingsTest, BuiltInValuesThenClampedCopies) {
  EXPECT_EQ(network_magic(), 0x51454C4Eu);
  EXPECT_EQ(max_message_size_bytes(), 4194304u);
  EXPECT_EQ(read_timeout_ms(), 8000u);
  EXPECT_EQ(write_timeout_ms(), 8000u);
  EXPECT_EQ(ban_duration_seconds(), 300u);
  EXPECT_EQ(bad_peer_ban_threshold(), -3);

  // The magic is stored as given, with no lower bound, unlike the limits below.
  set_network_magic(0);
  EXPECT_EQ(network_magic(), 0u);

  struct Case {
    P2PLimits given;
    P2PLimits stored;
  };
  // A zero size or time is raised to 1, and large values pass unchanged. A threshold above -1
  // becomes -1, so 5 and 0 both end there, while -10 stays.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, {1, 1, 1, 1, -1}},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, -1}},
      {{10, 20, 30, 40, -1}, {10, 20, 30, 40, -1}},
      {{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -10}, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, -10}},
      {{5, 5, 5, 5, INT32_MIN}, {5, 5, 5, 5, INT32_MIN}},
      {{5, 5, 5, 5, INT32_MAX}, {5, 5, 5, 5, -1}},
  };
  for (const auto& c : cases) {
    set_p2p_limits(c.given);
    EXPECT_EQ(max_message_size_bytes(), c.stored.max_message_size_bytes);
    EXPECT_EQ(read_timeout_ms(), c.stored.read_timeout_ms);
    EXPECT_EQ(write_timeout_ms(), c.stored.write_timeout_ms);
    EXPECT_EQ(ban_duration_seconds(), c.stored.ban_duration_seconds);
    EXPECT_EQ(bad_peer_ban_threshold(), c.stored.bad_peer_ban_threshold);
  }
  set_network_magic(kDefaultNetworkMagic);
  set_p2p_limits(P2PLimits{});
}

TEST(P2PSettingsTest, PolicyDefaultsThenClampedCopies) {
  EXPECT_EQ(p2p_policy(), P2PPolicy{});
  EXPECT_EQ(p2p_policy(), (P2PPolicy{3000, 8000, 8, 32, 4, 32, 2048, 268435456}));
  struct Case {
    P2PPolicy given;
    P2PPolicy stored;
  };
  // The fifth to seventh fields may be 0; the others are raised to 1.
  const Case cases[] = {
      // No time-out, cap or memory of 0: 0 connections would lock everyone out.
      {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 0, 0, 1}},
      {{10, 11, 2, 3, 4, 5, 6, 7}, {10, 11, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    set_p2p_policy(c.given);
    EXPECT_EQ(p2p_policy(), c.stored);
  }
  // The first byte never gets longer than a whole read.
  set_p2p_policy(P2PPolicy{});
  // Both values fit within the default read time-out of 8000, so neither is cut.
  EXPECT_EQ(first_byte_timeout_ms(false), 3000u);
  EXPECT_EQ(first_byte_timeout_ms(true), 8000u);
  // With a read time-out of 500, the smaller value wins over both 3000 and 8000.
  set_p2p_limits(P2PLimits{4194304, 500, 8000, 300, -3});
  EXPECT_EQ(first_byte_timeout_ms(false), 500u);
  EXPECT_EQ(first_byte_timeout_ms(true), 500u);
  set_p2p_limits(P2PLimits{});
}

}  // namespace
}  // namespace qeln::p2p
