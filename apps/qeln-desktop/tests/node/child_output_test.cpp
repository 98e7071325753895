// The node child's output through the desktop: a child that prints a lot
// leaves files within the logs' bound, cut at line boundaries, its last
// lines kept.

#include "node/child_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "eventually.h"
#include "runtime/log.h"
#include "state/child_process.h"

namespace qeln::desktop {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char name[] = "/tmp/child-output-XXXXXX";
    dir = ::mkdtemp(name);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TEST(ChildOutput, AChildPrintingALotStaysWithinTheLogsBound) {
  Scratch scratch;
  const auto out = scratch.dir / "node-stdout.log";
  const auto err = scratch.dir / "node-stderr.log";
  auto output = ChildOutput::open(out, err);
  ASSERT_TRUE(output) << output.error();
  // 21 MB of numbered lines on standard output, in bursts of 265 kB (as a
  // flood might print them), a line on standard error, and a last line
  // without its line feed.
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",
               "for i in $(seq 0 79); do seq $((i * 5000 + 1)) $((i * 5000 + 5000)) | "
               "sed 's/$/ peer penalized | peer=127.0.0.1 reason=junk/'; sleep 0.02; done; "
               "echo 'on stderr' >&2; printf 'the end'"};
  spec.stdout_fd = output->child_stdout();
  spec.stderr_fd = output->child_stderr();
  auto child = spawn_child(spec);
  output->start();
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::code, 0}));
  ASSERT_TRUE(output->drained(std::chrono::seconds(60)));

  std::uintmax_t total = 0;
  std::string kept;  // oldest first
  for (int n = kLogRotatedFiles; n >= 1; --n) {
    const auto sibling = rotated_log_path(out, n);
    ASSERT_TRUE(std::filesystem::exists(sibling)) << sibling;
    EXPECT_LE(std::filesystem::file_size(sibling), kLogRotateBytes) << sibling;
    total += std::filesystem::file_size(sibling);
    kept += read_all(sibling);
  }
  EXPECT_FALSE(std::filesystem::exists(rotated_log_path(out, kLogRotatedFiles + 1)));
  EXPECT_LE(std::filesystem::file_size(out), kLogRotateBytes);
  total += std::filesystem::file_size(out);
  kept += read_all(out);
  EXPECT_LE(total, (kLogRotatedFiles + 1) * kLogRotateBytes);
  EXPECT_GT(total, kLogRotatedFiles * kLogRotateBytes);  // the bound is used, not far undercut
  // What is kept is the end of what was printed, in whole lines, in order.
  const std::string tail = "400000 peer penalized | peer=127.0.0.1 reason=junk\nthe end";
  ASSERT_TRUE(kept.ends_with(tail)) << kept.substr(kept.size() - 200);
  std::istringstream lines(kept.substr(0, kept.size() - 7));
  std::string line;
  long previous = 0;
  while (std::getline(lines, line)) {
    const long number = std::stol(line);
    if (previous != 0) ASSERT_EQ(number, previous + 1) << line;
    ASSERT_TRUE(line.ends_with(" peer penalized | peer=127.0.0.1 reason=junk")) << line;
    previous = number;
  }
  EXPECT_EQ(previous, 400000);
  EXPECT_EQ(read_all(err), "on stderr\n");
}

// The file size limit stands in for a full disk: a write past it fails
// (EFBIG) as one to a full disk does (ENOSPC).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { lift(); }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ChildOutput, OutputAFullDiskLeftOutIsSaidOnceTheFileTakesWritesAgain) {
  Scratch scratch;
  const auto out = scratch.dir / "node-stdout.log";
  const auto err = scratch.dir / "node-stderr.log";
  const auto go_on = scratch.dir / "go-on";
  ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
  constexpr rlim_t kFull = 4096;
  std::ofstream(out) << std::string(kFull - 1, 'x') << '\n';  // the disk is full from the start
  auto output = ChildOutput::open(out, err);
  ASSERT_TRUE(output) << output.error();
  FileSizeLimit limit(kFull);
  // 20 kB that cannot be written, then a line on standard error (written
  // after them: the writer takes standard output first), then, once told,
  // one more line.
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "seq 1 4000 | tr -d '\\n'; echo; echo written >&2; read line < " + go_on.string() +
                         "; echo after"};
  spec.stdout_fd = output->child_stdout();
  spec.stderr_fd = output->child_stderr();
  auto child = spawn_child(spec);
  output->start();
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::eventually([&] { return read_all(err) == "written\n"; })) << read_all(err);
  limit.lift();  // room again
  std::ofstream(go_on) << "go\n";
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(output->drained(std::chrono::seconds(60)));

  const std::string text = read_all(out);
  ASSERT_TRUE(text.starts_with(std::string(kFull - 1, 'x') + "\n")) << text.substr(0, 100);
  const std::string rest = text.substr(kFull);
  EXPECT_TRUE(rest.starts_with("[")) << rest;
  EXPECT_NE(rest.find("] [desktop] node output left out: 14894 bytes (the file could not be written: File too "
                      "large (os error 27))\nafter\n"),
            std::string::npos)
      << rest;
}

}  // namespace
}  // namespace qeln::desktop
