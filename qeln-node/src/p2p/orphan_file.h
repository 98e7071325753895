#pragma once
// The orphan store's file, orphans.json: its form (the current one, read and
// written; the legacy one, read only) and the layout of a file this process
// wrote, which lets the next write of the store copy the text of every entry
// that did not change instead of building it again. The public load, save
// and text functions (load_orphan_store, save_orphan_store, ...) are declared
// in p2p/orphans.h; these are the pieces the held store writes with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "ledger/error.h"
#include "ledger/files.h"
#include "ledger/json_pieces.h"
#include "p2p/orphans.h"

namespace qeln::p2p {

// Where a record's text lies in the file, and what tells it from another
// record under the same hash (one stored again has a new insertion time or
// other block text).
struct RecordText {
  json::TextSpan span;
  std::uint64_t inserted_at = 0;
  std::size_t size = 0;
};

// Where an index entry's text lies, and a fingerprint of its hash texts in
// the order they are written.
struct SetText {
  json::TextSpan span;
  std::uint64_t fingerprint = 0;
};

// The file a held store stands on: its stamp (none: never taken for the
// file as it is) and each of its records; with where every entry's text
// lies when it is a file this process wrote (laid_out).
struct StoreText {
  std::optional<FileStamp> stamp;
  bool laid_out = false;
  std::unordered_map<std::string, RecordText> records;
  std::unordered_map<std::string, SetText> parents;
  std::unordered_map<std::uint64_t, SetText> heights;
};

// Whether both stamps are known and of the same file as it was.
bool same_file(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b);

// Whether a store's record under `hash` is one `file` lacks or has
// otherwise, or one in `inserted` (stored again since that file).
bool is_stored_since(const StoreText& file, const HashSet& inserted, const std::string& hash,
                     const OrphanRecord& record);

// The store of `path` for a change (the caller holds its StateFileLock): a
// missing file gives an empty store; an unparsable one is set aside first,
// then gives one. Error: any other read error, or a failed set-aside.
IoResult<OrphanBlockStore> load_orphan_store_to_change(const std::filesystem::path& path);

// Writes `store`'s text (orphan_store_json's bytes) over `path` through the
// atomic writer. When `file` is laid out and `path` is still the file it
// stands on, the entries it lays out that did not change (records not in
// `inserted`, see is_stored_since) are copied from the file; otherwise its
// layout is given up (file.laid_out becomes false) and everything is built.
// Adds the bytes built and copied to `counts` either way. Returns the new
// file's layout, stamped. Error: the writer's; IoErrorKind::interrupted when
// the file changed while its text was copied (then it is left as it was).
IoResult<StoreText> write_orphan_file(const std::filesystem::path& path, const OrphanBlockStore& store,
                                      StoreText& file, const HashSet& inserted, OrphanStoreCounts& counts);

}  // namespace qeln::p2p
