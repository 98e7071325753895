/*
 * Gives the copies of a SharedMempool one slot, whose mutex lets the first path used create the
 * file's owner just once.
 */
#include "p2p/shared_mempool.h"

#include "p2p/state_file.h"

namespace qeln::p2p {

IoResult<Mempool> load_mempool_for_update(const std::filesystem::path& path) {
  const auto load = [](const std::filesystem::path& p) { return load_mempool(p); };
  return load_for_update<Mempool>(path, load, [] { return IoResult<Mempool>(new_mempool()); });
}

std::shared_ptr<MempoolFile> make_mempool_file(const std::filesystem::path& path) {
  return std::make_shared<MempoolFile>(path, load_mempool_for_update);
}

SharedMempool::SharedMempool() : slot_(std::make_shared<Slot>()) {}

SharedMempool::SharedMempool(std::shared_ptr<MempoolFile> file) : slot_(std::make_shared<Slot>()) {
  slot_->file = std::move(file);
}

std::shared_ptr<MempoolFile> SharedMempool::file_for(const std::filesystem::path& path) const {
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->file) slot_->file = make_mempool_file(path);
  // The slot keeps its first owner for good. Another path gets a new owner on each call, so no
  // pool is kept for it between calls.
  if (slot_->file->path() == path) return slot_->file;
  return make_mempool_file(path);
}

}  // namespace qeln::p2p
