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

}  // namespace qeln::p2p
