#pragma once
// The node's file helpers: the atomic writer every state file goes through,
// the state-file lock that serialises a load-change-save cycle, the UTF-8
// reader, and moving an unparsable state file aside.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ledger/error.h"
#include "ledger/secret.h"

namespace qeln {

enum class FileMode { normal, secret };  // secret: created 0600

// Replaces `target` with exactly `content`: writes the sibling ".<name>.tmp",
// fsyncs it, renames it over the target and fsyncs the folder, so a reader sees
// the old or the new content, never a mixture. The parent folder must exist.
// Calls for one target are serialised within the process and, by an flock on
// the temporary file, across processes. The temporary file is opened without
// following a symlink. A path without a usable file name (empty, root, ending
// in "..", not UTF-8): IoErrorKind::invalid_input, "gecersiz dosya yolu".
// Other failures return the system's error; the target is then unchanged and
// the temporary file may remain (the next call truncates and reuses it).
IoStatus write_file_atomic(const std::filesystem::path& target, std::string_view content,
                           FileMode mode = FileMode::normal);

// Writes every byte to an open descriptor, repeating short and interrupted
// writes. A write of 0 bytes: IoErrorKind::write_zero, "failed to write whole
// buffer"; other failures return the system's error.
IoStatus write_fd_fully(int fd, std::string_view bytes);

// Whole file as UTF-8; invalid UTF-8 -> IoErrorKind::invalid_data,
// "stream did not contain valid UTF-8". Missing file -> IoErrorKind::not_found.
IoResult<std::string> read_file_utf8(const std::filesystem::path& path);
// The same for a file that holds a secret (a wallet file): the text is read
// straight into a secret, through a buffer that is one too.
IoResult<Secret> read_secret_file_utf8(const std::filesystem::path& path);

namespace detail {
struct StateLockEntry;
}

// Serialises a load-change-save cycle of one state file, within the process
// (mutex keyed by the canonical path, re-entrant on the same thread) and
// across processes (exclusive flock on ".<name>.lock" beside the target,
// created 0600 when missing and never deleted). RAII, movable; blocks until
// held. Take several in the fixed order chain, mempool, orphans, known peers,
// reputation, profiles, and never hold one across a coroutine suspension.
// When the lock file cannot be opened (folder missing or not accessible) only
// the in-process part is held; the save that follows fails with its own error.
class StateFileLock {
 public:
  explicit StateFileLock(const std::filesystem::path& target);  // blocks
  ~StateFileLock();
  StateFileLock(StateFileLock&&) noexcept;
  StateFileLock& operator=(StateFileLock&&) noexcept;
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

 private:
  void release() noexcept;
  std::shared_ptr<detail::StateLockEntry> entry_;
};

// Moves an unparsable state file aside as "<name>.corrupt-<unix seconds>"
// (a suffix "-1", "-2", ... when that exists); returns the new path.
// Never replaces an existing file. Logs nothing: the caller logs the move.
IoResult<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path);

}  // namespace qeln
