#pragma once
// The node's file helpers: the atomic writer every state file goes through,
// the state-file lock that serialises a load-change-save cycle, the UTF-8
// reader, and moving an unparsable state file aside.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
// following a symlink. A target that is a symlink stays one: the write goes
// to the file the link resolves to, with the temporary file and the rename
// in that file's folder; when that cannot be written the error says so,
// naming the link and its target ("sembolik bağlantının hedefine
// yazılamıyor (...)"). A path without a usable file name (empty, root, ending
// in "..", not UTF-8): IoErrorKind::invalid_input, "gecersiz dosya yolu".
// Other failures return the system's error; the target is then unchanged and
// the temporary file may remain (the next call truncates and reuses it).
IoStatus write_file_atomic(const std::filesystem::path& target, std::string_view content,
                           FileMode mode = FileMode::normal);

// The file a state-file path stands for: the path itself, or, when it is a
// symlink (a chain kept on another disk), the file its chain of links ends
// at (each relative link read against its own folder), which need not exist.
// More than 40 links: the ELOOP error.
IoResult<std::filesystem::path> resolve_symlinks(const std::filesystem::path& path);

// What stat says of a file, to tell whether it changed since: a file the
// atomic writer replaced (a new inode) or one changed in place differs. None
// when stat fails for another reason than a missing file; a missing file is
// the stamp with `exists` false.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Writes every byte to an open descriptor, repeating short and interrupted
// writes. A write of 0 bytes: IoErrorKind::write_zero, "failed to write whole
// buffer"; other failures return the system's error.
IoStatus write_fd_fully(int fd, std::string_view bytes);

// Caps on a state file that is read whole, far above any real one: the
// chain (a 30,000-block chain is about 150 MB) and the files that grow with
// it or with its pool settings (mempool, orphans, dashboard files); and the
// small files (profiles, known peers, scores, wallet files, configuration).
inline constexpr std::uint64_t kMaxStateFileBytes = std::uint64_t{8} << 30;       // 8 GiB
inline constexpr std::uint64_t kMaxSmallStateFileBytes = std::uint64_t{256} << 20;  // 256 MiB

// Opens a file to read it whole, only when it is a regular file (a link is
// followed to one) of at most max_bytes; returns the descriptor, which the
// caller closes. Never blocks and never opens anything else: a FIFO, device
// or socket gives IoErrorKind::other "not a regular file (FIFO)" (or
// "character device", "block device", "socket"), a folder "Is a directory
// (os error 21)", a larger file IoErrorKind::invalid_data "file too large
// (more than N bytes)", as a damaged file would. Missing: not_found.
IoResult<int> open_state_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Whole file as UTF-8, opened by open_state_file (and its errors; a file
// that grows past max_bytes while read is too large too); invalid UTF-8 ->
// IoErrorKind::invalid_data, "stream did not contain valid UTF-8". Missing
// file -> IoErrorKind::not_found.
IoResult<std::string> read_file_utf8(const std::filesystem::path& path,
                                     std::uint64_t max_bytes = kMaxStateFileBytes);
// The same for a file that holds a secret (a wallet file): the text is read
// straight into a secret, through a buffer that is one too.
IoResult<Secret> read_secret_file_utf8(const std::filesystem::path& path,
                                       std::uint64_t max_bytes = kMaxSmallStateFileBytes);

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
// (a suffix "-1", "-2", ... when that exists); returns the new path. For a
// symlink, the file it resolves to is moved aside in its own folder and the
// link is kept.
// Never replaces an existing file. Logs nothing: the caller logs the move.
IoResult<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path);

}  // namespace qeln
