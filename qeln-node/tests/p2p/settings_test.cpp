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

  set_network_magic(0);
  EXPECT_EQ(network_magic(), 0u);

  struct Case {
    P2PLimits given;
    P2PLimits stored;
  };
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

}  // namespace
}  // namespace qeln::p2p
