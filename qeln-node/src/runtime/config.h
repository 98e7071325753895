#pragma once
// The node configuration: one TOML file with the tables node, p2p, rpc,
// mining and mempool, read into NodeConfig. Six keys are required; every other
// key has a default. Also read by the desktop program (load_node_config only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"

namespace qeln {

std::string default_data_dir();             // "data/testnet"
std::string default_chain_path();           // "chain.json"
std::string default_mempool_path();         // "mempool.json"
std::string default_profile_path();         // "profile.json"
std::string default_known_peers_path();     // "known_peers.json"
std::string default_orphans_path();         // "orphans.json"
std::string default_peer_reputation_path(); // "peer_reputation.json"
std::string default_genesis_identifier();   // "qeln-testnet-genesis-v1"
std::string default_update_check_url();     // the project's HTTPS manifest URL

inline constexpr std::uint32_t kDefaultNetworkMagic = 0x51454C4E;  // "QELN"

// Fields in file order (P2PSection says its own); the tables' positional
// (array) form follows it.
struct NodeSection {
  std::string network;  // required
  std::string data_dir = default_data_dir();
  std::string chain_path = default_chain_path();
  std::string mempool_path = default_mempool_path();
  std::string profile_path = default_profile_path();
  std::string known_peers_path = default_known_peers_path();
  std::string orphans_path = default_orphans_path();
  std::string peer_reputation_path = default_peer_reputation_path();
  std::vector<std::string> bootstrap_peers;
  std::uint32_t network_magic = kDefaultNetworkMagic;
  std::string genesis_identifier = default_genesis_identifier();
  std::uint64_t target_block_time_seconds = 300;
  std::uint32_t default_difficulty = 4;
  bool update_check_enabled = true;
  std::string update_check_url = default_update_check_url();
  std::uint64_t update_check_interval_seconds = 1800;
  bool operator==(const NodeSection&) const = default;
};

// The peer limits and what one peer is granted; the p2p library keeps the
// running copy and clamps it (p2p/settings.h). Callers fill both in brace
// order, so the members keep theirs (the limits' differs from the file's).
struct P2PLimits {
  std::uint64_t max_message_size_bytes = 4194304;
  std::uint64_t read_timeout_ms = 8000;
  std::uint64_t write_timeout_ms = 8000;
  std::uint64_t ban_duration_seconds = 300;
  std::int32_t bad_peer_ban_threshold = -3;
  friend bool operator==(const P2PLimits&, const P2PLimits&) = default;
};

// How long a connection may stay silent, how many connections and new
// known-peer entries one address gets (loopback carries every Tor
// hidden-service peer, so it gets more: a request through Tor arrives a
// whole circuit round trip after its connection), how far above the tip a
// parked block may be, how many bytes of blocks one sync may hold, and the
// pace below which a sync ends (its replies' bytes per second over each
// window of four read time-outs; a test-network block over Tor, a few a
// second, comes to several times the default).
struct P2PPolicy {
  std::uint64_t first_byte_timeout_ms = 3000;
  std::uint64_t loopback_first_byte_timeout_ms = 8000;
  std::uint64_t max_connections_per_address = 8;
  std::uint64_t max_loopback_connections_per_address = 32;
  std::uint64_t announcements_per_source_per_hour = 4;
  std::uint64_t loopback_announcements_per_source_per_hour = 32;
  std::uint64_t max_orphan_height_above_tip = 2048;
  std::uint64_t max_sync_memory_bytes = 268435456;
  std::uint64_t min_sync_bytes_per_second = 512;
  friend bool operator==(const P2PPolicy&, const P2PPolicy&) = default;
};

// In the file (and its positional form): listen_addr, max_peers,
// max_orphans, the limits with bad_peer_ban_threshold before
// ban_duration_seconds, then the policy (min_sync_bytes_per_second by name
// only).
struct P2PSection : P2PLimits, P2PPolicy {
  std::string listen_addr;     // required
  std::uint64_t max_peers = 0; // required
  std::uint64_t max_orphans = 2048;
  bool operator==(const P2PSection&) const = default;
};

// Live profile sessions, each holding an unlocked key: at most this many in
// all (a log-in that only other profiles' sessions stand in the way of is
// refused) and per profile (the one used longest ago ends first), and ended
// once unused for this long (0: never). The sessions module keeps the running copy (rpc/sessions.h).
struct SessionLimits {
  std::uint64_t max_sessions = 10000;
  std::uint64_t max_sessions_per_profile = 100;
  std::uint64_t session_idle_timeout_seconds = 86400;
  friend bool operator==(const SessionLimits&, const SessionLimits&) = default;
};

// In the file (and its positional form): listen_addr, public_read_only; the
// session limits by name only.
struct RpcSection : SessionLimits {
  std::string listen_addr;  // required
  bool public_read_only = false;
  bool operator==(const RpcSection&) const = default;
};

struct MiningSection {
  std::string miner_address;    // required
  std::uint32_t difficulty = 0; // required
  // Threads of the nonce search; 0: the usable cores minus one (at least one).
  std::uint32_t threads = 0;
  bool operator==(const MiningSection&) const = default;
};

struct MempoolSection {
  std::uint64_t max_transactions = 20000;
  std::uint64_t max_size_bytes = 33554432;
  std::uint64_t max_tx_size_bytes = 131072;
  std::uint64_t min_fee_satoshi = 10000;
  std::uint64_t tx_expiry_seconds = 1209600;
  std::uint64_t relay_min_fee_satoshi = 10000;
  std::uint64_t relay_max_tx_size_bytes = 131072;
  bool reject_orphan_txs = true;
  bool operator==(const MempoolSection&) const = default;
};

struct NodeConfig {
  NodeSection node;
  P2PSection p2p;
  RpcSection rpc;
  MiningSection mining;
  MempoolSection mempool;
  bool operator==(const NodeConfig&) const = default;
};

// Where the running configuration came from: the --config path as written,
// "config/testnet.toml" or "<builtin-default>".
inline constexpr std::string_view kDefaultConfigFile = "config/testnet.toml";
inline constexpr std::string_view kBuiltinConfigSource = "<builtin-default>";

struct ResolvedConfig {
  NodeConfig config;
  std::string source;
};

// The built-in configuration: every default, and testnet values for the six
// required keys (127.0.0.1:28333 / :28332, 32 peers, the test-miner text,
// difficulty 4).
NodeConfig default_node_config();

// Maps TOML text onto NodeConfig. Errors read "TOML parse error at line L,
// column C", the offending line with a caret, then the reader's message
// ("missing field `x`", "invalid type: ..., expected ...", "invalid value:
// ..., expected ...", "invalid length N, expected struct XSection with K
// elements", or the TOML syntax error, a key defined twice included).
Result<NodeConfig> parse_node_config_toml(std::string_view text);

// Reads and maps one file. Errors: "config read failed ({path}): {os reason}"
// (missing, unreadable, a directory, not UTF-8) and "config parse failed
// ({path}): {reader message}", path exactly as given.
Result<NodeConfig> load_node_config(std::string_view path);

// Start-up resolution. With a path: that file, or nullopt after writing
// "Config yuklenemedi: {}" to standard error (the caller exits with code 1).
// Without: config/testnet.toml when anything of that name exists and loads
// (a failure is reported as "Varsayilan config yuklenemedi: {}" on standard
// error), else the built-in configuration after the fallback warning on
// standard output.
std::optional<ResolvedConfig> resolve_node_config(const std::optional<std::string>& config_path);

// True for "mainnet" in any letter case (exactly seven characters).
bool is_mainnet_network(std::string_view network);

}  // namespace qeln
