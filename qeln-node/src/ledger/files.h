#pragma once
// The node's file helpers: the atomic writer every state file goes through,
// the state-file lock that serialises a load-change-save cycle, the UTF-8
// reader, and moving an unparsable state file aside. File stamps
// (file_stamp.h), the byte moves between open files (file_copy.h) and the
// owned descriptor (descriptor.h) come with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ledger/descriptor.h"
#include "ledger/error.h"
#include "ledger/file_copy.h"
#include "ledger/file_stamp.h"
#include "ledger/secret.h"
#include "ledger/sha256.h"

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
// yazılamıyor (...)"). A target (or link target) that is a FIFO, a device
// or a socket is left as it is: IoErrorKind::other "not a regular file
// (FIFO)" (or "character device", ...), as the readers say. A path without
// a usable file name (empty, root, ending in "..", not UTF-8):
// IoErrorKind::invalid_input, "gecersiz dosya yolu".
// Other failures return the system's error; the target is then unchanged and
// the temporary file may remain (the next call truncates and reuses it).
IoStatus write_file_atomic(const std::filesystem::path& target, std::string_view content,
                           FileMode mode = FileMode::normal);

// The file a state-file path stands for: the path itself, or, when it is a
// symlink (a chain kept on another disk), the file its chain of links ends
// at (each relative link read against its own folder), which need not exist.
// More than 40 links: the ELOOP error.
IoResult<std::filesystem::path> resolve_symlinks(const std::filesystem::path& path);

// Makes the names last created, renamed or linked in `folder` durable
// (fsync of the folder). A file system that cannot sync folders (EINVAL)
// is no failure; other failures return the system's error.
IoStatus sync_folder(const std::filesystem::path& folder);

// The content of a state file given in pieces: text built in memory (or
// made again when it is written), and byte ranges of the version it
// replaces (an open descriptor handed to the write), which the kernel
// copies without passing them through memory.
// Adjacent ranges are merged, so a file that repeats most of its last
// version is written with few calls. Offsets are those of the new file.
class FilePieces {
 public:
  // Text is appended here directly (a JSON writer may write into it).
  std::string& text() { return text_; }
  void append(std::string_view bytes) { text_.append(bytes); }
  // Bytes [offset, offset + length) of the source file come next.
  void copy(std::uint64_t offset, std::uint64_t length);
  // Text of `length` bytes comes next, made by `make` each time the content
  // is written or hashed rather than held meanwhile (a large piece). Made
  // text of another length fails that write: IoErrorKind::invalid_data.
  void make(std::uint64_t length, std::function<std::string()> make);
  // Bytes so far: the offset in the new file of what comes next.
  std::uint64_t size() const { return drained_ + pending_copied_ + pending_made_ + text_.size(); }
  // Of those, the ones given as text (built anew, made included) and the
  // ones copied.
  std::uint64_t built_bytes() const { return drained_text_ + pending_made_ + text_.size(); }
  // The text given and not yet drained.
  std::size_t pending_text() const { return text_.size(); }
  std::uint64_t copied_bytes() const { return copied_; }
  // The ranges of the source the copied bytes come in.
  std::size_t copied_ranges() const { return ranges_; }

  // Writes every piece to `out` at its position, the ranges read from
  // `source`. A source shorter than a range: IoErrorKind::invalid_data.
  IoStatus write(int out, int source) const;
  // Feeds bytes [from, to) of the content to `hash`, ranges read from
  // `source`; errors as write().
  IoStatus hash(Sha256& hash, std::uint64_t from, std::uint64_t to, int source) const;
  // Writes what was given so far to `out` and feeds it to `hash` (when
  // given), then forgets it: a long text goes to its file as it is built,
  // never held whole. Offsets go on from the bytes drained; write() and
  // hash() then see only what came after. Errors as write().
  IoStatus drain(int out, int source, Sha256* hash);

