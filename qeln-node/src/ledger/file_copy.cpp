/*
 * Moves bytes between open descriptors and reports short sources, stalled writes and system errors
 * as values. copy_range asks the kernel to copy and, where that is not offered, hands the rest to
 * read_range, whose callback writes each piece through write_fd_fully. The transfer loops resume
 * after the bytes already moved, so a short transfer costs another round, not lost or repeated
 * data.
 */
#include "ledger/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ledger/file_calls.h"

namespace qeln {
namespace {

IoError source_too_short() { return IoError{IoErrorKind::invalid_data, "kaynak dosya beklenenden kısa"}; }

}  // namespace

IoStatus write_fd_fully(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    // No progress and no errno to report: trying again could loop for ever.
    if (n == 0) return std::unexpected(IoError{IoErrorKind::write_zero, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Descriptor open_for_copy(const std::filesystem::path& path) {
  // Opened without waiting, which a FIFO's open would (for a writer that
  // never comes), and kept only when it is a regular file.
  Descriptor fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  struct stat st {};
  // fstat asks about the file actually opened, so a path replaced in the meantime cannot mislead
  // the check.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Descriptor();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was wanted only for the open. The descriptor is returned even if the flag cannot be
  // cleared.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

IoStatus read_range(int source, std::uint64_t offset, std::uint64_t length,
                    const std::function<IoStatus(std::string_view)>& take) {
  // Fetched once, so the whole range is read through the same table entry.
  const auto pread = file_calls().pread;
  char buffer[64 * 1024];
  while (length > 0) {
    const ssize_t got = pread(source, buffer, std::min<std::uint64_t>(length, sizeof buffer), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(io_error_from_errno(errno));
    if (got == 0) return std::unexpected(source_too_short());
    // The view points into the buffer that the next read overwrites, so `take` must use or copy
    // the bytes before it returns.
    if (auto ok = take(std::string_view(buffer, static_cast<std::size_t>(got))); !ok) return ok;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return {};
}

IoStatus copy_range(int source, std::uint64_t offset, std::uint64_t length, int out) {
  const auto copy_file_range = file_calls().copy_file_range;
  auto at = static_cast<off_t>(offset);
  std::uint64_t left = length;
  while (left > 0) {
    // The kernel advances `at` itself and leaves the source's position alone; the null offset
    // makes it write at, and move, the position of `out`.
    const ssize_t n = copy_file_range(source, &at, out, nullptr, left, 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(source_too_short());
    if (errno == EINTR) continue;
    // EBADF is also what the kernel answers when `out` is open for appending, where a plain write
    // works. A descriptor that is really bad fails again below with its own error.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
      return std::unexpected(io_error_from_errno(errno));
    }
    // Not offered between these files: the same through memory.
    return read_range(source, static_cast<std::uint64_t>(at), left,
                      [out](std::string_view bytes) { return write_fd_fully(out, bytes); });
  }
  return {};
}

}  // namespace qeln
