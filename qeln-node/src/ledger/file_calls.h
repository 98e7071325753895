#pragma once
// The system calls of the file layer whose failures a test cannot bring
// about on a real file system (a kernel copy that is not offered, a read
// cut short, an inotify queue that overflowed), behind one table. The node
// always runs on the system's own; only tests put others in, through
// ScopedFileCalls.

#include <sys/types.h>

#include <cstddef>

namespace qeln {

struct FileCalls {
  ssize_t (*copy_file_range)(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t length,
                             unsigned flags);
  ssize_t (*pread)(int fd, void* buffer, std::size_t length, off_t offset);
  // The read of an inotify instance's events.
  ssize_t (*read_events)(int fd, void* buffer, std::size_t length);
};

// The system's own calls.
FileCalls system_file_calls();

// The calls in use now: the system's, or those of the innermost
// ScopedFileCalls alive.
FileCalls file_calls();

// Tests: `calls` stand in for the system's from now until this is dropped,
// for every thread (each entry is swapped atomically; a call already under
// way ends with the one it began with). Nest them last in, first out.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(const FileCalls& calls);
  ~ScopedFileCalls();
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls before_;
};

}  // namespace qeln
