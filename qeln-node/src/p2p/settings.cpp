#include "p2p/settings.h"

#include <algorithm>
#include <atomic>

namespace qeln::p2p {
namespace {

std::atomic<std::uint32_t> g_network_magic{kDefaultNetworkMagic};
std::atomic<std::uint64_t> g_max_message_size_bytes{kDefaultMaxMessageSizeBytes};
std::atomic<std::uint64_t> g_read_timeout_ms{kDefaultReadTimeoutMs};
std::atomic<std::uint64_t> g_write_timeout_ms{kDefaultWriteTimeoutMs};
std::atomic<std::uint64_t> g_ban_duration_seconds{kDefaultBanDurationSeconds};
std::atomic<std::int32_t> g_bad_peer_ban_threshold{kDefaultBadPeerBanThreshold};

constexpr auto kOrder = std::memory_order_relaxed;

}  // namespace

void set_network_magic(std::uint32_t magic) { g_network_magic.store(magic, kOrder); }

void set_p2p_limits(const P2PLimits& limits) {
  g_max_message_size_bytes.store(std::max<std::uint64_t>(limits.max_message_size_bytes, 1), kOrder);
  g_read_timeout_ms.store(std::max<std::uint64_t>(limits.read_timeout_ms, 1), kOrder);
  g_write_timeout_ms.store(std::max<std::uint64_t>(limits.write_timeout_ms, 1), kOrder);
  g_ban_duration_seconds.store(std::max<std::uint64_t>(limits.ban_duration_seconds, 1), kOrder);
  g_bad_peer_ban_threshold.store(std::min<std::int32_t>(limits.bad_peer_ban_threshold, -1), kOrder);
}

std::uint32_t network_magic() { return g_network_magic.load(kOrder); }
std::uint64_t max_message_size_bytes() { return g_max_message_size_bytes.load(kOrder); }
std::uint64_t read_timeout_ms() { return g_read_timeout_ms.load(kOrder); }
std::uint64_t write_timeout_ms() { return g_write_timeout_ms.load(kOrder); }
std::uint64_t ban_duration_seconds() { return g_ban_duration_seconds.load(kOrder); }
std::int32_t bad_peer_ban_threshold() { return g_bad_peer_ban_threshold.load(kOrder); }

}  // namespace qeln::p2p
