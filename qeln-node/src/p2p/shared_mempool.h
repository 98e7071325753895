#pragma once
// The node's in-memory mempool, one per node start or --listen run, shared
// by the listener's connection tasks. The mempool file stays the single
// store: every change runs through update_from_file, which refreshes the
// copy from the file under the file's StateFileLock, applies the change and
// saves the result, so a transaction that another writer (the HTTP API, a
// command, a sync) stored is never lost to a stale copy. Copies of a
// SharedMempool share one pool.

#include <filesystem>
#include <memory>
#include <mutex>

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
  SharedMempool();

  // Blocking (run it on the blocking pool); takes the mempool file's lock,
  // so call it after taking the chain file's lock, never before. Runs
  // change(pool) on the file's pool; when it returns true the pool is saved
  // and becomes the shared copy. When the file cannot be read, the change
  // runs on the shared copy instead and nothing is written. Returns the
  // load or save error, if any.
  template <class F>
  IoStatus update_from_file(const std::filesystem::path& path, F change) {
    StateFileLock lock(path);
    IoResult<Mempool> loaded = load_mempool_for_update(path);
    if (!loaded) {
      Mempool copy = snapshot();
      if (change(copy)) replace(std::move(copy));
      return std::unexpected(std::move(loaded.error()));
    }
    if (!change(*loaded)) return {};
    IoStatus saved = save_mempool(*loaded, path);
    replace(std::move(*loaded));
    return saved;
  }

  // A copy of the shared pool as last refreshed.
  Mempool snapshot() const;

 private:
  void replace(Mempool pool);
  struct State {
    mutable std::mutex mutex;
    Mempool pool;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qeln::p2p
