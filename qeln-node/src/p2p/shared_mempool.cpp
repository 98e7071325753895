#include "p2p/shared_mempool.h"

#include "p2p/state_file.h"

namespace qeln::p2p {

IoResult<Mempool> load_mempool_for_update(const std::filesystem::path& path) {
  const auto load = [](const std::filesystem::path& p) { return load_mempool(p); };
  return load_for_update<Mempool>(path, load, [] { return IoResult<Mempool>(new_mempool()); });
}

SharedMempool::SharedMempool() : state_(std::make_shared<State>()) { state_->pool = new_mempool(); }

Mempool SharedMempool::snapshot() const {
  std::lock_guard lock(state_->mutex);
  return state_->pool;
}

void SharedMempool::replace(Mempool pool) {
  std::lock_guard lock(state_->mutex);
  state_->pool = std::move(pool);
}

}  // namespace qeln::p2p
