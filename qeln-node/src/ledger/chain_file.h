#pragma once
// The chain file: the whole Chain as pretty JSON, written atomically, and
// read back only after a full replay from genesis agrees with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ledger/error.h"
#include "ledger/files.h"
#include "ledger/records.h"
#include "ledger/sha256.h"

namespace qeln {

struct ReplayCounts;

// Writes the chain as it is (no validation) through write_file_atomic and
// returns that writer's result.
IoStatus save_chain(const Chain& chain, const std::filesystem::path& path);

// The layout of a chain file as save_chain_kept wrote it (where the text
// of each block and each unspent output lies, under the file's stamp): what
// the next save of the path copies from. Kept by the chain file's owner
// (verified_chain.h) with the chain written, and handed back to it whole.
struct ChainFileText;

// What save_chain_kept wrote: the file's stamp (files.h; none when it could
// not be taken as set), the SHA-256 of its whole content and its layout.
struct WrittenChainFile {
  std::optional<FileStamp> stamp;
  Hash32 digest{};
  // The file replaced, still open. Closing the last descriptor of a large
  // file that is gone makes the system free its space, which takes a
  // while: the caller lets go of this once it has handed the chain over.
  std::shared_ptr<const void> replaced;
  // None when the write gave no stamp.
  std::shared_ptr<ChainFileText> text;
};

// save_chain for a node's own writes of its chain: the same bytes, but the
// text of the blocks and unspent outputs that the chain shares with the one
// `last` lays out (the layout of the save before at `path`, given up to
// this call) is copied from the file rather than built again. When the file
// is no longer that one (another process wrote it), or there is no layout,
// or the chains share no first block, the whole text is built.
// The blocks must link (each prev_hash the hash of the block before, as in
// any verified chain): the shared first blocks are found by their hashes.
// Blocking; the caller holds the file's StateFileLock.
IoResult<WrittenChainFile> save_chain_kept(const Chain& chain, const std::filesystem::path& path,
                                           std::shared_ptr<ChainFileText> last);

// What the last save_chain_kept of `path` built and copied, in bytes (tests
// and benchmarks).
struct ChainSaveCounts {
  std::uint64_t built = 0;
  std::uint64_t copied = 0;
  std::size_t copied_ranges = 0;  // the runs of the last file the copied bytes came in
};
ChainSaveCounts last_chain_save_counts(const std::filesystem::path& path);

// Reads, parses and replays the file. A missing file is kind not_found (the
// caller may create a genesis chain); content that is not UTF-8, does not
// parse, or disagrees with the replay (supply, then UTXO set, then a non-zero
// stored work) is kind invalid_data (the caller moves the file aside before
// writing over it). A stored work of 0 takes the recomputed value. Never
// writes: the file stays as it was. The chain's UTXO set walks in the
// replay's order (the file's own, for every file this program writes), and
// the chain comes with its undo. Its replay is counted in `counts` when
// given.
IoResult<Chain> load_chain(const std::filesystem::path& path, ReplayCounts* counts = nullptr);

// load_chain after its read: the parse and the replay of a file's text. The
// result depends on the text alone.
IoResult<Chain> chain_from_file_text(std::string text, ReplayCounts* counts = nullptr);
// The same, telling a failure for want of memory from the others: it says
// nothing of the text (the same text may load once memory is free again).
struct ChainTextLoad {
  IoResult<Chain> chain;
  bool short_of_memory = false;
};
ChainTextLoad load_chain_text(std::string text, ReplayCounts* counts = nullptr);
// Tests: a hook run at the start of every parse of a chain file's text (a
// hook that throws std::bad_alloc stands for a load that finds no memory);
// none by default.
void set_chain_text_hook(void (*hook)());

// True when nothing at all is at path, looked at without following a link.
// A link whose target is not there is something; so is a path that cannot
// be looked at for another reason (the load that follows reports it).
bool chain_file_missing(const std::filesystem::path& path);

// What ensure_chain_file found at its path, or did there.
enum class ChainFileStart {
  created,        // nothing was there: the genesis chain was written
  present,        // something is there; it was not read
  dangling_link,  // a link whose target is not there (a drive not mounted): kept
};

// The first chain file, created safely for node start and the desktop: when
// chain_file_missing(path), takes the file's StateFileLock, looks again
// (another process may have written it meanwhile) and saves the genesis
// chain. A dangling link is never replaced. Fails only with save_chain's
// error (the parent folder must exist). Blocking.
IoResult<ChainFileStart> ensure_chain_file(const std::filesystem::path& path);

}  // namespace qeln
