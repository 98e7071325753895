#pragma once
// The chain files' owner (one per node): for each path, the verified
// chain, the identity and digest of the file it was verified from (and,
// when this process wrote it, the file's layout, which the next write copies
// from), and what is derived from that chain (the address index and the
// header table with its hash-to-height lookup). Every reader in the node loads through it
// (load_verified_chain) and every change the node makes goes through it
// (ChainFileUpdate); the derived state is asked of it with the chain handle
// it handed out (chain_index_of, header_table_of).
//
// Contract: what it hands out (chain, index, header table) equals what a
// fresh load of the file would give at that moment, and what would be built
// from that load:
// - a file whose identity (device, inode, size, modification and change
//   times) equals the one verified, and which was already settled when its
//   content was last confirmed, is the same file (every writer replaces the
//   file through a new inode; a reused inode carries a newer time). Settled
//   is more than a second old for a time stamp in whole seconds, more than
//   a tenth of a second for a finer one: a write in the same stamp tick
//   could leave the time as it was;
// - anything else is read through, and a content whose SHA-256 equals that
//   of the verified one is confirmed again without parsing or replay (the
//   chain and what was derived from it are kept);
// - anything else (another process's write) is loaded in full, exactly as
//   load_chain would, after the cache has let go of the old chain and
//   everything derived from it;
// - a change this process makes (ChainFileUpdate) hands the chain written
//   to the cache with the written file's stamp and digest, and the header
//   table and the address index along (those built), following the change
//   (only the changed blocks hashed); an update that ends with the chain as
//   it began keeps everything as it was, the index and the header table
//   included.
// - a file that was read and did not load (a damaged one) answers the same
//   error again without a read while its identity is the one read and was
//   settled then, as a verified one does; any change of the identity reads
//   it again. A load that failed for want of memory is not kept: the next
//   load reads the file again.
// The files are read through the state-file size cap (files.h).
//
// Blocking: call it on the blocking pool. Safe from any thread: the kept
// verdicts sit behind one mutex, held only to look up or store an entry,
// never across the file's I/O or the replay. One caller at a time reads and
// verifies a path; the others wait for its verdict rather than build a
// chain of their own, and a changed file's old chain is let go before the
// new one is built.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "ledger/chain.h"
#include "ledger/chain_index.h"
#include "ledger/error.h"
#include "ledger/files.h"
#include "ledger/header_table.h"
#include "ledger/records.h"

namespace qeln {

// One owner's kept verdicts (the slot of each path, with its verified chain
// or its failure, and what is derived from the chain) and its counts: made
// by whoever owns the chain files (node start makes the node's and hands it
// to the P2P side and the HTTP API; a command or a test makes its own), and
// handed to every reader and writer of them. A handle: copies share the
// same verdicts. Verdicts of two owners never meet.
class VerifiedChains {
 public:
  VerifiedChains();
  // The replays this owner's loads made, and the ones its users count with
  // it (fork choice on the chains it handed out).
  ReplayCounts& replays() const;

