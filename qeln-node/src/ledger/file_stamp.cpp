/*
 * Condenses stat data into a stamp and decides when an unchanged stamp proves unchanged contents.
 * A writer can age an open file with set_modified_back, then pass the time it returns to
 * stamp_as_set, which yields a stamp only if the file still carries that time.
 */
#include "ledger/file_stamp.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "ledger/clock.h"

namespace qeln {
namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  return stamp_of(st);
}

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool file_stamp_settled(const FileStamp& stamp, std::int64_t confirmed_at_ns) {
  if (!stamp.exists) return true;
  // A time of 5.000 s settles only after 6.000 s, one of 5.250 s after 5.350 s.
  const std::int64_t tick = stamp.modified_ns % 1'000'000'000 == 0 ? 1'000'000'000 : 100'000'000;
  return stamp.modified_ns + tick < confirmed_at_ns;
}

IoResult<std::int64_t> set_modified_back(int fd) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  // Two seconds exceed the longest tick above, so the stamp counts as settled at once.
  times[1].tv_sec -= 2;
  if (::futimens(fd, times) != 0) return std::unexpected(io_error_from_errno(errno));
  return ns_of(times[1]);
}

std::optional<FileStamp> stamp_as_set(int fd, std::int64_t set_ns) {
  // A file system that keeps coarser times holds the time cut down; any
  // other time means someone wrote the file since.
  std::optional<FileStamp> now = file_stamp(fd);
  const std::int64_t kept = now ? now->modified_ns : 0;
  // With 7.6 s set, a kept 7 s passes as cut down; 6 s or 7.7 s does not.
  const bool as_set = now && kept <= set_ns && set_ns - kept < 1'000'000'000;
  return as_set ? now : std::nullopt;
}

}  // namespace qeln
