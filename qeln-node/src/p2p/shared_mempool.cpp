#include "p2p/shared_mempool.h"

#include "p2p/state_file.h"

namespace qeln::p2p {

IoResult<Mempool> load_mempool_for_update(const std::filesystem::path& path) {
  const auto load = [](const std::filesystem::path& p) { return load_mempool(p); };
  return load_for_update<Mempool>(path, load, [] { return IoResult<Mempool>(new_mempool()); });
}

}  // namespace qeln::p2p
