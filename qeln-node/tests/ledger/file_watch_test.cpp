// The watch that tells an I/O thread its files are unchanged, against real
// files, links and folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/file_calls.h"
#include "ledger/file_watch.h"
#include "ledger/files.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;
using testing::put_file_bytes;
using testing::ScratchDir;

// A folder with the watched file behind two links, one of them a linked
// folder, and a second hard link to it elsewhere:
//   top/data -> real/            (a linked data folder)
//   real/chain.json -> store/chain-1.json
//   other/alias.json             (hard link to store/chain-1.json)
struct LinkedFiles {
  // Members are initialised in the order they are declared, so dir must stay first: the folders
  // are built from it, and the two watched paths from top.
  ScratchDir dir;
  fs::path top = dir / "top";
  fs::path real = dir / "real";
  fs::path store = dir / "store";
  fs::path other = dir / "other";
  // This path passes through both links, the folder link top/data and the file link
  // real/chain.json, before it reaches store/chain-1.json.
  std::string chain = (top / "data" / "chain.json").string();
  std::string pool = (top / "data" / "mempool.json").string();  // missing at first

  LinkedFiles() {
    // The folders come first because the files and links below are made inside them.
    for (const fs::path& p : {top, real, store, other}) fs::create_directory(p);
    fs::create_directory_symlink(real, top / "data");
    put_file_bytes(store / "chain-1.json", "one");
    put_file_bytes(store / "chain-2.json", "two");
    // A relative target is resolved from the folder that holds the link, so from real/ it leads to
    // store/ beside it.
    fs::create_symlink("../store/chain-1.json", real / "chain.json");
    // Both names share one inode. A write through alias.json changes the watched file, yet a watch
    // on the folder store/ would not report it; only a watch on the file itself does.
    fs::create_hard_link(store / "chain-1.json", other / "alias.json");
  }
};

// Adds one byte to the existing inode, with no new file and no rename. Without O_CREAT a wrong
// path fails here instead of making a file.
void append_in_place(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

// Each case gets fresh files and runs the full cycle: arm, quiet, one change, quiet ended, armed
// again. The second arm must succeed on whatever the change left behind, such as a removed target
// or a link that now leads nowhere.
TEST(FileWatch, EveryWayAWatchedFileCanChangeEndsTheQuiet) {
  const struct {
    const char* name;
    std::function<void(LinkedFiles&)> change;
  } cases[] = {
      {"rewritten atomically behind its links",
       [](LinkedFiles& f) { ASSERT_TRUE(write_file_atomic(f.chain, "three")); }},
      {"written in place", [](LinkedFiles& f) { append_in_place(f.store / "chain-1.json"); }},
      {"written through another hard link", [](LinkedFiles& f) { append_in_place(f.other / "alias.json"); }},
      {"its times set",
       [](LinkedFiles& f) {
         // Only the times move, to 1000 seconds after the epoch; a watch that looked for writes
         // alone would miss this.
         const timespec past[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f.store / "chain-1.json").c_str(), past, 0), 0);
       }},
      {"its mode changed", [](LinkedFiles& f) { fs::permissions(f.store / "chain-1.json", fs::perms::owner_read); }},
      {"removed", [](LinkedFiles& f) { fs::remove(f.store / "chain-1.json"); }},
      {"its link pointed elsewhere",
       [](LinkedFiles& f) {
         // The new link is made under another name and renamed over the old one, so chain.json
         // changes its target in one step while neither file in store/ is touched.
         fs::create_symlink("../store/chain-2.json", f.real / "next");
         fs::rename(f.real / "next", f.real / "chain.json");
       }},
      {"its linked folder pointed elsewhere",
       [](LinkedFiles& f) {
         // Afterwards both watched paths lead into store/, which has no chain.json and no
         // mempool.json, so arming again has to work with both files missing.
         fs::create_directory_symlink(f.store, f.top / "next");
         fs::rename(f.top / "next", f.top / "data");
       }},
      {"a missing one created", [](LinkedFiles& f) { put_file_bytes(f.real / "mempool.json", "{}"); }},
      {"a folder on the way renamed", [](LinkedFiles& f) { fs::rename(f.real, f.dir / "moved"); }},
  };
  for (const auto& c : cases) {
    LinkedFiles f;
    FileWatch watch;
    const std::vector<std::string> paths{f.chain, f.pool};
    ASSERT_TRUE(watch.arm(paths)) << c.name;
    EXPECT_TRUE(watch.quiet()) << c.name;
    c.change(f);
    EXPECT_FALSE(watch.quiet()) << c.name;
    // Once quiet() has reported the change, the watch must be unarmed too, so a caller cannot take
    // a later silence for an unchanged file.
    EXPECT_FALSE(watch.armed()) << c.name;
    EXPECT_FALSE(watch.quiet()) << c.name << ": stays ended until armed again";
    ASSERT_TRUE(watch.arm(paths)) << c.name;
    EXPECT_TRUE(watch.quiet()) << c.name;
  }
}

// These changes happen in folders the watched paths pass through, so their events have to be told
// apart by name.
TEST(FileWatch, OtherFilesInTheSameFoldersKeepItQuiet) {
  LinkedFiles f;
  FileWatch watch;
  const std::vector<std::string> paths{f.chain, f.pool};
  ASSERT_TRUE(watch.arm(paths));
  put_file_bytes(f.real / "node.log", "a line");
  append_in_place(f.real / "node.log");
  // This file lies beside chain-1.json, which the watched link leads to, but no watched path leads
  // to it.
  put_file_bytes(f.store / "chain-2.json", "changed, not watched");
  // An atomic write also makes and renames a temporary file in real/, and those names must be
  // passed over as well.
  ASSERT_TRUE(write_file_atomic((f.real / "orphans.json").string(), "{}"));
  fs::create_directory(f.dir / "unrelated");
  EXPECT_TRUE(watch.quiet());
  EXPECT_TRUE(watch.armed());
}

