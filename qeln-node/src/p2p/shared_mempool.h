#pragma once
// The node's mempool for the listener's connection tasks. The mempool file
// stays the single store: every change runs through update_from_file, a
// load-change-save cycle under the file's StateFileLock on the file's one
// owner (ledger/mempool_file.h), which hands out the pool it keeps while the
// file is the one it wrote (a transaction that another writer, the HTTP
// API, a command or a sync, stored is never lost to a stale copy: such a
// file is read anew). Copies of a SharedMempool share its owner.

#include <filesystem>
#include <memory>
#include <mutex>

#include "ledger/error.h"
#include "ledger/files.h"
#include "ledger/mempool.h"
#include "ledger/mempool_file.h"

namespace qeln::p2p {

// The mempool file for a change: a missing file is an empty pool; one that
// exists but does not parse is set aside first (p2p/state_file.h); other
// read errors are returned. The caller holds the file's StateFileLock.
IoResult<Mempool> load_mempool_for_update(const std::filesystem::path& path);

// The owner of the mempool file at `path`, its changes loading through
// load_mempool_for_update.
std::shared_ptr<MempoolFile> make_mempool_file(const std::filesystem::path& path);

class SharedMempool {
 public:
  // Owns the owner of the first file it is used with (a listener started
  // without node start's).
  SharedMempool();
  explicit SharedMempool(std::shared_ptr<MempoolFile> file);

  // The owner of `path`: this one's, or one of its own for another path.
  std::shared_ptr<MempoolFile> file_for(const std::filesystem::path& path) const;

  // Blocking (run it on the blocking pool); takes the mempool file's lock,
  // so call it after taking the chain file's lock, never before. Runs
  // change(pool) on the file's pool; when it returns true the pool is
  // saved. When the file cannot be read, the change runs on a copy of the
  // last pool kept instead and nothing is written. Returns the load or save
  // error, if any.
  template <class F>
  IoStatus update_from_file(const std::filesystem::path& path, F change) {
    StateFileLock lock(path);
    const std::shared_ptr<MempoolFile> file = file_for(path);
    auto update = file->begin();
    if (!update) {
      Mempool copy = file->last_kept();
      (void)change(copy);
      return std::unexpected(std::move(update.error()));
    }
    if (!change(update->pool())) return {};
    return update->save();
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<MempoolFile> file;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace qeln::p2p
