/*
 * Keeps the peer-to-peer settings as one atomic per value, so that a reader on any thread takes no
 * lock. The setters clamp values as they come in, and the getters hand out what was stored. Only
 * first_byte_timeout_ms works something out when read, joining a policy value with a limit. The
 * values are atomic one by one and not as a group, so a reader running beside a setter can see a
 * mix of old and new ones.
 */
#include "p2p/settings.h"

#include <algorithm>
#include <atomic>

namespace qeln::p2p {
namespace {

std::atomic<std::uint32_t> g_network_magic{kDefaultNetworkMagic};
// The atomics built from these constexpr defaults are initialised before any dynamic initialiser
// runs, so early readers get the defaults and not zeros. The defaults do not pass through the
// setters' clamps.
constexpr P2PLimits kDefaultLimits{};
std::atomic<std::uint64_t> g_max_message_size_bytes{kDefaultLimits.max_message_size_bytes};
std::atomic<std::uint64_t> g_read_timeout_ms{kDefaultLimits.read_timeout_ms};
std::atomic<std::uint64_t> g_write_timeout_ms{kDefaultLimits.write_timeout_ms};
std::atomic<std::uint64_t> g_ban_duration_seconds{kDefaultLimits.ban_duration_seconds};
std::atomic<std::int32_t> g_bad_peer_ban_threshold{kDefaultLimits.bad_peer_ban_threshold};

// Relaxed order keeps each load and store whole but orders nothing between them: a thread that
// sees a new read timeout may still see the old write timeout. Other data must not be published
// through these values.
constexpr auto kOrder = std::memory_order_relaxed;

constexpr P2PPolicy kDefaultPolicy{};
std::atomic<std::uint64_t> g_first_byte_timeout_ms{kDefaultPolicy.first_byte_timeout_ms};
std::atomic<std::uint64_t> g_loopback_first_byte_timeout_ms{kDefaultPolicy.loopback_first_byte_timeout_ms};
std::atomic<std::uint64_t> g_connections_per_address{kDefaultPolicy.max_connections_per_address};
std::atomic<std::uint64_t> g_loopback_connections_per_address{kDefaultPolicy.max_loopback_connections_per_address};
std::atomic<std::uint64_t> g_announcements_per_hour{kDefaultPolicy.announcements_per_source_per_hour};
std::atomic<std::uint64_t> g_loopback_announcements_per_hour{
    kDefaultPolicy.loopback_announcements_per_source_per_hour};
std::atomic<std::uint64_t> g_orphan_height_above_tip{kDefaultPolicy.max_orphan_height_above_tip};
std::atomic<std::uint64_t> g_sync_memory_bytes{kDefaultPolicy.max_sync_memory_bytes};
std::atomic<std::uint64_t> g_sync_min_rate{kDefaultPolicy.min_sync_bytes_per_second};

std::uint64_t at_least_one(std::uint64_t v) { return std::max<std::uint64_t>(v, 1); }

}  // namespace

void set_network_magic(std::uint32_t magic) { g_network_magic.store(magic, kOrder); }

void set_p2p_limits(const P2PLimits& limits) {
  g_max_message_size_bytes.store(std::max<std::uint64_t>(limits.max_message_size_bytes, 1), kOrder);
  g_read_timeout_ms.store(std::max<std::uint64_t>(limits.read_timeout_ms, 1), kOrder);
  g_write_timeout_ms.store(std::max<std::uint64_t>(limits.write_timeout_ms, 1), kOrder);
  g_ban_duration_seconds.store(std::max<std::uint64_t>(limits.ban_duration_seconds, 1), kOrder);
  // Here the bound is an upper one, hence min: -100 stays -100, while 20 becomes -1.
  g_bad_peer_ban_threshold.store(std::min<std::int32_t>(limits.bad_peer_ban_threshold, -1), kOrder);
}

void set_p2p_policy(const P2PPolicy& p) {
  g_first_byte_timeout_ms.store(at_least_one(p.first_byte_timeout_ms), kOrder);
  g_loopback_first_byte_timeout_ms.store(at_least_one(p.loopback_first_byte_timeout_ms), kOrder);
  g_connections_per_address.store(at_least_one(p.max_connections_per_address), kOrder);
  g_loopback_connections_per_address.store(at_least_one(p.max_loopback_connections_per_address), kOrder);
  // These skip at_least_one because 0 has a meaning of its own: clamped, a refusal of every
  // announcement would become one an hour.
  g_announcements_per_hour.store(p.announcements_per_source_per_hour, kOrder);
  g_loopback_announcements_per_hour.store(p.loopback_announcements_per_source_per_hour, kOrder);
  g_orphan_height_above_tip.store(p.max_orphan_height_above_tip, kOrder);
  g_sync_memory_bytes.store(at_least_one(p.max_sync_memory_bytes), kOrder);
  g_sync_min_rate.store(p.min_sync_bytes_per_second, kOrder);
}

// Builds the record field by field, so a field left out here would silently come back with its
// default. Clamped values are returned as clamped: a cap set as 0 reads as 1.
P2PPolicy p2p_policy() {
  P2PPolicy p;
  p.first_byte_timeout_ms = g_first_byte_timeout_ms.load(kOrder);
  p.loopback_first_byte_timeout_ms = g_loopback_first_byte_timeout_ms.load(kOrder);
  p.max_connections_per_address = g_connections_per_address.load(kOrder);
  p.max_loopback_connections_per_address = g_loopback_connections_per_address.load(kOrder);
  p.announcements_per_source_per_hour = g_announcements_per_hour.load(kOrder);
  p.loopback_announcements_per_source_per_hour = g_loopback_announcements_per_hour.load(kOrder);
  p.max_orphan_height_above_tip = g_orphan_height_above_tip.load(kOrder);
  p.max_sync_memory_bytes = g_sync_memory_bytes.load(kOrder);
  p.min_sync_bytes_per_second = g_sync_min_rate.load(kOrder);
  return p;
}

// The cap is applied on reading and not in a setter, so the limits and the policy may be set in
// either order. With a policy value of 10000 and a read timeout of 5000 this gives 5000, while
// p2p_policy still reports 10000.
std::uint64_t first_byte_timeout_ms(bool loopback) {
  const auto& chosen = loopback ? g_loopback_first_byte_timeout_ms : g_first_byte_timeout_ms;
  return std::min(chosen.load(kOrder), read_timeout_ms());
}

std::uint32_t network_magic() { return g_network_magic.load(kOrder); }
std::uint64_t max_message_size_bytes() { return g_max_message_size_bytes.load(kOrder); }
std::uint64_t read_timeout_ms() { return g_read_timeout_ms.load(kOrder); }
std::uint64_t write_timeout_ms() { return g_write_timeout_ms.load(kOrder); }
std::uint64_t ban_duration_seconds() { return g_ban_duration_seconds.load(kOrder); }
std::int32_t bad_peer_ban_threshold() { return g_bad_peer_ban_threshold.load(kOrder); }

}  // namespace qeln::p2p
