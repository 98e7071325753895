// libFuzzer target for the known-peers file: arbitrary bytes as
// known_peers.json. A list that loads is written and read back unchanged
// (order and duplicates kept); a failure is a read error or invalid data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "p2p/known_peers.h"

using qeln::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = qeln::fuzz::scratch_dir() / "known_peers.json";
  static const auto copy = qeln::fuzz::scratch_dir() / "known_peers-again.json";
  qeln::fuzz::put_file_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto peers = qeln::p2p::load_known_peers(path);
  if (!peers) {
    require(peers.error().kind == qeln::IoErrorKind::invalid_data);
    if (peers.error().message.starts_with("peer store parse failed: ")) {
      require(peers.error().message.find(" at line ") != std::string::npos);
    }
    return 0;
  }
  require(qeln::p2p::save_known_peers(*peers, copy).has_value());
  auto again = qeln::p2p::load_known_peers(copy);
  require(again && *again == *peers);
  // What the adding path makes of the list: never past the cap, no entry twice.
  std::vector<std::string> grown;
  for (const std::string& peer : *peers) {
    const bool fresh = std::find(grown.begin(), grown.end(), peer) == grown.end();
    const bool room = grown.size() < qeln::p2p::kMaxKnownPeers;
    require(qeln::p2p::add_known_peer(grown, peer) == (fresh && room));
  }
  require(grown.size() <= qeln::p2p::kMaxKnownPeers);
  return 0;
}
