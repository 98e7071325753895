// Known-peer upkeep: list the known-peers file, add or remove one address,
// ping every address (and keep only those that answer). Every change is a
// load-change-save under the file's lock, so a node running beside the
// command does not lose an address it stored meanwhile; a file that does
// not parse is set aside before anything is written over it.

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ledger/files.h"
#include "ledger/panic.h"
#include "ledger/text.h"
#include "node/commands.h"
#include "p2p/console.h"
#include "p2p/known_peers.h"
#include "p2p/outbound.h"
#include "p2p/replies.h"
#include "p2p/state_file.h"

namespace qeln {
namespace {

using p2p::print_err_line;
using p2p::print_out_line;

constexpr std::uint64_t kPingNonce = 42;

IoResult<std::vector<std::string>> load_for_change(const std::string& path) {
  return p2p::load_for_update<std::vector<std::string>>(path, p2p::load_known_peers, [] {
    return IoResult<std::vector<std::string>>(std::vector<std::string>{});
  });
}

struct PeerListChange {
  IoStatus saved;                  // the save's result (success when nothing was written)
  std::vector<std::string> peers;  // the list as it is now
  bool changed = false;
};

// Loads the list for a change (see load_for_change; a file that cannot be
// read otherwise is an error), applies `change` and saves when it says so,
// all under the file's lock.
template <class Change>
PeerListChange change_known_peers(const std::string& path, Change change) {
  StateFileLock lock(path);
  PeerListChange out;
  auto list = load_for_change(path);
  if (!list) {
    out.saved = std::unexpected(std::move(list.error()));
    return out;
  }
  out.peers = std::move(*list);
  const auto [changed, save] = change(out.peers);
  out.changed = changed;
  if (save) out.saved = p2p::save_known_peers(out.peers, path);
  return out;
}

std::string shown(std::string_view peer) { return escape_for_display(peer); }

// The list to ping, or nothing after the line that says why there is none.
asio::awaitable<std::optional<std::vector<std::string>>> peers_to_ping(const std::string& path,
                                                                       const char* empty_line) {
  auto load = [path] { return p2p::load_known_peers(path); };
  auto peers = co_await run_blocking(std::move(load));
  if (!peers) {
    print_out_line("Known peers bulunamadı.");
    co_return std::nullopt;
  }
  if (peers->empty()) {
    print_out_line(empty_line);
    co_return std::nullopt;
  }
  co_return std::move(*peers);
}

bool onion_without_proxy(const std::string& peer) {
  return p2p::is_onion_address(peer) && !p2p::tor_socks_addr_from_env();
}

}  // namespace

// --peers
CommandResult run_peers(const CommandContext& ctx, std::span<const std::string>) {
  auto load = [path = ctx.config.node.known_peers_path] { return p2p::load_known_peers(path); };
  const auto peers = co_await run_blocking(std::move(load));
  if (!peers) {
    print_out_line("Known peers: 0");
    co_return 0;
  }
  print_out_line(fmt::format("Known peers: {}", peers->size()));
  for (const std::string& peer : *peers) print_out_line("- " + shown(peer));
  co_return 0;
}

// --add-peer <peer>
CommandResult run_add_peer(const CommandContext& ctx, std::span<const std::string> values) {
  auto add = [path = ctx.config.node.known_peers_path, peer = values[0]] {
    return change_known_peers(path, [&](std::vector<std::string>& peers) {
      const bool present = std::find(peers.begin(), peers.end(), peer) != peers.end();
      const bool added = p2p::add_known_peer(peers, peer);
      // Rewritten also when nothing changed; a full list is not written.
      return std::pair(added, added || present);
    });
  };
  const PeerListChange result = co_await run_blocking(std::move(add));
  if (!result.saved) panic("Known peers kaydedilemedi: " + result.saved.error().message);
  if (std::find(result.peers.begin(), result.peers.end(), values[0]) == result.peers.end()) {
    print_err_line(fmt::format("✗ Peer eklenemedi: known peers listesi dolu ({} adres)", p2p::kMaxKnownPeers));
    co_return 1;
  }
  print_out_line("✓ Peer eklendi: " + shown(values[0]));
  print_out_line(fmt::format("Known peers: {}", result.peers.size()));
  co_return 0;
}

// --remove-peer <peer>
CommandResult run_remove_peer(const CommandContext& ctx, std::span<const std::string> values) {
  auto remove = [path = ctx.config.node.known_peers_path, peer = values[0]] {
    StateFileLock lock(path);
    // A file that does not load counts as an empty list and stays as it is.
    auto peers = p2p::load_known_peers(path);
    PeerListChange out;
    if (!peers) return out;
    out.peers = std::move(*peers);
    out.changed = p2p::remove_known_peer(out.peers, peer);
    if (out.changed) out.saved = p2p::save_known_peers(out.peers, path);
    return out;
  };
  const PeerListChange result = co_await run_blocking(std::move(remove));
  if (!result.saved) panic("Known peers kaydedilemedi: " + result.saved.error().message);
  if (result.changed) {
    print_out_line("✓ Peer silindi: " + shown(values[0]));
  } else {
    print_out_line("Peer bulunamadı: " + shown(values[0]));
  }
  print_out_line(fmt::format("Known peers: {}", result.peers.size()));
  co_return 0;
}

// --clean-peers
CommandResult run_clean_peers(const CommandContext& ctx, std::span<const std::string>) {
  const std::string path = ctx.config.node.known_peers_path;
  const auto peers = co_await peers_to_ping(path, "Known peers zaten boş.");
  if (!peers) co_return 0;
  print_out_line(fmt::format("Peer temizliği başladı | current_count={}", peers->size()));
  std::unordered_set<std::string> dropped;
  std::uint64_t reachable = 0;
  std::uint64_t removed = 0;
  for (const std::string& peer : *peers) {
    print_out_line("Peer ping deneniyor: " + shown(peer));
    if (onion_without_proxy(peer)) {
      // Unreachable from here is not unreachable: the node may have Tor.
      print_out_line(fmt::format("ℹ {} korunuyor: Tor SOCKS proxy ayarlı değil ({})", shown(peer), p2p::kTorSocksEnv));
      continue;
    }
    std::string to = peer;
    auto reply = co_await p2p::request_ping(std::move(to), kPingNonce);
    if (reply) {
      print_out_line(fmt::format("✓ {} -> {}", shown(peer), p2p::describe_peer_response(*reply)));
      ++reachable;
    } else {
      print_out_line(fmt::format("✗ {} siliniyor: {}", shown(peer), shown(reply.error().message)));
      dropped.insert(peer);
      ++removed;
    }
  }
  // The file is read again: addresses stored while the pings ran stay.
  auto save = [path, dropped] {
    return change_known_peers(path, [&](std::vector<std::string>& list) {
      std::vector<std::string> kept;
      for (std::string& peer : list) {
        if (!dropped.contains(peer)) p2p::add_known_peer(kept, std::move(peer));
      }
      list = std::move(kept);
      return std::pair(true, true);
    });
  };
  const PeerListChange result = co_await run_blocking(std::move(save));
  if (!result.saved) panic("Known peers kaydedilemedi: " + result.saved.error().message);
  print_out_line(fmt::format("✓ Peer temizliği tamamlandı | reachable={} removed={} final_count={}", reachable,
                             removed, result.peers.size()));
  co_return 0;
}

// --ping-known-peers
CommandResult run_ping_known_peers(const CommandContext& ctx, std::span<const std::string>) {
  const std::string& path = ctx.config.node.known_peers_path;
  const auto peers = co_await peers_to_ping(path, "Known peers boş.");
  if (!peers) co_return 0;
  for (const std::string& peer : *peers) {
    print_out_line("Peer ping deneniyor: " + shown(peer));
    std::string to = peer;
    auto reply = co_await p2p::request_ping(std::move(to), kPingNonce);
    if (reply) {
      print_out_line(fmt::format("✓ {} -> {}", shown(peer), p2p::describe_peer_response(*reply)));
    } else {
      print_out_line(fmt::format("✗ {} ulaşılamadı: {}", shown(peer), shown(reply.error().message)));
    }
  }
  co_return 0;
}

}  // namespace qeln
