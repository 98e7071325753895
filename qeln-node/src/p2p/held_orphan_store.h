#pragma once
// The orphan store as this process holds it, one per path, and the writes
// behind its changes (the rule of runtime/write_behind.h; how long a write
// waits is kOrphanStorePace in held_orphan_store.cpp). An operation under a
// path's StateFileLock takes its store (take_store), changes it, and gives it
// back (give_back), which writes the changes behind the call, or at once in a
// process without a runtime. The counts, flushes and flush_orphan_stores of
// p2p/orphans.h are defined here.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ledger/error.h"
#include "p2p/orphan_file.h"
#include "p2p/orphans.h"

namespace qeln::p2p {

// A path's store as this process has it: the file it stands on, and the
// changes made since (records not in that file or not as it has them were
// stored; records of the file missing from the store were removed).
struct HeldStore {
  OrphanBlockStore store;
  StoreText text;
  HashSet inserted;                  // stored (again) since that file
  bool dirty = false;                // holds changes the file does not
  std::optional<std::uint64_t> tip;  // the last change's, for the limits
};

struct TakenStore {
  HeldStore held;
  std::uint64_t read = 0;  // bytes read from the file for it
};

// How take_store reads the file when the held store does not stand on it:
// load_orphan_store, or load_orphan_store_to_change.
using OrphanStoreLoad = IoResult<OrphanBlockStore> (*)(const std::filesystem::path&);

// The store of `path` for one operation under its StateFileLock: the one
// held, with its changes, while the file is the one it stands on. Else the
// file is read (`load`) and the held changes not written yet are carried
// over onto it; when the read fails they stay held and its error returns.
IoResult<TakenStore> take_store(const std::filesystem::path& path, OrphanStoreLoad load);

// The end of an operation under the file's lock: the store goes back into
// memory (`changed`: the operation changed it); one holding changes, now or
// from before, is written behind it, or at once in a process without a
// runtime (whose write's error is then returned, the changes staying held).
IoStatus give_back(const std::filesystem::path& path, TakenStore taken, bool changed);

}  // namespace qeln::p2p
