// The node child's output through the desktop: a child that prints a lot
// leaves files within the logs' bound, cut at line boundaries, its last
// lines kept.

#include "node/child_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace qeln::desktop
