#include "ledger/file_calls.h"

#include <unistd.h>

#include <atomic>

namespace qeln {
namespace {

ssize_t system_copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t length,
                               unsigned flags) {
  return ::copy_file_range(in, in_offset, out, out_offset, length, flags);
}

ssize_t system_pread(int fd, void* buffer, std::size_t length, off_t offset) {
  return ::pread(fd, buffer, length, offset);
}

ssize_t system_read(int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); }

// One atomic per entry: a test may swap them while threads it did not
// start (a pool, a write-behind worker) are inside the layer.
struct CallTable {
  std::atomic<decltype(FileCalls::copy_file_range)> copy_file_range{system_copy_file_range};
  std::atomic<decltype(FileCalls::pread)> pread{system_pread};
  std::atomic<decltype(FileCalls::read_events)> read_events{system_read};
};

// Set before any code runs, and nothing to tear down at exit, when a
// detached worker may still write a file.
constinit CallTable g_table;

CallTable& table() { return g_table; }

void install(const FileCalls& calls) {
  table().copy_file_range.store(calls.copy_file_range, std::memory_order_relaxed);
  table().pread.store(calls.pread, std::memory_order_relaxed);
  table().read_events.store(calls.read_events, std::memory_order_relaxed);
}

}  // namespace

FileCalls system_file_calls() { return FileCalls{system_copy_file_range, system_pread, system_read}; }

FileCalls file_calls() {
  return FileCalls{table().copy_file_range.load(std::memory_order_relaxed),
                   table().pread.load(std::memory_order_relaxed),
                   table().read_events.load(std::memory_order_relaxed)};
}

ScopedFileCalls::ScopedFileCalls(const FileCalls& calls) : before_(file_calls()) { install(calls); }

ScopedFileCalls::~ScopedFileCalls() { install(before_); }

}  // namespace qeln
