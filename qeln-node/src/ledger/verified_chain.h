#pragma once
// Chain loads for the peer side and the HTTP replies. Every inbound request,
// sync step and reply needs the chain file loaded with full verification; a
// serving node answers thousands of requests against the same file, so the
// verdict of load_chain is kept per path and reused while the file is
// unchanged (any write of the file is seen at the next load):
// - a file whose identity (device, inode, size, modification and change
//   times) equals the one verified, and which was already settled when its
//   content was last confirmed, is the same file (every writer replaces the
//   file through a new inode; a reused inode carries a newer time). Settled
//   is more than a second old for a time stamp in whole seconds, more than
//   a tenth of a second for a finer one: a write in the same stamp tick
//   could leave the time as it was;
// - anything else is read through, and a content whose SHA-256 equals that
//   of the verified one is confirmed again without parsing or replay (no
//   copy of the text is kept or even held);
// - anything else is loaded in full, exactly as load_chain would, after
//   the cache has let go of the old chain;
// - a chain this process writes itself (ChainFileUpdate) is handed to the
//   cache with the written file's stamp and digest instead.
// Blocking: call it on the blocking pool. Safe from any thread: the kept
// verdicts sit behind one mutex, held only to look up or store an entry,
// never across the file's I/O or the replay. One caller at a time reads and
// verifies a path; the others wait for its verdict rather than build a
// chain of their own, and a changed file's old chain is let go before the
// new one is built.

#include <filesystem>
#include <memory>
#include <optional>

#include "ledger/chain_index.h"
#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

// What load_chain(path) would return now (its error kinds and texts
// unchanged), shared and read-only. Copy the chain to change it.
IoResult<ChainHandle> load_verified_chain(const std::filesystem::path& path);

// The chain load_verified_chain would return, when its kept verdict alone
// says so: the file is the settled one verified (one stat, no read).
// Otherwise nothing, and the caller loads as usual. Cheap enough for a
// thread that must not block.
std::optional<ChainHandle> cached_verified_chain(const std::filesystem::path& path);

// A change of the chain file by this process, made under the file's
// StateFileLock on the chain the cache verified: the cache's own chain is
// changed in place when no caller holds it any more (else a copy is), the
// file is written with save_chain_kept, and at done() the chain last
// written goes to the cache with the file's stamp and digest, so no caller
// reads, parses or replays the file again. Until then load_verified_chain
// of the path waits (on the updating thread it loads the file uncached).
class ChainFileUpdate {
 public:
  // load_verified_chain(path), taken for the change: its errors as they are.
  static IoResult<ChainFileUpdate> begin(const std::filesystem::path& path);
  ChainFileUpdate(ChainFileUpdate&&) noexcept;
  ChainFileUpdate& operator=(ChainFileUpdate&&) = delete;
  ChainFileUpdate(const ChainFileUpdate&) = delete;
  ChainFileUpdate& operator=(const ChainFileUpdate&) = delete;
  ~ChainFileUpdate();  // done()

  // The chain to change, only through the append and fork-choice routines
  // (which keep it a verified chain).
  Chain& chain();
  // Writes the chain as it is now (save_chain_kept); again after further
  // changes if need be. A failed write leaves the file as it was.
  IoStatus save();
  // Ends the change: the chain as last saved goes to the cache; one left as
  // it was begun and never saved goes back as it was; anything else (a
  // change not saved) is forgotten, and the next load reads the file.
  void done();

 private:
  struct State;
  explicit ChainFileUpdate(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The address index of a chain that load_verified_chain returned: built on
// first use (the transaction ids through the process's replay runner) and
// kept with the cache's entry of that chain; a chain the cache holds no more
// gets an index of its own. The cache lets its entry go whenever the file
// changes: hold the handle returned (it keeps index and chain) for as long
// as anything taken from it is used.
IndexedChain chain_index_of(const ChainHandle& chain);

// The tip height of that chain (number of blocks - 1), or `fallback` when
// the file is missing, unreadable or fails verification.
std::uint64_t load_local_height(const std::filesystem::path& path, std::uint64_t fallback);

}  // namespace qeln
