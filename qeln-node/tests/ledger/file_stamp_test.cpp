// File stamps: what tells a changed file from an unchanged one, when an
// unchanged stamp can be trusted, and the modification time the atomic
// writer sets back.

#include "ledger/file_stamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "chain_fixture.h"
#include "ledger/clock.h"
#include "ledger/files.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using testing::put_file_bytes;
using testing::ScratchDir;

// Nanoseconds in one second; the times in these tests are whole counts of nanoseconds, so 10 *
// kSecond means ten seconds.
constexpr std::int64_t kSecond = 1'000'000'000;

// The atomic rewrite puts back the same four bytes, so neither content nor size can tell the two
// files apart there: the stamp has to carry more than those.
TEST(FileStamp, EveryWayAFileChangesGivesAnotherStamp) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"replaced by the atomic writer", [](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, "same")); }},
      {"grown in place",
       [](const fs::path& p) {
         // O_APPEND takes the file from 4 to 5 bytes, so the stamps must differ even if the write
         // falls within the same clock tick as the one before it.
         const Descriptor fd(::open(p.c_str(), O_WRONLY | O_APPEND));
         ASSERT_TRUE(write_fd_fully(fd.get(), "!"));
       }},
      {"its modification time set",
       [](const fs::path& p) {
         // The first entry leaves the access time alone, the second sets the modification time to
         // 1000 seconds after the epoch. Bytes and size stay as they were.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path path = dir / "state.json";
    put_file_bytes(path, "same");
    const std::optional<FileStamp> before = file_stamp(path);
    ASSERT_TRUE(before && before->exists) << c.what;
    {
      // The overload for descriptors must agree with the one for paths, or a stamp taken from an
      // open file could not be compared with a later one taken by name.
      const Descriptor fd(::open(path.c_str(), O_RDONLY));
      EXPECT_EQ(file_stamp(fd.get()), before) << c.what << ": the open file has the path's stamp";
    }
    EXPECT_EQ(file_stamp(path), before) << c.what << ": unchanged, the same stamp";
    c.change(path);
    const std::optional<FileStamp> after = file_stamp(path);
    ASSERT_TRUE(after) << c.what;
    EXPECT_NE(*after, *before) << c.what;
  }
}

// Two results are kept apart: a missing file is a known state and has a stamp to compare with,
// while a failed lookup says nothing about the file and gives nullopt.
TEST(FileStamp, AMissingFileHasTheEmptyStampAndOtherFailuresNone) {
  ScratchDir dir;
  EXPECT_EQ(file_stamp(dir / "missing"), FileStamp{});
  put_file_bytes(dir / "plain", "x");
  EXPECT_EQ(file_stamp(dir / "plain" / "below"), std::nullopt) << "ENOTDIR is no missing file";
  EXPECT_EQ(file_stamp(-1), std::nullopt);
}

// A time in whole seconds may come from a coarse clock, so it needs more than a second to pass;
// one with a finer part needs more than a tenth. The limit itself is not enough: a time of 10 s
// confirmed at 11 s is unsettled, at 11 s and 1 ns settled.
TEST(FileStamp, SettledOnlyOnceConfirmedMoreThanATickAfterItsTime) {
  // Leaves the other fields at their defaults, so the cases differ in time alone.
  const auto stamp_at = [](std::int64_t modified_ns) {
    FileStamp s;
    s.exists = true;
    s.modified_ns = modified_ns;
    return s;
  };
  const struct {
    const char* what;
    FileStamp stamp;
    std::int64_t confirmed_at_ns;
    bool settled;
  } cases[] = {
      {"a missing file", FileStamp{}, 0, true},
      {"whole seconds: within the second", stamp_at(10 * kSecond), 10 * kSecond + kSecond / 2, false},
      {"whole seconds: a second later exactly", stamp_at(10 * kSecond), 11 * kSecond, false},
      {"whole seconds: past the second", stamp_at(10 * kSecond), 11 * kSecond + 1, true},
      {"fine time: within a tenth", stamp_at(10 * kSecond + 5), 10 * kSecond + 5 + kSecond / 10, false},
      {"fine time: past a tenth", stamp_at(10 * kSecond + 5), 10 * kSecond + 6 + kSecond / 10, true},
      {"confirmed before its time", stamp_at(10 * kSecond + 5), 9 * kSecond, false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stamp_settled(c.stamp, c.confirmed_at_ns), c.settled) << c.what;
}

TEST(FileStamp, TheTimeSetBackHoldsUntilTheFileIsWrittenAgain) {
  const struct {
    const char* what;
    std::function<std::int64_t(std::int64_t set_ns)> kept;  // the time the file then holds
    bool as_set;
  } cases[] = {
      {"as set", [](std::int64_t set) { return set; }, true},
      {"cut down to the second by the file system", [](std::int64_t set) { return set / kSecond * kSecond; }, true},
      {"written since", [](std::int64_t) { return wall_clock_ns(); }, false},
      {"a second earlier", [](std::int64_t set) { return set - kSecond; }, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    put_file_bytes(dir / "state.json", "content");
    const Descriptor fd(::open((dir / "state.json").c_str(), O_WRONLY));
    const std::int64_t before = wall_clock_ns();
    const IoResult<std::int64_t> set = set_modified_back(fd.get());
    ASSERT_TRUE(set) << c.what;
    // With the next check this pins the result to two seconds behind the clock: a call made at
    // 100.3 s gives about 98.3 s.
    EXPECT_GE(*set, before - 2 * kSecond) << c.what;
    EXPECT_LE(*set, wall_clock_ns() - 2 * kSecond) << c.what;
    // Plays the file system or a later writer: from 98.3 s the cut case keeps 98 s, which must
    // still count as the time set.
    const std::int64_t kept = c.kept(*set);
    const timespec times[2] = {{0, UTIME_OMIT}, {kept / kSecond, kept % kSecond}};
    ASSERT_EQ(::futimens(fd.get(), times), 0) << c.what;
    const std::optional<FileStamp> stamp = stamp_as_set(fd.get(), *set);
    if (c.as_set) {
      // The stamp has to hold the time the file really has, cut down or not, since later stamps
      // are compared with it.
      EXPECT_EQ(stamp, file_stamp(fd.get())) << c.what;
    } else {
      EXPECT_EQ(stamp, std::nullopt) << c.what;
    }
  }
  const IoResult<std::int64_t> bad = set_modified_back(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), io_error_from_errno(EBADF));
}

}  // namespace
}  // namespace qeln
