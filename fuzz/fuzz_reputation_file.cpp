// libFuzzer target for the peer-reputation file: arbitrary bytes as
// peer_reputation.json, loaded and normalised as the listener loads it. A
// store that loads is written and read back to the same scores, with no ban
// more than it had; a failure is a read error or invalid data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "p2p/reputation.h"

using qeln::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = qeln::fuzz::scratch_dir() / "peer_reputation.json";
  static const auto copy = qeln::fuzz::scratch_dir() / "peer_reputation-again.json";
  qeln::fuzz::put_file_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto store = qeln::p2p::load_peer_reputation(path);
  if (!store) {
    require(store.error().kind == qeln::IoErrorKind::invalid_data);
    if (store.error().message.starts_with("peer reputation parse failed: ")) {
      require(store.error().message.find(" at line ") != std::string::npos);
    }
    return 0;
  }
  // Normalised: every ban has an end.
  for (const std::string& peer : store->banned) require(store->banned_until.contains(peer));
  require(qeln::p2p::save_peer_reputation(*store, copy).has_value());
  auto again = qeln::p2p::load_peer_reputation(copy);
  require(again.has_value());
  require(again->scores == store->scores);
  // A second may pass between the loads and end a ban; nothing else changes.
  for (const std::string& peer : again->banned) require(store->banned.contains(peer));
  for (const auto& [peer, until] : again->banned_until) {
    const auto it = store->banned_until.find(peer);
    require(it != store->banned_until.end() && it->second == until);
  }
  // Scores move by one and stop at the ends of their range.
  qeln::p2p::PeerReputationStore scored = *store;
  for (const auto& [peer, score] : store->scores) {
    const std::int32_t up = qeln::p2p::increase_peer_score(scored, peer);
    require(up == score || up == score + 1);
    const std::int32_t down = qeln::p2p::decrease_peer_score(scored, peer, 1'700'000'000);
    require(down == up || down == up - 1);
  }
  return 0;
}
