// The log ring, desktop.log and the crash hook.

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "logs/crash_hook.h"
#include "logs/desktop_log.h"
#include "runtime/panic_hook.h"

namespace qeln::desktop {
namespace {

TEST(DesktopLog, TheRingKeepsTheLast300LinesAndTheFileGetsOneLineEach) {
  test::DesktopHome home;
  DesktopRuntime& runtime = *home.app.runtime;
  {
    RuntimeLock state = runtime.lock();
    append_log_line(*state, "before the data root");
    state->data_root = home.data_root;
    for (int i = 1; i <= 300; ++i) append_log_line(*state, "line " + std::to_string(i));
    // The ring keeps the line feed inside a message, while the file gets a space in its place, so
    // that one entry stays one line.
    append_log_line(*state, "two\nlines");
  }
  const auto lines = desktop_logs(runtime);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_TRUE(lines.front().ends_with("] line 2")) << lines.front();
  EXPECT_TRUE(lines.back().starts_with("[")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with("] two\nlines")) << lines.back();

  const std::string file = test::read_file(home.data_root / "desktop.log");
  EXPECT_EQ(file.find("before the data root"), std::string::npos);
  EXPECT_NE(file.find("] [desktop] line 1\n["), std::string::npos);
  EXPECT_TRUE(file.ends_with("] [desktop] two lines\n")) << file.substr(file.size() - 40);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 301);
  EXPECT_EQ(std::filesystem::status(home.data_root).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(CrashHook, APanicIsAppendedToCrashLogAndThePreviousHookStillRuns) {
  test::TempDir dir;
  int previous_calls = 0;
  // Set before the crash hook is installed, because installing keeps the hook it finds and calls
  // it after a panic.
  set_panic_hook([&](const PanicInfo&) { ++previous_calls; });
  install_desktop_crash_hook(dir.path());
  report_panic("bad state\nsecond line");
  const std::string log = test::read_file(dir.path() / "crash.log");
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_NE(log.find("] [desktop] panic captured: panicked in thread '"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("': bad state second line\n")) << log;
  EXPECT_EQ(previous_calls, 1);
  // The first hook refers to the local counter, so the hooks are cleared before it goes out of
  // scope.
  set_panic_hook(nullptr);
}

TEST(CrashHook, TheFolderFollowsTheDataHome) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // Copied before the first setenv, which may invalidate the pointer; after that saved_xdg only
  // tells whether the variable was set.
  const std::string xdg = saved_xdg ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-home", 1);
  EXPECT_EQ(crash_log_folder_from_environment(), "/tmp/xdg-home/org.qeln.desktop/node-runtime");
  ::setenv("XDG_DATA_HOME", "relative/not/used", 1);
  const char* home = std::getenv("HOME");
  // The fallback can be predicted only from an absolute HOME, so other environments skip this
  // check.
  if (home != nullptr && home[0] == '/') {
    EXPECT_EQ(crash_log_folder_from_environment(),
              std::filesystem::path(home) / ".local/share/org.qeln.desktop/node-runtime");
  }
  if (saved_xdg) {
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace qeln::desktop
