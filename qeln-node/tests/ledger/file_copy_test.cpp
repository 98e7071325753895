// Ranges copied and read between open files: by the kernel, through memory
// when the kernel offers no copy, and a source that ends before its range,
// with the kernel's answers stood in where a real file system cannot be
// made to give them.

#include "ledger/file_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/file_calls.h"
#include "ledger/files.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::put_file_bytes;
using testing::ScratchDir;

// What the stand-in calls do; the system's calls when left as it is.
struct Kernel {
  bool interrupt_first = false;      // the first copy is interrupted (EINTR)
  std::uint64_t copies_first = 0;    // the kernel copies this much before it refuses
  int refuses = 0;                   // errno of a copy refused (0: copies all)
  bool short_reads = false;          // reads give at most 7 bytes, every other one interrupted
  int read_fails = 0;                // errno of every read (0: none)
  // Both counters include calls that were interrupted or refused.
  int copy_calls = 0;
  int read_calls = 0;
};
// Global because the replaced calls are plain functions with no argument to carry a test's
// settings.
Kernel g_kernel;

// The order of the checks matters: first the interruption, then the allowance in copies_first,
// then the refusal, and otherwise the system call. One case can thus copy part of a range in the
// kernel and be refused the rest.
ssize_t stand_in_copy(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t length, unsigned flags) {
  const int call = g_kernel.copy_calls++;
  if (g_kernel.interrupt_first && call == 0) {
    errno = EINTR;
    return -1;
  }
  if (g_kernel.copies_first > 0) {
    length = std::min<std::uint64_t>(length, g_kernel.copies_first);
    // Counted down by the length asked for. With 4097 set and 150,000 requested, the first call is
    // cut to 4097 bytes and the next finds 0 left and is refused.
    g_kernel.copies_first -= length;
  } else if (g_kernel.refuses != 0) {
    errno = g_kernel.refuses;
    return -1;
  }
  return system_file_calls().copy_file_range(in, in_offset, out, out_offset, length, flags);
}

