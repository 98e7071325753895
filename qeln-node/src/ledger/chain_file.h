#pragma once
// The chain file: the whole Chain as pretty JSON, written atomically, and
// read back only after a full replay from genesis agrees with it.

#include <filesystem>
#include <string>

#include "ledger/error.h"
#include "ledger/records.h"

namespace qeln {

// Writes the chain as it is (no validation) through write_file_atomic and
// returns that writer's result.
IoStatus save_chain(const Chain& chain, const std::filesystem::path& path);

// Reads, parses and replays the file. A missing file is kind not_found (the
// caller may create a genesis chain); content that is not UTF-8, does not
// parse, or disagrees with the replay (supply, then UTXO set, then a non-zero
// stored work) is kind invalid_data (the caller moves the file aside before
// writing over it). A stored work of 0 takes the recomputed value. Never
// writes: the file stays as it was.
IoResult<Chain> load_chain(const std::filesystem::path& path);

// load_chain after its read: the parse and the replay of a file's text. The
// result depends on the text alone.
IoResult<Chain> chain_from_file_text(std::string text);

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
