#include "runtime/panic_hook.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info.message); });
  install_crash_log_hook(dir.path(), "node");
  // The folder was fixed at installation: the environment no longer matters.
  ::setenv("QELN_LOG_DIR", elsewhere.path().c_str(), 1);
  report_panic("line one\nline two");
  ::unsetenv("QELN_LOG_DIR");
  set_panic_hook(saved);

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

}  // namespace
}  // namespace qeln