ssize_t stand_in_pread(int fd, void* buffer, std::size_t length, off_t offset) {
  const int call = g_kernel.read_calls++;
  if (g_kernel.read_fails != 0) {
    errno = g_kernel.read_fails;
    return -1;
  }
  if (g_kernel.short_reads) {
    // Calls 0, 2, 4 and so on fail with EINTR and the odd ones give up to 7 bytes, so a caller has
    // to retry after an interruption to get anywhere.
    if (call % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    length = std::min<std::size_t>(length, 7);
  }
  return system_file_calls().pread(fd, buffer, length, offset);
}

// The stand-ins in place for one case, doing what `kernel` says.
class StandIn {
 public:
  explicit StandIn(const Kernel& kernel)
      : calls_(FileCalls{stand_in_copy, stand_in_pread, system_file_calls().read_events}) {
    // Assigning the whole struct also sets both counters to zero, so each case counts its own
    // calls.
    g_kernel = kernel;
  }
  ~StandIn() { g_kernel = Kernel{}; }

 private:
  ScopedFileCalls calls_;
};

// A source of 200 KiB (three times the buffer a copy through memory uses),
// no two neighbouring bytes alike, and an output file that starts with
// "head:".
struct Files {
  // Members are destroyed in reverse order, so both descriptors go before the directory does.
  ScratchDir dir;
  std::string content;
  Descriptor source;
  Descriptor out;

  Files() {
    // 31 and 90 share no factor, so the pattern repeats only every 90 bytes and a copy shifted by
    // fewer would not match. The values stay printable, from '!' to 'z'.
    for (std::size_t i = 0; i < 200 * 1024; ++i) content.push_back(static_cast<char>('!' + (i * 31) % 90));
    put_file_bytes(dir / "source", content);
    source = open_for_copy(dir / "source");
    out = Descriptor(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(source.valid() && out.valid());
    // Leaves the output position at 5; a copy that wrote from offset 0 would overwrite the head.
    EXPECT_TRUE(write_fd_fully(out.get(), "head:"));
  }
  std::string written() const { return file_bytes(dir / "out"); }
};

const IoError kShort{IoErrorKind::invalid_data, "kaynak dosya beklenenden kısa"};

TEST(CopyRange, CopiesTheRangeByTheKernelOrThroughMemoryWhenTheKernelOffersNone) {
  const struct {
    const char* what;
    Kernel kernel;
  } cases[] = {
      {"copied by the kernel", {}},
      {"interrupted, then copied", {.interrupt_first = true}},
      {"not offered across file systems (EXDEV)", {.refuses = EXDEV}},
      {"not offered for these files (EINVAL)", {.refuses = EINVAL}},
      {"not offered by the kernel (ENOSYS)", {.refuses = ENOSYS}},
      {"not offered by the file system (EOPNOTSUPP)", {.refuses = EOPNOTSUPP}},
      {"not offered for this descriptor (EBADF)", {.refuses = EBADF}},
      {"the first 4097 bytes copied, then refused: the rest through memory", {.copies_first = 4097, .refuses = EXDEV}},
      {"through memory in short, interrupted reads", {.refuses = EXDEV, .short_reads = true}},
  };
  for (const auto& c : cases) {
    Files f;
    const StandIn stand_in(c.kernel);
    // 150,000 bytes take more than two rounds of the memory buffer, and the start at 1000 would
    // expose an ignored offset.
    const IoStatus copied = copy_range(f.source.get(), 1000, 150'000, f.out.get());
    ASSERT_TRUE(copied) << c.what << ": " << copied.error().message;
    EXPECT_EQ(f.written(), "head:" + f.content.substr(1000, 150'000)) << c.what;
    if (c.kernel.refuses != 0) {
      EXPECT_GT(g_kernel.read_calls, 0) << c.what << ": read through memory";
    } else {
      // The interrupted row lands here as well: EINTR has to be retried in the kernel, not taken
      // as a reason to read through memory.
      EXPECT_EQ(g_kernel.read_calls, 0) << c.what << ": no read";
    }
  }
}

TEST(CopyRange, ASourceThatEndsBeforeItsRangeIsInvalidDataAndOtherFailuresAreTheSystems) {
  // At offset 204,790 of 204,800 only 10 of the 100 bytes asked for exist. With copies_first = 5
  // the kernel moves 5 of them and memory the other 5 before the end is met. EIO is not among the
  // refusals that lead to the memory path, so it has to come back unchanged.
  const struct {
    const char* what;
    Kernel kernel;
    std::uint64_t offset;
    IoError error;
  } cases[] = {
      {"by the kernel: ends inside the range", {}, 200 * 1024 - 10, kShort},
      {"by the kernel: starts past the end", {}, 300 * 1024, kShort},
      {"through memory: ends inside the range", {.refuses = EXDEV}, 200 * 1024 - 10, kShort},
      {"through memory after 5 bytes by the kernel", {.copies_first = 5, .refuses = ENOSYS}, 200 * 1024 - 10, kShort},
      {"through memory in short reads", {.refuses = EOPNOTSUPP, .short_reads = true}, 200 * 1024 - 10, kShort},
      {"a kernel copy that fails otherwise", {.refuses = EIO}, 0, io_error_from_errno(EIO)},
      {"a read through memory that fails", {.refuses = EXDEV, .read_fails = EIO}, 0, io_error_from_errno(EIO)},
  };
  for (const auto& c : cases) {
    Files f;
    const StandIn stand_in(c.kernel);
    const IoStatus copied = copy_range(f.source.get(), c.offset, 100, f.out.get());
    ASSERT_FALSE(copied) << c.what;
    EXPECT_EQ(copied.error(), c.error) << c.what;
  }
}

TEST(ReadRange, HandsOverTheRangeInOrderAndStopsAtTheFirstFailure) {
  // From 204,780 there are 20 bytes left of the 21 wanted: short reads give 7, 7 and 6, then the
  // end of the file with 1 byte owing. A length of 0 succeeds and hands over nothing.
  const struct {
    const char* what;
    Kernel kernel;
    std::uint64_t offset;
    std::uint64_t length;
    std::optional<IoError> error;
  } cases[] = {
      {"whole reads", {}, 3, 150'000, std::nullopt},
      {"short, interrupted reads", {.short_reads = true}, 3, 5000, std::nullopt},
      {"nothing to read", {}, 3, 0, std::nullopt},
      {"ends inside the range", {}, 200 * 1024 - 1, 2, kShort},
      {"ends inside the range, short reads", {.short_reads = true}, 200 * 1024 - 20, 21, kShort},
      {"a read that fails", {.read_fails = EIO}, 0, 10, io_error_from_errno(EIO)},
  };
  for (const auto& c : cases) {
    Files f;
    const StandIn stand_in(c.kernel);
    std::string taken;
    const IoStatus read = read_range(f.source.get(), c.offset, c.length, [&taken](std::string_view bytes) -> IoStatus {
      taken.append(bytes);
      return {};
    });
    if (c.error) {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), *c.error) << c.what;
      // The bytes taken are not compared here, since some may have been handed over before the
      // failure.
      continue;
    }
    ASSERT_TRUE(read) << c.what << ": " << read.error().message;
    EXPECT_EQ(taken, f.content.substr(c.offset, c.length)) << c.what;
    EXPECT_EQ(::lseek(f.source.get(), 0, SEEK_CUR), 0) << c.what << ": the position stays";
  }

  Files f;
  int takes = 0;
  // A distinct error shows that the callback's own refusal is what comes back. The 150,000 bytes
  // need several pieces, so ignoring it would lead to a second call.
  const IoError refused{IoErrorKind::write_zero, "taken no further"};
  const IoStatus read = read_range(f.source.get(), 0, 150'000, [&](std::string_view) -> IoStatus {
    ++takes;
    return std::unexpected(refused);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), refused);
  EXPECT_EQ(takes, 1) << "nothing read after the refusal";
}

TEST(CopyRange, AShortSourceFailsTheAtomicWriteAndLeavesTheTargetAsItWas) {
  for (const Kernel& kernel : {Kernel{}, Kernel{.refuses = EXDEV}}) {
    Files f;
    const StandIn stand_in(kernel);
    const fs::path target = f.dir / "target";
    put_file_bytes(target, "as it was");
    FilePieces content;
    content.append("[");
    content.copy(0, 10);
    // Asks for 10 bytes where 5 remain. The bracket and the first 10 bytes come before it, so the
    // failure can arrive with part of the content written, and the target must not be touched
    // until all of it is.
    content.copy(200 * 1024 - 5, 10);  // past the end
    content.append("]");
    const auto written = write_file_atomic_stamped(target, content, f.source.get());
    ASSERT_FALSE(written) << kernel.refuses;
    EXPECT_EQ(written.error(), kShort) << kernel.refuses;
    EXPECT_EQ(file_bytes(target), "as it was") << kernel.refuses;

    // Hashing the same pieces has to fail too; a digest over fewer than the 22 bytes asked for
    // would pass for that of the full content.
    Sha256 hash;
    const IoStatus hashed = content.hash(hash, 0, content.size(), f.source.get());
    ASSERT_FALSE(hashed) << kernel.refuses;
    EXPECT_EQ(hashed.error(), kShort) << kernel.refuses;
  }
}

TEST(OpenForCopy, OpensAnExistingFileForReadingOnly) {
  ScratchDir dir;
  // Failure to open shows as an invalid descriptor, so callers have to test valid() before using
  // it.
  EXPECT_FALSE(open_for_copy(dir / "missing").valid());
  put_file_bytes(dir / "present", "bytes");
  const Descriptor fd = open_for_copy(dir / "present");
  ASSERT_TRUE(fd.valid());
  char buffer[8];
  EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 5);
  EXPECT_LT(::write(fd.get(), "x", 1), 0) << "read-only";
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "not handed to a child program";
}

}  // namespace
}  // namespace qeln
