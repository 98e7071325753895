#pragma once
// Process-wide peer-to-peer settings. They hold the built-in values below
// until the node's start-up copies the configuration into them, once, before
// any command runs or any peer task starts; afterwards they are only read (no
// lock needed; stored as relaxed atomics so a stray late write is still safe).

#include <cstdint>

namespace qeln::p2p {

inline constexpr std::uint32_t kDefaultNetworkMagic = 0x51454C4E;  // "QELN" big-endian
inline constexpr std::uint64_t kDefaultMaxMessageSizeBytes = 4194304;
inline constexpr std::uint64_t kDefaultReadTimeoutMs = 8000;
inline constexpr std::uint64_t kDefaultWriteTimeoutMs = 8000;
inline constexpr std::uint64_t kDefaultBanDurationSeconds = 300;
inline constexpr std::int32_t kDefaultBadPeerBanThreshold = -3;

// The five limits of the configuration's p2p section, as given.
struct P2PLimits {
  std::uint64_t max_message_size_bytes = kDefaultMaxMessageSizeBytes;
  std::uint64_t read_timeout_ms = kDefaultReadTimeoutMs;
  std::uint64_t write_timeout_ms = kDefaultWriteTimeoutMs;
  std::uint64_t ban_duration_seconds = kDefaultBanDurationSeconds;
  std::int32_t bad_peer_ban_threshold = kDefaultBadPeerBanThreshold;
};

// Stores the magic unchanged (0 included); every frame and message carries it.
void set_network_magic(std::uint32_t magic);

// Stores the limits: each unsigned value as at least 1 (0 becomes 1), the ban
// threshold as min(value, -1) (0 and positive values become -1).
void set_p2p_limits(const P2PLimits& limits);

std::uint32_t network_magic();
std::uint64_t max_message_size_bytes();
std::uint64_t read_timeout_ms();
std::uint64_t write_timeout_ms();
std::uint64_t ban_duration_seconds();
std::int32_t bad_peer_ban_threshold();
// The seventh setting, reject_orphan_txs, belongs to the mempool policy:
// reject_orphan_txs_enabled() in ledger/mempool.h.

// What the node grants one peer: how long a connection may stay silent, how
// many connections and new known-peer entries one address gets (loopback
// carries every Tor hidden-service peer, so it gets more: a request through
// Tor arrives a whole circuit round trip after its connection), how far
// above the tip a parked block may be, and how many bytes of blocks one sync
// may hold.
struct P2PPolicy {
  std::uint64_t first_byte_timeout_ms = 3000;
  std::uint64_t loopback_first_byte_timeout_ms = 8000;
  std::uint64_t max_connections_per_address = 8;
  std::uint64_t max_loopback_connections_per_address = 32;
  std::uint64_t announcements_per_source_per_hour = 4;
  std::uint64_t loopback_announcements_per_source_per_hour = 32;
  std::uint64_t max_orphan_height_above_tip = 2048;
  std::uint64_t max_sync_memory_bytes = 256u * 1024 * 1024;
  friend bool operator==(const P2PPolicy&, const P2PPolicy&) = default;
};

// Stores the policy: the time-outs, the two connection caps and the sync
// memory as at least 1 (0 becomes 1); the other values unchanged (0 refuses
// every announcement, or every block above the tip).
void set_p2p_policy(const P2PPolicy& policy);
P2PPolicy p2p_policy();

// The silence allowed before a request's first byte from a peer (loopback or
// not): the policy's, never longer than read_timeout_ms.
std::uint64_t first_byte_timeout_ms(bool loopback);

}  // namespace qeln::p2p
