// The headless driver as a program: it starts from the stored settings, as
// the desktop does, so a setter changes only its own choice; and start at
// login goes to the config home it is given.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "desktop_fixture.h"
#include "settings/desktop_settings.h"

namespace qeln::desktop {
namespace {

using test::DesktopHome;

// Runs the driver over home with these commands; its output lines.
std::string run_cli(const DesktopHome& home, const std::string& commands) {
  const std::string line = "'" QELN_DESKTOP_CLI "' --data-home '" + home.data_home.string() + "' --resources '" +
                           home.resources.string() + "' --config-home '" + home.config_home.string() + "' " +
                           commands + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST(DesktopCli, ASetterKeepsTheStoredSettingsAndStartAtLoginGoesToTheConfigHome) {
  DesktopHome home;
  const auto settings = home.data_root / "desktop_settings.json";
  test::write_file(settings, R"j({"seed_node_mode": false, "duckdns_subdomain": "mine", "first_run_completed": true,
"autostart_enabled": false, "participate_in_testnet": false})j");
  const std::string out =
      run_cli(home, R"(desktop_set_autostart_enabled '{"enabled":true}' desktop_get_onboarding_state)");
  EXPECT_NE(out.find(" null\nok "), std::string::npos) << out;
  EXPECT_NE(out.find(R"j({"first_run_completed":true,"seed_node_mode":false,"autostart_enabled":true,"participate_in_testnet":false,"tray_icon":false})j"),
            std::string::npos)
      << out;
  const std::string saved = test::read_file(settings);
  for (const char* kept : {R"("duckdns_subdomain": "mine")", R"("first_run_completed": true)",
                           R"("autostart_enabled": true)", R"("participate_in_testnet": false)"}) {
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
  }
  const std::string entry = test::read_file(home.config_home / "autostart" / "org.qeln.desktop.desktop");
  EXPECT_NE(entry.find("/qeln-desktop\"\n"), std::string::npos) << entry;
  EXPECT_NE(test::read_file(home.data_root / "desktop.log").find("] [desktop] autostart enabled\n"),
            std::string::npos);
}

// The program running (its settings loaded at start) while the driver sets
// the DuckDNS name: each save writes what it changed over what the file
// holds then, so neither drops the other's change.
TEST(DesktopCli, AChangeMadeBesideTheRunningProgramOutlivesItsNextSave) {
  DesktopHome home;
  const auto settings = home.data_root / "desktop_settings.json";
  test::write_file(settings, R"j({"seed_node_mode": false, "duckdns_subdomain": "", "first_run_completed": true,
"autostart_enabled": false, "participate_in_testnet": true})j");
  copy_settings_into_runtime(load_desktop_settings(*home.app.paths), *home.app.runtime->lock());

  const std::string out = run_cli(home, R"(desktop_set_duckdns_config '{"subdomain":"mine","token":""}')");
  ASSERT_NE(out.find("ok "), std::string::npos) << out;
  ASSERT_NE(test::read_file(settings).find(R"("duckdns_subdomain": "mine")"), std::string::npos);

  EXPECT_EQ(test::run_command(home.app, "desktop_set_autostart_enabled", R"({"enabled":true})"),
            (test::Reply{true, "null"}));
  const std::string saved = test::read_file(settings);
  for (const char* kept : {R"("duckdns_subdomain": "mine")", R"("autostart_enabled": true)",
                           R"("participate_in_testnet": true)"}) {
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
  }
  // And the driver's next change keeps the program's.
  run_cli(home, R"(desktop_set_duckdns_config '{"subdomain":"yours","token":""}')");
  const std::string again = test::read_file(settings);
  EXPECT_NE(again.find(R"("duckdns_subdomain": "yours")"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("autostart_enabled": true)"), std::string::npos) << again;
}

}  // namespace
}  // namespace qeln::desktop