TEST(FileWatch, UnwatchablePathsAndTheInstanceCapLeaveItUnarmed) {
  ScratchDir dir;
  put_file_bytes(dir / "plain", "x");
  FileWatch watch;
  // The watch is armed first so that the failed call below has something to undo: a failed arm
  // must not leave the earlier one standing.
  ASSERT_TRUE(watch.arm(std::vector<std::string>{(dir / "plain").string()}));
  fs::create_symlink("loop", dir / "loop");
  EXPECT_FALSE(watch.arm(std::vector<std::string>{(dir / "loop").string()})) << "a link to itself";
  EXPECT_FALSE(watch.armed());
  EXPECT_FALSE(watch.quiet());

  const std::vector<std::string> paths{(dir / "plain").string()};
  std::vector<std::unique_ptr<FileWatch>> held;
  // Tries one watch more than the cap allows, so the loop has to stop at a refusal. The check
  // after it sets an upper bound only, because other holders or the system's own limit may end it
  // sooner.
  for (std::size_t i = 0; i <= FileWatch::kMaxInstances; ++i) {
    auto next = std::make_unique<FileWatch>();
    if (!next->arm(paths)) break;
    held.push_back(std::move(next));
  }
  EXPECT_LT(held.size(), FileWatch::kMaxInstances + 1) << "capped";
  ASSERT_FALSE(held.empty());
  // Destroying one watch gives its instance back, which the next arm then needs.
  held.pop_back();
  FileWatch again;
  EXPECT_TRUE(again.arm(paths)) << "an instance given back is free again";
}

// What the stand-in read of the watch's events gives, once: an event
// (`len` bytes of name after it), a failure, or the end of the instance;
// then that nothing more is there.
struct EventRead {
  // Set by the first read, so that a caller reading until nothing is left comes to an end.
  bool given = false;
  ssize_t result = 0;  // bytes, 0, or -1 with `error`
  int error = 0;
  // Aligned for the event header at its start, with 16 bytes behind it for a padded name.
  alignas(inotify_event) char bytes[sizeof(inotify_event) + 16] = {};
};
EventRead g_event_read;

// Follows the rules of read(2): a byte count, 0 at the end, or -1 with errno set.
ssize_t stand_in_read_events(int, void* buffer, std::size_t length) {
  if (g_event_read.given) {
    // A non-blocking descriptor answers this way when no event is waiting, which is no failure.
    errno = EAGAIN;
    return -1;
  }
  g_event_read.given = true;
  if (g_event_read.result < 0) {
    errno = g_event_read.error;
    return -1;
  }
  const auto n = std::min<std::size_t>(length, static_cast<std::size_t>(g_event_read.result));
  std::memcpy(buffer, g_event_read.bytes, n);
  return static_cast<ssize_t>(n);
}

// None of the ended cases names a changed file, but after each of them changes could go unseen, so
// the watch may no longer vouch for anything.
TEST(FileWatch, ALostEventOrALostInstanceEndsTheQuiet) {
  const auto event = [](int wd, std::uint32_t mask, const char* name) {
    EventRead read;
    inotify_event e{};
    e.wd = wd;
    e.mask = mask;
    // The kernel pads names with zero bytes and counts them in len. Here "node.log" takes 8 of 16
    // bytes and the buffer's zeros fill the rest, so the read gives the header plus 16.
    e.len = name == nullptr ? 0 : 16;
    std::memcpy(read.bytes, &e, sizeof e);
    if (name != nullptr) std::memcpy(read.bytes + sizeof e, name, std::strlen(name));  // names under 16 bytes
    read.result = static_cast<ssize_t>(sizeof e + e.len);
    return read;
  };
  const auto failure = [](ssize_t result, int error) {
    EventRead read;
    read.result = result;
    read.error = error;
    return read;
  };
  const struct {
    const char* what;
    EventRead read;
    bool quiet;
  } cases[] = {
      {"the kernel's queue overflowed", event(-1, IN_Q_OVERFLOW, nullptr), false},
      {"a watch removed by the kernel", event(1, IN_IGNORED, nullptr), false},
      {"a file system unmounted", event(1, IN_UNMOUNT, nullptr), false},
      {"the read fails", failure(-1, EIO), false},
      {"the instance ends", failure(0, 0), false},
      {"nothing there", failure(-1, EAGAIN), true},
      {"another name, of a watch not held", event(4096, IN_MODIFY, "node.log"), true},
  };
  for (const auto& c : cases) {
    LinkedFiles f;
    FileWatch watch;
    const std::vector<std::string> paths{f.chain, f.pool};
    ASSERT_TRUE(watch.arm(paths)) << c.what;
    {
      // Swapped in only after arming, so the watch was set up with the real calls and just its
      // reading is replaced.
      g_event_read = c.read;
      FileCalls calls = system_file_calls();
      calls.read_events = stand_in_read_events;
      const ScopedFileCalls stand_in(calls);
      EXPECT_EQ(watch.quiet(), c.quiet) << c.what;
      EXPECT_EQ(watch.armed(), c.quiet) << c.what;
    }
    // Nothing on disk changed, so a watch that stayed quiet is still quiet, while an ended one
    // must not come back by itself.
    EXPECT_EQ(watch.quiet(), c.quiet) << c.what << ": the real instance after the stand-in";
  }
}

}  // namespace
}  // namespace qeln
