#include "ledger/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include "ledger/clock.h"
#include "ledger/text.h"

namespace qeln {

IoError io_error_from_errno(int err) {
  IoErrorKind kind = IoErrorKind::other;
  switch (err) {
    case ENOENT: case ENOTDIR: kind = IoErrorKind::not_found; break;
    case EACCES: case EPERM: kind = IoErrorKind::permission_denied; break;
    case EEXIST: kind = IoErrorKind::already_exists; break;
    case EINTR: kind = IoErrorKind::interrupted; break;
    case EINVAL: kind = IoErrorKind::invalid_input; break;
    default: break;
  }
  // Same shape as the usual "No such file or directory (os error 2)" texts.
  return IoError{kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

namespace fs = std::filesystem;

namespace {

IoError invalid_path_error() { return IoError{IoErrorKind::invalid_input, "gecersiz dosya yolu"}; }

// The usable file name of a target, or empty when it has none.
std::string file_name_of(const fs::path& target) {
  std::string name = target.filename().native();
  if (name == "." || name == ".." || !is_valid_utf8(name)) return {};
  return name;
}

// The folder that holds a target: "." for a bare file name.
fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// One key per file whatever path spelling reaches it (relative, "..",
// symlinked folders). The file itself may not exist yet, so the folder is
// resolved and the name appended.
std::string lock_key(const fs::path& target, const std::string& name) {
  std::error_code ec;
  fs::path folder = fs::canonical(folder_of(target), ec);
  if (ec) folder = fs::weakly_canonical(fs::absolute(folder_of(target), ec), ec);
  return (folder / name).native();
}

// A table of per-key objects that live while someone uses them.
template <class T>
class KeyedTable {
 public:
  std::shared_ptr<T> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    std::shared_ptr<T> entry = slot.lock();
    if (!entry) {
      entry = std::make_shared<T>();
      slot = entry;
    }
    if (entries_.size() > 64) prune();
    return entry;
  }

 private:
  void prune() {
    std::erase_if(entries_, [](const auto& kv) { return kv.second.expired(); });
  }
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<T>> entries_;
};

int flock_blocking(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Opens and flocks the temporary file. Another writer may have renamed the
// inode we locked over the target while we waited; then the path names a new
// file (or none) and we start again, so the lock always covers the file that
// the path names.
IoStatus open_locked_temp(const fs::path& temp, FileMode mode, Descriptor& out) {
  const mode_t perms = mode == FileMode::secret ? 0600 : 0666;
  for (;;) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    out.reset(fd);
    if (flock_blocking(fd) != 0) return std::unexpected(io_error_from_errno(errno));
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return std::unexpected(io_error_from_errno(errno));
    if (::lstat(temp.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return {};
    }
    out.reset();
  }
}

}  // namespace

IoStatus sync_folder(const fs::path& folder) {
  const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // A file system that cannot sync folders has nothing more to offer.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<fs::path> resolve_symlinks(const fs::path& target) {
  constexpr int kMaxLinks = 40;
  fs::path path = target;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(io_error_from_errno(ELOOP));
}

namespace {

// What a FIFO, device or socket is called in the refusals of the readers
// and the writer.
const char* special_file_kind(mode_t mode) {
  return S_ISFIFO(mode)    ? "FIFO"
         : S_ISCHR(mode)   ? "character device"
         : S_ISBLK(mode)   ? "block device"
         : S_ISSOCK(mode)  ? "socket"
                           : "special file";
}

IoError not_regular_error(mode_t mode) {
  return IoError{IoErrorKind::other, std::string("not a regular file (") + special_file_kind(mode) + ")"};
}

IoError link_target_error(const fs::path& link, const fs::path& resolved, const IoError& cause) {
  return IoError{cause.kind, "sembolik bağlantının hedefine yazılamıyor (" + link.native() + " -> " +
                                 resolved.native() + "): " + cause.message};
}

// Never destroyed: a detached worker or pool job may still write while the
// program's statics are torn down at exit.
KeyedTable<std::mutex>& writer_mutexes() {
  static auto* const table = new KeyedTable<std::mutex>;
  return *table;
}

}  // namespace

void FilePieces::close_text() {
  if (text_.size() > text_closed_) {
    pieces_.push_back(Piece{false, text_closed_, text_.size() - text_closed_});
    text_closed_ = text_.size();
  }
}

void FilePieces::copy(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  close_text();
  copied_ += length;
  pending_copied_ += length;
  if (!pieces_.empty() && pieces_.back().from_source && pieces_.back().offset + pieces_.back().length == offset) {
    pieces_.back().length += length;
    return;
  }
  pieces_.push_back(Piece{true, offset, length});
  ++ranges_;
}

void FilePieces::make(std::uint64_t length, std::function<std::string()> make) {
  if (length == 0) return;
  close_text();
  pending_made_ += length;
  pieces_.push_back(Piece{false, makers_.size(), length, true});
  makers_.push_back(std::move(make));
}

IoResult<std::string_view> FilePieces::text_of(const Piece& piece, std::string& made) const {
  if (!piece.made) return std::string_view(text_).substr(piece.offset, piece.length);
  made = makers_[piece.offset]();
  if (made.size() != piece.length) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, "made text is not of its announced length"});
  }
  return std::string_view(made);
}