 private:
  void close_text();
  struct Piece {
    bool from_source = false;
    std::uint64_t offset = 0;  // in the source, in text_, or of makers_
    std::uint64_t length = 0;
    bool made = false;
  };
  // The text of a piece: of text_, or made now into `made`.
  IoResult<std::string_view> text_of(const Piece& piece, std::string& made) const;
  std::string text_;
  std::size_t text_closed_ = 0;  // text_ up to here is in pieces_
  std::uint64_t copied_ = 0;
  std::size_t ranges_ = 0;
  std::uint64_t drained_ = 0;         // bytes drained, copied or text
  std::uint64_t drained_text_ = 0;    // of those, text (made included)
  std::uint64_t pending_copied_ = 0;  // copied bytes in pieces_
  std::uint64_t pending_made_ = 0;    // made bytes in pieces_
  std::vector<Piece> pieces_;
  std::vector<std::function<std::string()>> makers_;
};

// write_file_atomic of the content `fill` writes to the temporary file's
// descriptor; a failure of `fill` fails the write before the rename, the
// target unchanged.
IoStatus write_file_atomic_with(const std::filesystem::path& target, const std::function<IoStatus(int fd)>& fill,
                                FileMode mode = FileMode::normal);

// write_file_atomic for content in pieces (ranges read from `source`, -1
// when there are none), with the same steps and guarantees. With
// `source_stamp`, a source whose stamp is no longer that once its ranges are
// copied (it was written meanwhile) fails the write before the rename, with
// IoErrorKind::interrupted: the target is then unchanged. The new file's
// modification time is set two seconds back, a time no later write gives
// a file (a write stamps the clock's time), and its stamp is returned: while
// file_stamp(target) still equals it, the target holds exactly this content,
// so a writer that keeps what it wrote need not read the file again to know
// it. Nothing (std::nullopt) when the stamp could not be taken as set.
IoResult<std::optional<FileStamp>> write_file_atomic_stamped(const std::filesystem::path& target,
                                                             const FilePieces& content, int source,
                                                             std::optional<FileStamp> source_stamp = std::nullopt);

// write_file_atomic_with, its stamp set and returned as by
// write_file_atomic_stamped.
IoResult<std::optional<FileStamp>> write_file_atomic_stamped_with(const std::filesystem::path& target,
                                                                  const std::function<IoStatus(int fd)>& fill);

// Caps on a state file that is read whole, far above any real one: the
// chain (a 30,000-block chain is about 150 MB) and the files that grow with
// it or with its pool settings (mempool, orphans, dashboard files); and the
// small files (profiles, known peers, scores, wallet files, configuration).
inline constexpr std::uint64_t kMaxStateFileBytes = std::uint64_t{8} << 30;       // 8 GiB
inline constexpr std::uint64_t kMaxSmallStateFileBytes = std::uint64_t{256} << 20;  // 256 MiB

// Opens a file to read it whole, only when it is a regular file (a link is
// followed to one) of at most max_bytes; returns the descriptor. Never blocks and never opens anything else: a FIFO, device
// or socket gives IoErrorKind::other "not a regular file (FIFO)" (or
// "character device", "block device", "socket"), a folder "Is a directory
// (os error 21)", a larger file IoErrorKind::invalid_data "file too large
// (more than N bytes)", as a damaged file would. Missing: not_found.
IoResult<Descriptor> open_state_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Reads an open file from where it stands to its end, handing each piece
// read to `take`, and refuses more than max_bytes in all with the error of
// a file that is too large: the reader behind read_file_utf8, for a caller
// that holds the descriptor already. Interrupted reads are repeated; any
// other failure is the system's error.
IoStatus read_fd_capped(int fd, std::uint64_t max_bytes, const std::function<void(std::string_view)>& take);

// The error text of a state file that is not UTF-8.
inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

// Whole file as UTF-8, opened by open_state_file (and its errors; a file
// that grows past max_bytes while read is too large too); invalid UTF-8 ->
// IoErrorKind::invalid_data, "stream did not contain valid UTF-8"; a text
// whose memory cannot be had -> invalid_data too, "not enough memory to
// read the file (N bytes)", as a damaged file. Missing file ->
// IoErrorKind::not_found.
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

// The thread of this process that holds `target`'s StateFileLock (the
// in-process part) now; none when no thread does. Never blocks for long.
std::optional<std::thread::id> state_file_lock_owner(const std::filesystem::path& target);

// Moves an unparsable state file aside as "<name>.corrupt-<unix seconds>"
// (a suffix "-1", "-2", ... when that exists); returns the new path. For a
// symlink, the file it resolves to is moved aside in its own folder and the
// link is kept.
// Never replaces an existing file. Logs nothing: the caller logs the move.
IoResult<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path);

}  // namespace qeln
