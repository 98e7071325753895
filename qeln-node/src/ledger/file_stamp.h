#pragma once
// What stat says of a file, to tell whether it changed since, and the
// modification time the atomic writer sets back so that the stamp of a file
// it wrote tells it apart from any later write.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ledger/error.h"

namespace qeln {

// A file the atomic writer replaced (a new inode) or one changed in place
// has another stamp.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`. None when stat fails for another reason
// than a missing file; a missing file is the stamp with `exists` false.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The same for an open file (never "missing").
std::optional<FileStamp> file_stamp(int fd);

// Whether what was read of (or written to) a file no earlier than
// `confirmed_at_ns` (wall clock) still holds while its stamp stays `stamp`:
// its modification time was by then older than the stamp's tick, so a later
// write cannot leave it unchanged. A tick is a second for a time in whole
// seconds (file systems that keep no fraction), a tenth of a second for a
// finer one (the kernel's coarse clock, or a device clock no coarser than
// 10 ms). A missing file's stamp always holds.
bool file_stamp_settled(const FileStamp& stamp, std::int64_t confirmed_at_ns);

// Sets the modification time of the open file `fd` two seconds back, a
// time no later write gives a file (a write stamps the clock's time); its
// access time stays. Returns the time set (ns since the epoch), or the
// system's error.
IoResult<std::int64_t> set_modified_back(int fd);

// The stamp of the open file `fd` when it still holds the time
// set_modified_back gave it (`set_ns`, or that time cut down to a coarser
// file system's tick); none when it holds another (someone wrote the file
// since) or cannot be had.
std::optional<FileStamp> stamp_as_set(int fd, std::int64_t set_ns);

}  // namespace qeln