IoStatus FilePieces::write(int out, int source) const {
  std::string made;
  for (const Piece& piece : pieces_) {
    if (piece.from_source) {
      if (auto ok = copy_range(source, piece.offset, piece.length, out); !ok) return ok;
      continue;
    }
    const auto text = text_of(piece, made);
    if (!text) return std::unexpected(text.error());
    if (auto ok = write_fd_fully(out, *text); !ok) return ok;
  }
  // Text after the last range.
  return write_fd_fully(out, std::string_view(text_).substr(text_closed_));
}

IoStatus FilePieces::drain(int out, int source, Sha256* hash) {
  if (hash != nullptr) {
    if (auto ok = this->hash(*hash, drained_, size(), source); !ok) return ok;
  }
  if (auto ok = write(out, source); !ok) return ok;
  drained_ = size();
  drained_text_ += text_.size() + pending_made_;
  pending_copied_ = 0;
  pending_made_ = 0;
  makers_.clear();
  pieces_.clear();
  text_.clear();
  text_closed_ = 0;
  return {};
}

IoStatus FilePieces::hash(Sha256& hash, std::uint64_t from, std::uint64_t to, int source) const {
  std::uint64_t at = drained_;  // offset in the content of the piece looked at
  const auto feed = [&](const Piece& piece) -> IoStatus {
    const std::uint64_t begin = std::max(at, from);
    const std::uint64_t end = std::min(at + piece.length, to);
    if (begin >= end) return {};
    const std::uint64_t skip = begin - at;
    if (!piece.from_source) {
      std::string made;
      const auto text = text_of(piece, made);
      if (!text) return std::unexpected(text.error());
      hash.update(text->substr(skip, end - begin));
      return {};
    }
    return read_range(source, piece.offset + skip, end - begin, [&hash](std::string_view bytes) -> IoStatus {
      hash.update(bytes);
      return {};
    });
  };
  for (const Piece& piece : pieces_) {
    if (auto ok = feed(piece); !ok) return ok;
    at += piece.length;
  }
  return feed(Piece{false, text_closed_, text_.size() - text_closed_});
}

namespace {

// The steps of write_file_atomic with the content written by `fill`. With
// `stamped`, the file is given a modification time two seconds back before
// it is synced, and its stamp after the rename is put there (nothing when
// it is not the one set).
IoStatus write_atomic(const fs::path& link_or_target, FileMode mode, const std::function<IoStatus(int)>& fill,
                      std::optional<FileStamp>* stamped) {
  if (file_name_of(link_or_target).empty()) return std::unexpected(invalid_path_error());
  auto resolved = resolve_symlinks(link_or_target);
  if (!resolved) return std::unexpected(link_target_error(link_or_target, link_or_target, resolved.error()));
  // Written behind the link, which stays: renaming over the link would
  // replace it with a regular file and leave its target stale.
  const fs::path& target = *resolved;
  const bool through_link = target != link_or_target;
  const std::string name = file_name_of(target);
  if (name.empty()) return std::unexpected(invalid_path_error());
  const fs::path folder = folder_of(target);
  const fs::path temp = target.parent_path() / ("." + name + ".tmp");
  // A FIFO, a device or a socket (a link may lead to one) is never renamed
  // over: the device node would become a file. A folder is left to the
  // rename's own refusal.
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(not_regular_error(st.st_mode));
  }

