// libFuzzer target for the orphan-block file: arbitrary bytes as
// orphans.json, in its current or legacy form, loaded as the node loads it
// (indexes rebuilt, limits applied). A store that loads keeps its limits and
// indexes, and is written and read back to the same store.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "p2p/orphans.h"

using qeln::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = qeln::fuzz::scratch_dir() / "orphans.json";
  static const auto copy = qeln::fuzz::scratch_dir() / "orphans-again.json";
  qeln::fuzz::put_file_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto store = qeln::p2p::load_orphan_store(path);
  if (!store) {
    require(!store.error().message.empty());
    return 0;
  }
  require(store->by_hash.size() <= qeln::p2p::kMaxOrphans);
  std::size_t indexed = 0;
  for (const auto& [height, hashes] : store->by_height) {
    for (const std::string& hash : hashes) {
      const auto it = store->by_hash.find(hash);
      require(it != store->by_hash.end() && it->second.height == height);
      ++indexed;
    }
  }
  require(indexed == store->by_hash.size());
  require(qeln::p2p::save_orphan_store(*store, copy).has_value());
  auto again = qeln::p2p::load_orphan_store(copy);
  require(again && *again == *store);
  return 0;
}
