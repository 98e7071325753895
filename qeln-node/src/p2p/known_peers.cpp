#include "p2p/known_peers.h"

#include <algorithm>

#include "ledger/files.h"
#include "p2p/dial.h"
#include "p2p/state_file.h"

namespace qeln::p2p {

IoResult<std::vector<std::string>> load_known_peers(const std::filesystem::path& path) {
  auto text = read_file_utf8(path);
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

IoStatus save_known_peers(const std::vector<std::string>& peers, const std::filesystem::path& path) {
  return write_file_atomic(path, known_peers_json(peers));
}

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
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto value = parse_port(port);
  return value && *value != 0;
}

IoResult<bool> add_known_peers_to_file(const std::filesystem::path& path, std::span<const std::string> peers) {
  StateFileLock lock(path);
  auto list = load_for_update<std::vector<std::string>>(path, load_known_peers, [] {
    return IoResult<std::vector<std::string>>(std::vector<std::string>{});
  });
  if (!list) return std::unexpected(std::move(list.error()));
  bool changed = false;
  for (const std::string& peer : peers) changed = add_known_peer(*list, peer) || changed;
  if (!changed) return false;
  if (auto saved = save_known_peers(*list, path); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace qeln::p2p