  std::shared_ptr<std::mutex> same_target = writer_mutexes().get(lock_key(target, name));
  std::lock_guard in_process(*same_target);

  Descriptor fd;
  if (auto ok = open_locked_temp(temp, mode, fd); !ok) {
    if (through_link) return std::unexpected(link_target_error(link_or_target, target, ok.error()));
    return ok;
  }
  // A leftover temporary file keeps the permissions it was created with.
  if (mode == FileMode::secret && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(io_error_from_errno(errno));
  if (auto ok = fill(fd.get()); !ok) return ok;
  std::int64_t set_ns = 0;
  if (stamped != nullptr) {
    const IoResult<std::int64_t> set = set_modified_back(fd.get());
    if (!set) return std::unexpected(set.error());
    set_ns = *set;
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error_from_errno(errno));
  // Renamed while the flock is held, so a writer in another process that
  // opened the same inode notices the rename before touching it.
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
  // Any other time than the one set means someone wrote the file since the
  // rename.
  if (stamped != nullptr) *stamped = stamp_as_set(fd.get(), set_ns);
  fd.reset();
  return sync_folder(folder);
}

}  // namespace

IoStatus write_file_atomic(const fs::path& link_or_target, std::string_view content, FileMode mode) {
  return write_atomic(link_or_target, mode, [content](int fd) { return write_fd_fully(fd, content); }, nullptr);
}

IoStatus write_file_atomic_with(const fs::path& target, const std::function<IoStatus(int fd)>& fill, FileMode mode) {
  return write_atomic(target, mode, fill, nullptr);
}

IoResult<std::optional<FileStamp>> write_file_atomic_stamped_with(const fs::path& target,
                                                                  const std::function<IoStatus(int fd)>& fill) {
  std::optional<FileStamp> stamp;
  const IoStatus written = write_atomic(target, FileMode::normal, fill, &stamp);
  if (!written) return std::unexpected(written.error());
  return stamp;
}

IoResult<std::optional<FileStamp>> write_file_atomic_stamped(const fs::path& target, const FilePieces& content,
                                                             int source, std::optional<FileStamp> source_stamp) {
  std::optional<FileStamp> stamp;
  const auto fill = [&](int fd) -> IoStatus {
    if (auto ok = content.write(fd, source); !ok) return ok;
    if (source_stamp && file_stamp(source) != source_stamp) {
      return std::unexpected(IoError{IoErrorKind::interrupted, "kaynak dosya kopyalanırken değişti"});
    }
    return {};
  };
  const IoStatus written = write_atomic(target, FileMode::normal, fill, &stamp);
  if (!written) return std::unexpected(written.error());
  return stamp;
}

namespace {

IoError too_large_error(std::uint64_t max_bytes) {
  return IoError{IoErrorKind::invalid_data, "file too large (more than " + std::to_string(max_bytes) + " bytes)"};
}

// Refuses what is not a regular file of at most max_bytes.
IoStatus check_state_file(const struct stat& st, std::uint64_t max_bytes) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(st.st_mode));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large_error(max_bytes));
  }
  return {};
}

}  // namespace

IoResult<Descriptor> open_state_file(const fs::path& path, std::uint64_t max_bytes) {
  // Looked at before the open, which a device may act on and a FIFO would
  // block in; checked again on the descriptor, in case the path changed.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (auto ok = check_state_file(st, max_bytes); !ok) return std::unexpected(ok.error());
  Descriptor fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  IoStatus ok = ::fstat(fd.get(), &st) == 0 ? check_state_file(st, max_bytes)
                                            : IoStatus(std::unexpected(io_error_from_errno(errno)));
  if (!ok) return std::unexpected(ok.error());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

IoStatus read_fd_capped(int fd, std::uint64_t max_bytes, const std::function<void(std::string_view)>& take) {
  std::uint64_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return {};
    if (static_cast<std::uint64_t>(n) > max_bytes - total) return std::unexpected(too_large_error(max_bytes));
    total += static_cast<std::uint64_t>(n);
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

IoResult<std::string> read_file_utf8(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_state_file(path, max_bytes);
  if (!opened) return std::unexpected(opened.error());
  const Descriptor fd = std::move(*opened);
  std::string text;
  struct stat st {};
  // A text that cannot get its memory is read as a damaged file is: its
  // loader then answers (and sets it aside) instead of failing the request.
  try {
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    if (auto read = read_fd_capped(fd.get(), max_bytes, [&text](std::string_view piece) { text.append(piece); });
        !read) {
      return std::unexpected(read.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError{IoErrorKind::invalid_data,
                                   "not enough memory to read the file (" + std::to_string(st.st_size) + " bytes)"});
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, std::string(kNotUtf8Message)});
  }
  return text;
}

IoResult<Secret> read_secret_file_utf8(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_state_file(path, max_bytes);
  if (!opened) return std::unexpected(opened.error());
  const Descriptor fd = std::move(*opened);
  Secret text;
  Secret buffer = Secret::zeros(4096);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.bytes().data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_bytes - text.size()) return std::unexpected(too_large_error(max_bytes));
    text.append(buffer.view().substr(0, static_cast<std::size_t>(n)));
  }
  if (!is_valid_utf8(text.view())) {
    return std::unexpected(IoError{IoErrorKind::invalid_data, std::string(kNotUtf8Message)});
  }
  return text;
}

