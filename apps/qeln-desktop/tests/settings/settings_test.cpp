// desktop_settings.json: the lenient reader, the exact writer, the sealed
// token, and a broken file kept aside.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "desktop_fixture.h"
#include "settings/desktop_settings.h"
#include "settings/token_seal.h"

namespace qeln::desktop {
namespace {

DesktopSettings make(bool seed, std::string sub, std::string token, bool first, bool autostart, bool participate) {
  return DesktopSettings{seed, std::move(sub), std::move(token), first, autostart, participate};
}

TEST(DesktopSettings, ReadsLeniently) {
  const DesktopSettings defaults;
  const DesktopSettings legacy_defaults = make(false, "", "", true, false, true);
  const struct {
    std::optional<std::string> text;
    DesktopSettings expected;
  } cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"   \n", defaults},
      {"{\"seed_node_mode\": tr", defaults},
      {"\xEF\xBB\xBF{\"first_run_completed\":true}", defaults},
      {"{}", legacy_defaults},
      {R"({"seed_node_mode":true,"autostart_enabled":false})", make(true, "", "", true, true, true)},
      {R"({"first_run_completed":true,"seed_node_mode":"yes"})", defaults},
      {R"({"seed_node_mode":"yes"})", legacy_defaults},
      {R"({"first_run_completed":null})", defaults},
      {R"({"first_run_completed":true,"extra":[1,{}],"seed_node_mode":true,"seed_node_mode":false})",
       make(false, "", "", true, false, false)},
      {R"([true,"name"])", make(true, "name", "", true, true, true)},
      {R"([false,"a","b",false,true,false,true])", legacy_defaults},
      {R"("text")", legacy_defaults},
      {R"({"duckdns_subdomain":"me","duckdns_token":"plain-token","first_run_completed":false})",
       make(false, "me", "plain-token", false, false, false)},
      {R"({"first_run_completed":true} x)", defaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_from_text(c.text), c.expected) << c.text.value_or("<no file>");
  }
}

TEST(DesktopSettings, WritesExactBytesPrivatelyAndSealsTheToken) {
  test::DesktopHome home;
  const DesktopSettings settings = make(true, "my-node", "s3cret-token", true, false, true);
  ASSERT_TRUE(save_desktop_settings(*home.app.paths, settings));
  const auto path = home.data_root / "desktop_settings.json";
  const std::string text = test::read_file(path);
  const auto token_at = text.find("\"duckdns_token\": \"qeln-sealed-v1:");
  ASSERT_NE(token_at, std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-token"), std::string::npos);
  const auto token_end = text.find("\",\n", token_at);
  EXPECT_EQ(text.substr(0, token_at) + text.substr(token_end),
            "{\n  \"seed_node_mode\": true,\n  \"duckdns_subdomain\": \"my-node\",\n  \",\n"
            "  \"first_run_completed\": true,\n  \"autostart_enabled\": false,\n"
            "  \"participate_in_testnet\": true\n}");
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all, perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(home.data_root / "desktop_settings.key").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(load_desktop_settings(*home.app.paths), settings);

  // Another key (another user's or machine's file): the token reads empty.
  std::filesystem::remove(home.data_root / "desktop_settings.key");
  EXPECT_EQ(load_desktop_settings(*home.app.paths).duckdns_token, "");
}

TEST(DesktopSettings, APlainTokenIsReadAndSealedOnTheNextSave) {
  test::DesktopHome home;
  const auto path = home.data_root / "desktop_settings.json";
  test::write_file(path, R"({"duckdns_token":"old-plain","first_run_completed":true})");
  DesktopSettings loaded = load_desktop_settings(*home.app.paths);
  EXPECT_EQ(loaded.duckdns_token, "old-plain");
  ASSERT_TRUE(save_desktop_settings(*home.app.paths, loaded));
  EXPECT_EQ(test::read_file(path).find("old-plain"), std::string::npos);
  EXPECT_EQ(load_desktop_settings(*home.app.paths).duckdns_token, "old-plain");
  EXPECT_TRUE(is_sealed_token(settings_from_text(test::read_file(path)).duckdns_token));
}

TEST(DesktopSettings, AFileThatCannotBeReadIsMovedAsideBeforeTheSave) {
  test::DesktopHome home;
  const auto path = home.data_root / "desktop_settings.json";
  const std::string broken = R"({"duckdns_token":"keep me","seed_node_mode":)";
  test::write_file(path, broken);
  DesktopRuntime& runtime = *home.app.runtime;
  RuntimeLock state = runtime.lock();
  state->data_root = home.data_root;
  state->first_run_completed = true;
  ASSERT_TRUE(save_runtime_settings(*home.app.paths, *state));
  std::optional<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_root)) {
    if (entry.path().filename().string().starts_with("desktop_settings.json.corrupt-")) aside = entry.path();
  }
  ASSERT_TRUE(aside);
  EXPECT_EQ(test::read_file(*aside), broken);
  EXPECT_TRUE(state->log_lines.back().ends_with("settings file could not be read; kept it as " + aside->string()));
  EXPECT_TRUE(settings_from_text(test::read_file(path)).first_run_completed);

  // A good file is simply replaced.
  ASSERT_TRUE(save_runtime_settings(*home.app.paths, *state));
  int asides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_root)) {
    asides += entry.path().filename().string().find(".corrupt-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(asides, 1);
}

// Only a regular file under the cap is read: a FIFO is not waited on, a
// folder or a huge file not read; each reads as damaged (the defaults, so the
// welcome screen) and is set aside by the next save.
TEST(DesktopSettings, AFifoAFolderOrAnOversizedFileReadsAsDamaged) {
  const std::string good = R"({"first_run_completed": true, "seed_node_mode": true})";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); }},
      {"oversized", [&](const std::filesystem::path& p) {
         test::write_file(p, good + std::string(kSettingsFileCap - good.size() + 1, ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DesktopHome home;
    const auto path = home.data_root / "desktop_settings.json";
    std::filesystem::create_directories(home.data_root);
    c.make(path);
    EXPECT_EQ(load_desktop_settings(*home.app.paths), DesktopSettings{});
    const DesktopSettings chosen = make(false, "", "", true, true, true);
    ASSERT_TRUE(save_desktop_settings(*home.app.paths, chosen));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(load_desktop_settings(*home.app.paths), chosen);
    int asides = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.data_root)) {
      asides += entry.path().filename().string().starts_with("desktop_settings.json.corrupt-") ? 1 : 0;
    }
    EXPECT_EQ(asides, 1);
  }
  // At the cap itself the file is still read.
  test::DesktopHome home;
  test::write_file(home.data_root / "desktop_settings.json", good + std::string(kSettingsFileCap - good.size(), ' '));
  EXPECT_TRUE(load_desktop_settings(*home.app.paths).seed_node_mode);
}

TEST(DesktopSettings, SaveErrors) {
  test::DesktopHome home;
  AppPaths nowhere;
  nowhere.workspace_start = home.dir.path();
  EXPECT_EQ(save_desktop_settings(nowhere, {}).error(), "Desktop data klasoru belirlenemedi.");
  test::write_file(home.data_home / "org.qeln.desktop", "a file where the folder should be");
  const auto saved = save_desktop_settings(*home.app.paths, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("settings dizini olusturulamadi: ")) << saved.error();
}

}  // namespace
}  // namespace qeln::desktop
