#pragma once
// The known-peers list: the peer texts ("host:port") the node sends requests
// to, in the order they were added, kept in known_peers.json as
// {"peers":[...]} (pretty, two-space indent, no final line feed). Texts are
// stored unchanged and compared byte for byte.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/error.h"
#include "ledger/json.h"

namespace qeln::p2p {

// No list grows past this many entries through add_known_peer.
inline constexpr std::size_t kMaxKnownPeers = 1000;

struct PeerStore {
  std::vector<std::string> peers;
};

constexpr auto describe(json::Tag<PeerStore>) {
  return json::record<PeerStore>("PeerStore", json::field("peers", &PeerStore::peers));
}

// The list as stored (order and duplicates kept). Errors: the read error
// unchanged (not found, not UTF-8, ...), or invalid data "peer store parse
// failed: {}".
IoResult<std::vector<std::string>> load_known_peers(const std::filesystem::path& path);

// Writes the whole list through write_file_atomic.
IoStatus save_known_peers(const std::vector<std::string>& peers, const std::filesystem::path& path);

// The file's text for `peers`.
std::string known_peers_json(const std::vector<std::string>& peers);

// Appends `peer` unless an equal entry exists or the list holds
// kMaxKnownPeers entries; true when appended.
bool add_known_peer(std::vector<std::string>& peers, std::string peer);

// Removes every equal entry; true when the list got shorter.
bool remove_known_peer(std::vector<std::string>& peers, std::string_view peer);

// Whether an address a peer announced may be stored: host ":" port, the
// port 1..65535 (digits only), a non-empty host, no blanks or control
// characters, at most 255 bytes.
bool is_well_formed_peer_address(std::string_view text);

// Whether a peer's announcement may be stored: well formed, and its host not
// an IP address that names no single reachable peer (unspecified, multicast
// or the broadcast address, written in any form the system resolver reads,
// an IPv4-mapped IPv6 address included). Host names are fine.
bool is_storable_announced_address(std::string_view text);

// How many new known-peer entries each source address added in the last
// hour, so one peer cannot fill the list with addresses that never answer.
// Memory only; copies share the counts; safe from any thread.
class AnnouncementQuota {
 public:
  AnnouncementQuota();
  // Counts one new entry for `source` at `now` and returns true, unless the
  // source added `per_hour` entries in the hour before now.
  bool take(const std::string& source, std::uint64_t per_hour, std::uint64_t now);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

enum class Announced { added, known, list_full, over_quota };

// A locked load-add-save of one announced address (blocking: run it on the
// blocking pool). An address already listed, or a full list, changes
// nothing and costs no quota; otherwise `allow_new()` decides whether the
// source may add it. The file is loaded as for add_known_peers_to_file and
// written only when the address was added.
IoResult<Announced> add_announced_peer(const std::filesystem::path& path, const std::string& address,
                                       const std::function<bool()>& allow_new);

// A locked load-add-save of the file (blocking: run it on the blocking pool).
// A missing file starts empty; an unparsable one is set aside first
// (p2p/state_file.h). Saves only when something was added; returns whether
// the list changed.
IoResult<bool> add_known_peers_to_file(const std::filesystem::path& path, std::span<const std::string> peers);

}  // namespace qeln::p2p
