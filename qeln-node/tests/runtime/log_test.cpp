/*
 * Tests the rotating log: the line format, the names of rotated files, the folder taken from the
 * environment, and appends that rotate a full file first. The file tests work in a temporary
 * folder, prepare files of an exact size and then read back what an append left on disk. Tests
 * that depend on QELN_LOG_DIR change it through a scope guard, because the variable is shared by
 * the whole process.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "test_dir.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// full size is on disk before the next call.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Sets or clears QELN_LOG_DIR for one scope.
class LogDirEnv {
 public:
  explicit LogDirEnv(const char* value) {
    // Copied into a string, since the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("QELN_LOG_DIR")) old_ = old;
    if (value) {
      ::setenv("QELN_LOG_DIR", value, 1);
    } else {
      ::unsetenv("QELN_LOG_DIR");
    }
  }
  ~LogDirEnv() {
    if (old_) {
      ::setenv("QELN_LOG_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("QELN_LOG_DIR");
    }
  }

 private:
  // Empty when the variable was not set, so the destructor can tell that from one set to an empty
  // string.
  std::optional<std::string> old_;
};

TEST(LogTest, LineFormatTurnsLineFeedsIntoBlanks) {
  EXPECT_EQ(format_log_line(42, "node", "a\nb\nc"), "[42] [node] a b c\n");
  // Only the line feed is replaced; the carriage return stays in the line.
  EXPECT_EQ(format_log_line(0, "desktop", "crlf\r\nend"), "[0] [desktop] crlf\r end\n");
  EXPECT_EQ(format_log_line(7, "bootstrap-sync", ""), "[7] [bootstrap-sync] \n");
}

// A name without an extension gets .log before the number. A leading dot does not start an
// extension, so .hidden counts as having none.
TEST(LogTest, RotatedNames) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"node.log", "node.log.1"},
      {"dir/crash.log", "dir/crash.log.1"},
      {"app", "app.log.1"},
      {"archive.tar.gz", "archive.tar.gz.1"},
      {".hidden", ".hidden.log.1"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(rotated_log_path(path, 1), expected) << path;
  EXPECT_EQ(rotated_log_path("node.log", 5), fs::path("node.log.5"));
}

TEST(LogTest, LogFolderFromEnvironment) {
  {
    LogDirEnv env(nullptr);
    EXPECT_EQ(log_file_path("node.log"), fs::path("node.log"));
    EXPECT_EQ(log_folder_from_environment(), fs::path());
  }
  {
    // A value of blanks alone counts as unset, though blanks around a real path are kept.
    LogDirEnv env("   ");
    EXPECT_EQ(log_file_path("node.log"), fs::path("node.log"));
    EXPECT_EQ(log_folder_from_environment(), fs::path());
  }
  {
    LogDirEnv env(" /var/x ");  // used untrimmed
    EXPECT_EQ(log_file_path("node.log"), fs::path(" /var/x ") / "node.log");
    EXPECT_EQ(log_folder_from_environment(), fs::path(" /var/x "));
  }
  {
    // The byte 0xFF is never valid UTF-8; such a value is ignored as if unset.
    LogDirEnv env("/tmp/\xFF");
    EXPECT_EQ(log_file_path("crash.log"), fs::path("crash.log"));
    EXPECT_EQ(log_folder_from_environment(), fs::path());
  }
}

TEST(LogTest, AppendCreatesMissingFolders) {
  TestDir dir;
  const fs::path path = dir.path() / "a" / "b" / "node.log";
  ASSERT_TRUE(append_rotating_log_line(path, "node", "first"));
  ASSERT_TRUE(append_rotating_log_line(path, "node", "second"));
  const std::regex line(R"(\[\d+\] \[node\] first\n\[\d+\] \[node\] second\n)");
  EXPECT_TRUE(std::regex_match(read_text_file(path), line)) << read_text_file(path);
}

TEST(LogTest, RotationAtOneMebibyteShiftsSiblings) {
  TestDir dir;
  const fs::path live = dir.path() / "node.log";
  write_bytes(live, kLogRotateBytes, 'L');
  // Each sibling holds its own number as its one byte, so its content shows where it came from:
  // after the shift .2 must hold 1 and .5 must hold 4.
  for (int n = 1; n <= 5; ++n) write_bytes(rotated_log_path(live, n), 1, static_cast<char>('0' + n));

  ASSERT_TRUE(append_rotating_log_line(live, "node", "fresh"));
  EXPECT_TRUE(read_text_file(live).ends_with("] [node] fresh\n"));
  // The size is unchanged, so the new line went to the fresh file and not to the old one before it
  // moved.
  EXPECT_EQ(fs::file_size(rotated_log_path(live, 1)), kLogRotateBytes);
  for (int n = 2; n <= 5; ++n) {
    // The old .1 to .4 moved up by one; the old .5 is gone.
    EXPECT_EQ(read_text_file(rotated_log_path(live, n)), std::string(1, static_cast<char>('0' + n - 1))) << n;
  }
  EXPECT_FALSE(fs::exists(rotated_log_path(live, 6)));
}

// The size is compared before the write, without the new line counted, so a live file may end up
// larger than the threshold.
TEST(LogTest, JustBelowTheThresholdAppends) {
  TestDir dir;
  const fs::path live = dir.path() / "node.log";
  write_bytes(live, kLogRotateBytes - 1, 'L');
  ASSERT_TRUE(append_rotating_log_line(live, "node", "x"));
  EXPECT_FALSE(fs::exists(rotated_log_path(live, 1)));
  EXPECT_GT(fs::file_size(live), kLogRotateBytes);
}

// The shift goes by number and does not close gaps: .2 becomes .3, the live file becomes .1, and
// .2 is left free because there was no .1 to move.
TEST(LogTest, GapsInSiblingsStayUntilShifted) {
  TestDir dir;
  const fs::path live = dir.path() / "node.log";
  write_bytes(live, kLogRotateBytes, 'L');
  write_bytes(rotated_log_path(live, 2), 1, '2');
  ASSERT_TRUE(append_rotating_log_line(live, "node", "x"));
  EXPECT_TRUE(fs::exists(rotated_log_path(live, 1)));
  EXPECT_EQ(read_text_file(rotated_log_path(live, 3)), "2");
  EXPECT_FALSE(fs::exists(rotated_log_path(live, 2)));
}

TEST(LogTest, ParentThatIsAFileFails) {
  TestDir dir;
  write_bytes(dir.path() / "file", 1, 'x');
  EXPECT_FALSE(append_rotating_log_line(dir.path() / "file" / "node.log", "node", "x"));
}

// Many threads appending across a rotation: every line arrives whole, once,
// and only one rotation happens.
TEST(LogTest, ConcurrentAppendsKeepLinesWhole) {
  TestDir dir;
  const fs::path live = dir.path() / "node.log";
  // Starts 4096 bytes short, so the rotation comes after some dozens of lines. All 3200 lines,
  // each under 100 bytes, stay below 320,000 bytes, too few to fill the new file and rotate again.
  write_bytes(live, kLogRotateBytes - 4096, '#');
  // Ends the filler row. Without it the first log line would share that row and be skipped below
  // as filler.
  std::ofstream(live, std::ios::app) << "\n";
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(append_rotating_log_line(live, "node", "t" + std::to_string(t) + " i" + std::to_string(i) +
                                                               " " + std::string(60, 'p')));
      }
    });
  }
  for (auto& t : threads) t.join();

  const std::regex line(R"(\[\d+\] \[node\] t(\d) i(\d+) p{60})");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  int rotated_files = 0;
  // The .2 file is looked for too, so that a second rotation would show in the count.
  for (const fs::path& file : {live, rotated_log_path(live, 1), rotated_log_path(live, 2)}) {
    if (!fs::exists(file)) continue;
    ++rotated_files;
    std::istringstream in(read_text_file(file));
    std::string text;
    while (std::getline(in, text)) {
      if (text.empty() || text[0] == '#') continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << "torn line: " << text;
      // Counts by thread and line number: 0 at the end means a lost line, 2 a line written twice.
      // The pattern takes a single digit for the thread, which limits kThreads to 10.
      ++seen[std::stoi(m[1])][std::stoi(m[2])];
    }
  }
  EXPECT_EQ(rotated_files, 2);  // the live file and one rotation
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << t << " " << i;
  }
}

TEST(LogTest, LogToFileUsesTheLogFolder) {
  TestDir dir;
  // The logs folder does not exist yet; the first write has to create it. Both calls then append
  // to the same file.
  LogDirEnv env((dir.path() / "logs").c_str());
  log_to_file("node.log", "node", "hello");
  append_log("node.log", "bootstrap-sync", "sync failed | peer=a err=b");
  const std::string text = read_text_file(dir.path() / "logs" / "node.log");
  EXPECT_NE(text.find("] [node] hello\n"), std::string::npos);
  EXPECT_NE(text.find("] [bootstrap-sync] sync failed | peer=a err=b\n"), std::string::npos);
}

}  // namespace
}  // namespace qeln
