#pragma once
// Process-wide peer-to-peer settings. They hold the configuration's defaults
// until the node's start-up copies the configuration into them, once, before
// any command runs or any peer task starts; afterwards they are only read (no
// lock needed; stored as relaxed atomics so a stray late write is still safe).

#include <cstdint>

#include "runtime/config.h"

namespace qeln::p2p {

// The records are the configuration's (runtime/config.h), which its p2p
// section extends.
using qeln::kDefaultNetworkMagic;
using qeln::P2PLimits;
using qeln::P2PPolicy;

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

// Stores the policy: the time-outs, the two connection caps and the sync
// memory as at least 1 (0 becomes 1); the other values unchanged (0 refuses
// every announcement, or every block above the tip; a sync pace of 0 lets
// any pace do).
void set_p2p_policy(const P2PPolicy& policy);
P2PPolicy p2p_policy();

// The silence allowed before a request's first byte from a peer (loopback or
// not): the policy's, never longer than read_timeout_ms.
std::uint64_t first_byte_timeout_ms(bool loopback);

}  // namespace qeln::p2p
