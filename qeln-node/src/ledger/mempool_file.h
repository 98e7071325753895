#pragma once
// The mempool file's one owner in a process that keeps its pool in memory
// (the node): the pool parsed from the file, where each entry's text lies in
// the file (so that a save copies what it does not change), the stamp the
// file had when it was read or written here, and the pool's index. Node
// start makes one per file and hands it to the P2P side (SharedMempool) and
// the HTTP API; a command or a test may make its own.
//
// What it hands out, to a change or to a reader, equals what
// load_mempool(path) would give at that moment:
// - expiry is applied when the pool is handed out, and a save leaves the
//   pool as the file it wrote (first-seen times completed, expired entries
//   gone);
// - the file is taken for the one kept only while its stamp (device, inode,
//   size, modification and change times) is the one kept and had settled
//   when it was kept (file_stamp_settled: a file written here carries a
//   time no later write gives it; one read here must have been older than
//   its stamp's tick). Anything else, another process's write among it, is
//   loaded anew;
// - a change that ends with the pool's entries as the file holds them (a
//   refused or duplicate offer, a save, nothing done) keeps the pool and
//   its index; one that changed the entries and did not save them is
//   forgotten, and the next use loads the file.
//
// Safe from any thread. Changes run under the file's StateFileLock, held by
// the caller, so one at a time; the owner's own mutex is held only to hand
// a pool out or take it back, never across the file's I/O. A reader gets a
// shared pool that nothing changes afterwards (hold it only while using
// it); while a change holds the pool, a reader loads the file itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ledger/error.h"
#include "ledger/files.h"
#include "ledger/mempool.h"

namespace qeln {

class MempoolFile {
 public:
  // Reads the file for a change: a missing file is an empty pool; a caller
  // may set a damaged one aside here (p2p::load_mempool_for_update).
  using Load = std::function<IoResult<Mempool>(const std::filesystem::path&)>;
  // Unix seconds, for expiry and first-seen times.
  using Clock = std::function<std::uint64_t()>;

  // `load` defaults to load_mempool_or_new, `clock` to unix_now.
  explicit MempoolFile(std::filesystem::path path, Load load = {}, Clock clock = {});
  ~MempoolFile();
  MempoolFile(const MempoolFile&) = delete;
  MempoolFile& operator=(const MempoolFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // One load-change-save cycle, begun under the file's StateFileLock (held
  // by the caller until the change has ended).
  class Change {
   public:
    Change(Change&&) noexcept;
    Change& operator=(Change&&) = delete;
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change();  // end()

    Mempool& pool();
    // save_mempool's bytes for the pool, at the owner's clock (or `now`):
    // the text of entries the file does not hold yet is built, the rest
    // copied from the file. Again after further changes if need be. Leaves
    // the pool as written; a failed write leaves the file as it was.
    IoStatus save();
    IoStatus save(std::uint64_t now);
    // Hands the pool back to the owner (kept or forgotten as the header
    // says); pool() must not be used afterwards.
    void end();

   private:
    friend class MempoolFile;
    struct State;
    Change(MempoolFile& owner, std::unique_ptr<State> state);
    MempoolFile* owner_;
    std::unique_ptr<State> state_;
  };

  // The pool for a change: the one kept while the file is the one kept
  // (no read), else the Load's, expiry applied either way. The Load's
  // error when it fails.
  IoResult<Change> begin();

  // The pool as load_mempool(path) would give it now, its errors as they
  // are (not_found for a missing file). No read while the file is the one
  // kept. Never writes.
  IoResult<std::shared_ptr<const Mempool>> read();

  // The pool kept last, whatever the file holds now (an empty pool when
  // none is): for a change that must go on when the file cannot be read.
  Mempool last_kept() const;

  // What was done so far (tests and benchmarks): the file's loads, and the
  // bytes the last save built and copied.
  struct Counts {
    std::uint64_t loads = 0;
    std::uint64_t built = 0;
    std::uint64_t copied = 0;
  };
  Counts counts() const;

 private:
  struct Kept;
  struct Loaded;
  IoResult<Loaded> load_stamped(const Load& load);
  bool is_current(const Kept& kept, const std::optional<FileStamp>& stamp) const;

  const std::filesystem::path path_;
  const Load load_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<Kept> kept_;   // under mutex_; none while a change holds it
  std::uint64_t generation_ = 0;  // under mutex_: every begin, end and kept load
  Counts counts_;                 // under mutex_
};

}  // namespace qeln