namespace detail {

struct StateLockEntry {
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;
  unsigned depth = 0;
  Descriptor lock_fd;  // holds the flock
};

}  // namespace detail

namespace {

// Never destroyed, for the same reason as writer_mutexes().
KeyedTable<detail::StateLockEntry>& state_locks() {
  static auto* const table = new KeyedTable<detail::StateLockEntry>;
  return *table;
}

// The name a state file's lock goes by: its usable file name, else the
// last part of its path as it is.
std::string lock_name_of(const fs::path& target) {
  std::string name = file_name_of(target);
  return name.empty() ? target.filename().native() : name;
}

}  // namespace

StateFileLock::StateFileLock(const fs::path& target) {
  const std::string name = lock_name_of(target);
  entry_ = state_locks().get(lock_key(target, name));
  auto& e = *entry_;
  const auto me = std::this_thread::get_id();

  std::unique_lock lock(e.mutex);
  if (e.depth > 0 && e.owner == me) {
    ++e.depth;
    return;
  }
  e.released.wait(lock, [&] { return e.depth == 0; });
  e.owner = me;
  e.depth = 1;
  lock.unlock();

  // Other threads now wait on the in-process part; only the owner gets here.
  const fs::path lock_path = target.parent_path() / ("." + name + ".lock");
  Descriptor fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && flock_blocking(fd.get()) != 0) fd.reset();
  lock.lock();
  e.lock_fd = std::move(fd);
}

StateFileLock::~StateFileLock() { release(); }

StateFileLock::StateFileLock(StateFileLock&& other) noexcept : entry_(std::move(other.entry_)) {}

StateFileLock& StateFileLock::operator=(StateFileLock&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void StateFileLock::release() noexcept {
  if (!entry_) return;
  auto& e = *entry_;
  {
    std::lock_guard lock(e.mutex);
    if (--e.depth == 0) {
      e.lock_fd.reset();  // drops the flock
      e.owner = {};
    }
  }
  e.released.notify_all();
  entry_.reset();
}

std::optional<std::thread::id> state_file_lock_owner(const fs::path& target) {
  const auto entry = state_locks().get(lock_key(target, lock_name_of(target)));
  const std::lock_guard lock(entry->mutex);
  if (entry->depth == 0) return std::nullopt;
  return entry->owner;
}

IoResult<fs::path> move_aside_corrupt(const fs::path& link_or_path) {
  if (file_name_of(link_or_path).empty()) return std::unexpected(invalid_path_error());
  // A link stays where it is; the damaged file it points at is set aside
  // beside itself, so the next write lands behind the link again.
  auto resolved = resolve_symlinks(link_or_path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = *resolved;
  const std::string name = file_name_of(path);
  if (name.empty()) return std::unexpected(invalid_path_error());
  const std::string base = name + ".corrupt-" + std::to_string(unix_now());
  for (unsigned suffix = 0;; ++suffix) {
    fs::path candidate = path.parent_path() / (suffix == 0 ? base : base + "-" + std::to_string(suffix));
    // RENAME_NOREPLACE: never lose an earlier corrupt copy to a race.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS) return std::unexpected(io_error_from_errno(err));
    // File system without RENAME_NOREPLACE: check, then rename.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), candidate.c_str()) == 0) return candidate;
    return std::unexpected(io_error_from_errno(errno));
  }
}

}  // namespace qeln
