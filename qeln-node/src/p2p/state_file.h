#pragma once
// Loading a peer-side state file (known peers, reputation, orphans) for a
// load-change-save cycle without ever writing over content we could not read.

#include <filesystem>
#include <string_view>

#include "ledger/error.h"
#include "ledger/files.h"

namespace qeln::p2p {

// Moves an unparsable state file aside and reports the move on standard
// error and in node.log. Fails when the move fails (then nothing may be
// written over the file).
IoStatus set_aside_unreadable(const std::filesystem::path& path, std::string_view reason);

// For a change: a missing file gives `fresh()`; one that exists but is not
// UTF-8 or does not parse (invalid data) is set aside and gives `fresh()`;
// any other error (unreadable, a folder) is returned. The caller holds the
// file's StateFileLock.
template <class T, class Load, class Fresh>
IoResult<T> load_for_update(const std::filesystem::path& path, Load load, Fresh fresh) {
  IoResult<T> loaded = load(path);
  if (loaded) return loaded;
  if (loaded.error().kind == IoErrorKind::not_found) return fresh();
  if (loaded.error().kind != IoErrorKind::invalid_data) return loaded;
  if (auto moved = set_aside_unreadable(path, loaded.error().message); !moved) return std::unexpected(moved.error());
  return fresh();
}

}  // namespace qeln::p2p
