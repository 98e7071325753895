/*
 * Keeps the list of peer addresses in a JSON file and judges which announced addresses may enter
 * it. The two functions that update the file hold its lock over load, change and save, and write
 * only when the list has changed. The plain load and save take no lock themselves. An announced
 * address is not checked again on insertion, so is_storable_announced_address has to come first;
 * AnnouncementQuota, kept in memory only, can serve as the insertion's allow_new test.
 */
#include "p2p/known_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "ledger/files.h"
#include "p2p/dial.h"
#include "p2p/state_file.h"

namespace qeln::p2p {

IoResult<std::vector<std::string>> load_known_peers(const std::filesystem::path& path) {
  auto text = read_file_utf8(path, kMaxSmallStateFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto store = json::parse<PeerStore>(*text);
  if (!store) return std::unexpected(IoError{IoErrorKind::invalid_data, "peer store parse failed: " + store.error()});
  return std::move(store->peers);
}

std::string known_peers_json(const std::vector<std::string>& peers) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("peers");
  json::write(w, peers);
  w.end_object();
  return out;
}

// Replaces the whole file with this list. A caller that loaded, changed and now saves must hold
// the lock throughout, or entries added in between are lost.
IoStatus save_known_peers(const std::vector<std::string>& peers, const std::filesystem::path& path) {
  return write_file_atomic(path, known_peers_json(peers));
}

// Duplicates are found by exact text, so two spellings of one host are two entries. False means
// either already listed or list full.
bool add_known_peer(std::vector<std::string>& peers, std::string peer) {
  if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return false;
  if (peers.size() >= kMaxKnownPeers) return false;
  peers.push_back(std::move(peer));
  return true;
}

bool remove_known_peer(std::vector<std::string>& peers, std::string_view peer) {
  return std::erase(peers, peer) > 0;
}

bool is_well_formed_peer_address(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and would be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = text.substr(colon + 1);
  // Insisting on digits here keeps out signs such as "+80", whatever parse_port accepts.
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto value = parse_port(port);
  return value && *value != 0;
}

namespace {

// Unspecified, multicast or broadcast: no peer answers there (and 0.0.0.0
// would reach this very host).
bool is_unusable_v4(std::uint32_t host_order) {
  return host_order == 0 || host_order == 0xFFFFFFFFu || (host_order >> 28) == 0xE;
}

bool is_unusable_ip_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  boost::system::error_code ec;
  const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, ec);
  if (!ec) {
    if (v6.is_unspecified() || v6.is_multicast()) return true;
    return v6.is_v4_mapped() &&
           is_unusable_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
  }
  // inet_aton reads what the resolver reads: "0", "0x7f.1", "4294967295"...
  in_addr v4{};
  if (::inet_aton(text.c_str(), &v4) != 0) return is_unusable_v4(ntohl(v4.s_addr));
  return false;
}

IoResult<std::vector<std::string>> load_list_for_update(const std::filesystem::path& path) {
  return load_for_update<std::vector<std::string>>(path, load_known_peers, [] {
    return IoResult<std::vector<std::string>>(std::vector<std::string>{});
  });
}

}  // namespace

bool is_storable_announced_address(std::string_view text) {
  return is_well_formed_peer_address(text) && !is_unusable_ip_host(text.substr(0, text.rfind(':')));
}

struct AnnouncementQuota::State {
  std::mutex mutex;
  // Per source, the times of its entries within the last hour, oldest first.
  std::unordered_map<std::string, std::deque<std::uint64_t>> added;
};

AnnouncementQuota::AnnouncementQuota() : state_(std::make_shared<State>()) {}

// A sliding window in seconds; refused calls are not recorded. With per_hour 2 and entries at 100
// and 200, a call at 3699 is refused, while at 3700 the first entry expires (100 + 3600 <= 3700)
// and the call succeeds.
bool AnnouncementQuota::take(const std::string& source, std::uint64_t per_hour, std::uint64_t now) {
  constexpr std::uint64_t kHour = 3600;
  std::lock_guard lock(state_->mutex);
  // Sources whose hour has passed go, so the table stays as small as the
  // last hour's announcers.
  for (auto it = state_->added.begin(); it != state_->added.end();) {
    std::deque<std::uint64_t>& times = it->second;
    while (!times.empty() && times.front() + kHour <= now) times.pop_front();
    it = times.empty() ? state_->added.erase(it) : std::next(it);
  }
  std::deque<std::uint64_t>& times = state_->added[source];
  if (times.size() >= per_hour) {
    // Reached when per_hour is 0: the lookup above has just created an empty entry, which should
    // not stay in the table.
    if (times.empty()) state_->added.erase(source);
    return false;
  }
  times.push_back(now);
  return true;
}

IoResult<Announced> add_announced_peer(const std::filesystem::path& path, const std::string& address,
                                       const std::function<bool()>& allow_new) {
  StateFileLock lock(path);
  auto list = load_list_for_update(path);
  if (!list) return std::unexpected(std::move(list.error()));
  if (std::find(list->begin(), list->end(), address) != list->end()) return Announced::known;
  if (list->size() >= kMaxKnownPeers) return Announced::list_full;
  // Asked last, so that a known address or a full list uses up no quota. It runs under the file
  // lock and must not take that lock itself.
  if (!allow_new()) return Announced::over_quota;
  list->push_back(address);
  if (auto saved = save_known_peers(*list, path); !saved) return std::unexpected(std::move(saved.error()));
  return Announced::added;
}

IoResult<bool> add_known_peers_to_file(const std::filesystem::path& path, std::span<const std::string> peers) {
  StateFileLock lock(path);
  auto list = load_list_for_update(path);
  if (!list) return std::unexpected(std::move(list.error()));
  bool changed = false;
  // The add stands left of the ||; the other way round, the first success would short-circuit the
  // remaining peers.
  for (const std::string& peer : peers) changed = add_known_peer(*list, peer) || changed;
  if (!changed) return false;
  if (auto saved = save_known_peers(*list, path); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace qeln::p2p
