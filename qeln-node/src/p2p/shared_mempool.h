#pragma once
// The node's mempool for the listener's connection tasks. The mempool file
// stays the single store: every change runs through update_from_file, a
// load-change-save cycle under the file's StateFileLock on the pool the
// ledger keeps of the file while it is the one written here (a transaction
// that another writer, the HTTP API, a command or a sync, stored is never
// lost to a stale copy: such a file is read anew). Copies of a
// SharedMempool are the same.

#include <filesystem>

#include "ledger/error.h"
#include "ledger/files.h"
#include "ledger/mempool.h"

namespace qeln::p2p {

// The mempool file for a change: a missing file is an empty pool; one that
// exists but does not parse is set aside first (p2p/state_file.h); other
// read errors are returned. The caller holds the file's StateFileLock.
IoResult<Mempool> load_mempool_for_update(const std::filesystem::path& path);

class SharedMempool {
 public:
  // Blocking (run it on the blocking pool); takes the mempool file's lock,
  // so call it after taking the chain file's lock, never before. Runs
  // change(pool) on the file's pool; when it returns true the pool is
  // saved. When the file cannot be read, the change runs on a copy of the
  // last pool kept instead and nothing is written. Returns the load or save
  // error, if any.
  template <class F>
  IoStatus update_from_file(const std::filesystem::path& path, F change) {
    StateFileLock lock(path);
    auto update = MempoolFileUpdate::begin(path, load_mempool_for_update);
    if (!update) {
      Mempool copy = last_kept_mempool(path);
      (void)change(copy);
      return std::unexpected(std::move(update.error()));
    }
    if (!change(update->pool())) return {};
    return update->save();
  }
};

}  // namespace qeln::p2p
