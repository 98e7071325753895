/*
 * Tests the panic hook chain and the crash log hook placed on top of it. Each test takes the
 * current hook, sets one of its own, installs the crash log hook over that and reports panics;
 * then it restores the saved hook and reads crash.log. The order matters: the crash log hook
 * passes panics on to the hook that was set when it was installed. The hook is process-wide, so
 * one left in place would reach into later tests.
 */
#include "runtime/panic_hook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_dir.h"

namespace qeln {
namespace {

TEST(PanicHookTest, CrashHookAppendsAndChainsToThePreviousHook) {
  TestDir dir;
  TestDir elsewhere;
  PanicHook saved = take_panic_hook();
  std::vector<std::string> seen;
  // Holds a reference to the local seen, so it must be replaced before the test returns.
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info.message); });
  install_crash_log_hook(dir.path(), "node");
  // The folder was fixed at installation: the environment no longer matters.
  ::setenv("QELN_LOG_DIR", elsewhere.path().c_str(), 1);
  report_panic("line one\nline two");
  ::unsetenv("QELN_LOG_DIR");
  set_panic_hook(saved);

  // The earlier hook gets the message with its line feed; only the log line has it turned into a
  // blank.
  EXPECT_EQ(seen, std::vector<std::string>{"line one\nline two"});
  const std::string text = read_text_file(dir.path() / "crash.log");
  EXPECT_NE(text.find("] [node] panic captured: panicked in thread '"), std::string::npos) << text;
  EXPECT_NE(text.find("': line one line two\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "crash.log"));
}

TEST(PanicHookTest, CrashHookWritesUnderItsComponentIntoAFolderItCreates) {
  TestDir dir;
  const auto folder = dir.path() / "data-root" / "node-runtime";
  PanicHook saved = take_panic_hook();
  // A silent hook to chain to, so the saved one does not run for these expected panics.
  set_panic_hook([](const PanicInfo&) {});
  install_crash_log_hook(folder, "desktop");
  report_panic("worker lost");
  report_panic("second");
  set_panic_hook(saved);

  const std::string text = read_text_file(folder / "crash.log");
  const auto first = text.find("] [desktop] panic captured: panicked in thread '");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("': worker lost\n"), std::string::npos) << text;
  EXPECT_LT(text.find("worker lost"), text.find("second")) << text;
}

// The place our panic helper was called from (or a Panic thrown) travels with
// the panic: "panicked at {file}:{line}:{column}:" and the message on the next
// line, which crash.log turns into one line. Other exceptions have no place.
TEST(PanicHookTest, APanicCarriesThePlaceThatRaisedIt) {
  TestDir dir;
  PanicHook saved = take_panic_hook();
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
  install_crash_log_hook(dir.path(), "node");
  // The panic call must stay exactly two lines below this one, as the expected place is worked out
  // from here. A line added between them breaks the test; the same holds for throw_line.
  const int helper_line = __LINE__ + 2;
  try {
    panic("chain tip vanished");
  } catch (...) {
    report_exception(std::current_exception());
  }
  const int throw_line = __LINE__ + 2;
  try {
    throw Panic("second\nline");
  } catch (...) {
    report_exception(std::current_exception());
  }
  try {
    // An exception of another type carries no place, so its description names the thread instead.
    throw std::runtime_error("not ours");
  } catch (...) {
    report_exception(std::current_exception());
  }
  set_panic_hook(saved);

  // Stops the test here if a report is missing, since the checks below index all three entries.
  ASSERT_EQ(seen.size(), 3u);
  const std::string file = "qeln-node/tests/runtime/panic_hook_test.cpp";
  // The column may be any number; only file and line are fixed.
  EXPECT_TRUE(std::regex_match(seen[0].place, std::regex(file + ":" + std::to_string(helper_line) + ":[0-9]+")))
      << seen[0].place;
  EXPECT_TRUE(std::regex_match(seen[1].place, std::regex(file + ":" + std::to_string(throw_line) + ":[0-9]+")))
      << seen[1].place;
  EXPECT_EQ(seen[0].description(), "panicked at " + seen[0].place + ":\nchain tip vanished");
  EXPECT_EQ(seen[2].place, "");
  EXPECT_TRUE(seen[2].description().ends_with("': not ours")) << seen[2].description();

  const std::string text = read_text_file(dir.path() / "crash.log");
  // The description breaks the line after the place; in the log that break is a blank, which keeps
  // the entry on one line.
  EXPECT_NE(text.find("] [node] panic captured: panicked at " + seen[0].place + ": chain tip vanished\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] [node] panic captured: panicked at " + seen[1].place + ": second line\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] [node] panic captured: panicked in thread '"), std::string::npos) << text;
}

}  // namespace
}  // namespace qeln
