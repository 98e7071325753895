// The setup hook as the program runs it (without a tray host), the start-up
// profile's duration form, and the platform folders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "desktop_fixture.h"
#include "lifecycle/app_paths.h"
#include "lifecycle/setup.h"

namespace qeln::desktop {
namespace {

using test::DesktopHome;

// Setup reads desktop_settings.json from the data root, so the file is written first. With
// first_run_completed false, node_wanted must stay false after setup.
TEST(DesktopCore, StartLoadsTheSettingsAndTheDataRootButNoNodeBeforeTheFirstRun) {
  DesktopHome home;
  test::write_file(home.data_root / "desktop_settings.json",
                   R"j({"seed_node_mode":true,"duckdns_subdomain":"me","first_run_completed":false})j");
  ASSERT_TRUE(test::setup_without_tray(home.app));
  {
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_TRUE(state->seed_node_mode);
    EXPECT_EQ(state->duckdns_subdomain, "me");
    EXPECT_FALSE(state->first_run_completed);
    EXPECT_EQ(state->data_root, home.data_root);
    EXPECT_FALSE(state->node_wanted);
  }
  // The block above has released the lock, so other threads can take it meanwhile; a start
  // requested only after setup returned would show in the second check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(home.app.runtime->lock()->node_wanted);
  stop_children_for_exit(*home.app.runtime);
  EXPECT_TRUE(home.app.runtime->lock()->stop_requested);
}

// Seconds are the largest unit, so two minutes give 120s. 999 ns stays in ns while 1000 ns becomes
// 1µs, and 1'020'000'000 ns gives 1.02s: the inner zero stays, the trailing ones go.
TEST(CompactDuration, LargestUnitTrailingZerosDropped) {
  using namespace std::chrono;
  struct Case {
    nanoseconds value;
    const char* text;
  } cases[] = {
      {milliseconds(1500), "1.5s"},
      {nanoseconds(12'345'678), "12.345678ms"},
      {microseconds(250), "250µs"},
      {seconds(2), "2s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(1'000), "1µs"},
      {nanoseconds(1'001), "1.001µs"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(1'020'000'000), "1.02s"},
      {minutes(2), "120s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_duration(c.value), c.text) << c.value.count();
}

// Sets or unsets a variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied, since a later setenv or unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied: the name must outlive the object, as string literals do.
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it again instead of leaving an
  // empty string.
  std::optional<std::string> old_;
};

TEST(PlatformAppPaths, DataFolderFromXdgElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    // No value is expected when neither variable holds an absolute path.
    std::optional<std::filesystem::path> data;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/org.qeln.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/org.qeln.desktop"},
      {"", "/home/u", "/home/u/.local/share/org.qeln.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/org.qeln.desktop"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative-home", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each pass, before the next case sets its own.
    EnvVar xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    const auto paths = platform_app_paths("org.qeln.desktop");
    EXPECT_EQ(paths.local_data_dir, c.data) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    ASSERT_TRUE(paths.executable);
    // This is the test binary's own name, so renaming the build target breaks the check.
    EXPECT_EQ(paths.executable->filename(), "qeln_desktop_lifecycle_tests");
    EXPECT_EQ(paths.resource_dir, paths.executable->parent_path() / "resources");
  }
}

}  // namespace
}  // namespace qeln::desktop