  // What the owner keeps, for the routines below (defined with them).
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// What load_chain(path) would return now (its error kinds and texts
// unchanged), shared and read-only, by the verdicts `chains` keeps. Copy
// the chain to change it. A file found longer than `max_bytes` while it is
// read is refused as too large.
IoResult<ChainHandle> load_verified_chain(const VerifiedChains& chains, const std::filesystem::path& path,
                                          std::uint64_t max_bytes = kMaxStateFileBytes);

// The chain load_verified_chain would return, when its kept verdict alone
// says so: the file is the settled one verified (one stat, no read).
// Otherwise nothing, and the caller loads as usual. Cheap enough for a
// thread that must not block.
std::optional<ChainHandle> cached_verified_chain(const VerifiedChains& chains, const std::filesystem::path& path);

// A change of the chain file by this process, made under the file's
// StateFileLock on the chain the cache verified: the cache's own chain is
// changed in place when no caller holds it any more (else a copy is), the
// file is written with save_chain_kept, and at done() the chain last
// written goes to the cache with the file's stamp and digest, so no caller
// reads, parses or replays the file again. Until then load_verified_chain
// of the path waits (on the updating thread it loads the file uncached).
// Begin one only where the chain may change: a look that changes nothing
// belongs on the chain load_verified_chain hands out.
class ChainFileUpdate {
 public:
  // load_verified_chain(chains, path), taken for the change: its errors as
  // they are.
  static IoResult<ChainFileUpdate> begin(const VerifiedChains& chains, const std::filesystem::path& path);
  ChainFileUpdate(ChainFileUpdate&&) noexcept;
  ChainFileUpdate& operator=(ChainFileUpdate&&) = delete;
  ChainFileUpdate(const ChainFileUpdate&) = delete;
  ChainFileUpdate& operator=(const ChainFileUpdate&) = delete;
  ~ChainFileUpdate();  // done()

  // The chain as the update has it now (the cache's until it is changed),
  // to look at: nothing is copied.
  const Chain& current() const;
  // The chain to change, only through the append and fork-choice routines
  // (which keep it a verified chain). The first call takes the cache's own
  // chain when no caller holds it, else a copy.
  Chain& chain();
  // Puts `chain` in the place of the chain: one that fork choice made from a
  // copy of current() (a branch weighed without holding up the readers).
  // Nothing of the cache's chain is copied.
  void replace(Chain chain);
  // The header table of the chain as it is now: it follows each change
  // (only the changed blocks are hashed again). A routine that changes the
  // chain and looks blocks up by hash meanwhile (the orphan import) has the
  // table follow it.
  HeaderTable& header_table();
  // The kept header table of the chain as begun, while the update has not
  // taken the chain for a change (chain() or replace()): to look at without
  // the copy header_table() makes to follow changes. None once taken, or
  // when none was built.
  std::shared_ptr<const HeaderTable> header_table_as_begun() const;
  // Writes the chain as it is now (save_chain_kept); again after further
  // changes if need be. A failed write leaves the file as it was.
  IoStatus save();
  // Ends the change: the chain as last saved goes to the cache, with the
  // header table; one left as it was begun and never saved goes back as it
  // was, with everything derived from it; anything else (a change not
  // saved) is forgotten, and the next load reads the file.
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
IndexedChain chain_index_of(const VerifiedChains& chains, const ChainHandle& chain);

// The header table of a chain that load_verified_chain returned, built on
// first use and kept with the cache's entry of that chain as the index is;
// a chain the cache holds no more gets a table of its own.
std::shared_ptr<const HeaderTable> header_table_of(const VerifiedChains& chains, const ChainHandle& chain);
// The same when the cache has it built already; otherwise none (nothing is
// built: cheap enough for a thread that must not block).
std::shared_ptr<const HeaderTable> kept_header_table_of(const VerifiedChains& chains, const ChainHandle& chain);

// How many address indexes and header tables the owner has built for the
// chains it keeps, and how many indexes a change took along, since it was
// made (tests: what a change that changes nothing keeps, and what one that
// changes the chain follows).
struct DerivedBuilds {
  std::uint64_t indexes = 0;
  std::uint64_t header_tables = 0;
  std::uint64_t carried_indexes = 0;
  friend bool operator==(const DerivedBuilds&, const DerivedBuilds&) = default;
};
DerivedBuilds derived_builds(const VerifiedChains& chains);

// How many times the owner has read a chain file through (its text, or its
// digest), since it was made (tests: what a kept verdict spares).
std::uint64_t chain_file_reads(const VerifiedChains& chains);

// The tip height of that chain (number of blocks - 1), or `fallback` when
// the file is missing, unreadable or fails verification.
std::uint64_t load_local_height(const VerifiedChains& chains, const std::filesystem::path& path,
                                std::uint64_t fallback);

}  // namespace qeln
