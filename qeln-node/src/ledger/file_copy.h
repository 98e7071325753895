#pragma once
// Moving bytes between open files: whole writes, ranges read at their
// offsets, and ranges copied by the kernel where the file systems allow it
// (through memory where not), for the state files written from the ranges
// of the version they replace.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "ledger/descriptor.h"
#include "ledger/error.h"

namespace qeln {

// Writes every byte to an open descriptor, repeating short and interrupted
// writes. A write of 0 bytes: IoErrorKind::write_zero, "failed to write whole
// buffer"; other failures return the system's error.
IoStatus write_fd_fully(int fd, std::string_view bytes);

// The file at `path` opened for reading, to copy ranges from; an empty
// descriptor when it cannot be opened (a missing file has nothing to copy)
// or is no regular file (a FIFO is not waited on).
Descriptor open_for_copy(const std::filesystem::path& path);

// Reads bytes [offset, offset + length) of `source` at their offsets (the
// file's position stays), handing the bytes of each read to `take` and
// stopping at its first failure. Interrupted reads are repeated. A source that ends
// before the range does: IoErrorKind::invalid_data "kaynak dosya beklenenden
// kısa"; other failures return the system's error.
IoStatus read_range(int source, std::uint64_t offset, std::uint64_t length,
                    const std::function<IoStatus(std::string_view)>& take);

// Appends bytes [offset, offset + length) of `source` to `out` at its
// position: copied in the kernel, or through memory when the kernel offers
// no copy between these files (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EBADF).
// Errors as read_range and write_fd_fully.
IoStatus copy_range(int source, std::uint64_t offset, std::uint64_t length, int out);

}  // namespace qeln
