// The first-run and start-at-login commands through the real dispatcher: the
// answer, the onboarding state, the settings file's exact bytes, the log and
// the autostart entry after each command; the entry's exact text and its
// quoting; the stored choice applied at start. Every file lands in the
// temporary data and config homes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "onboarding/autostart.h"
#include "onboarding/first_run.h"

namespace qeln::desktop {
namespace {

using test::DesktopHome;
using test::log_messages;
using test::Reply;
using test::run_command;

// The result is compared as text, so key order and the lack of spaces count. The parameters are
// all bool and run first, seed, while settings_bytes takes seed, first: a swapped call would still
// compile.
std::string onboarding_json(bool first, bool seed, bool autostart, bool participate) {
  // Headless: no tray icon, so the page names the window's menu.
  return fmt::format(R"j({{"first_run_completed":{},"seed_node_mode":{},"autostart_enabled":{},"participate_in_testnet":{},"tray_icon":false}})j",
                     first, seed, autostart, participate);
}

// The expected file has two-space indents and no newline after the closing brace. Doubled braces
// are how fmt prints a single one.
std::string settings_bytes(bool seed, bool first, bool autostart, bool participate) {
  return fmt::format(
      "{{\n  \"seed_node_mode\": {},\n  \"duckdns_subdomain\": \"\",\n  \"duckdns_token\": \"\",\n"
      "  \"first_run_completed\": {},\n  \"autostart_enabled\": {},\n  \"participate_in_testnet\": {}\n}}",
      seed, first, autostart, participate);
}

// The path goes between the quotes unescaped, so this fits only programs whose path has no
// character that the Exec rules change. Those are covered by the quoting test below.
std::string entry_bytes(const std::filesystem::path& program) {
  return "[Desktop Entry]\nType=Application\nVersion=1.5\nName=QELN Desktop\n"
         "Comment=Starts QELN Desktop and its node at login\nExec=\"" +
         program.string() + "\"\nTerminal=false\n";
}

std::filesystem::path entry_path(const DesktopHome& home) {
  return home.config_home / "autostart" / "org.qeln.desktop.desktop";
}

// Every file under the config home, relative to it.
std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // A missing root gives an empty list and not an exception, which lets a test state that nothing
  // at all was created.
  if (!std::filesystem::exists(root)) return out;
  // The iterator yields folders as well as files, so an empty autostart folder still appears in
  // the list.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // Directory iteration has no fixed order, so the list is sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// All steps share one home, so each row starts from what the row before left. For example, the
// skip row finds seed mode true and participation false after the reset, and has to end with both
// true. Moving or removing a row changes what the later ones should expect.
TEST(FirstRun, EachCommandLeavesStateFileLogAndEntryAsExpected) {
  DesktopHome home;
  const auto settings = home.data_root / "desktop_settings.json";
  EXPECT_EQ(run_command(home.app, "desktop_get_onboarding_state"),
            (Reply{true, onboarding_json(false, false, false, false)}));
  EXPECT_EQ(run_command(home.app, "desktop_get_autostart_enabled"), (Reply{true, "false"}));
  // Reading the state must not write it: the settings file appears only with the first command
  // that changes something.
  EXPECT_FALSE(std::filesystem::exists(settings));

  const struct {
    const char* command;
    const char* args;
    // seed, first, autostart, participate afterwards
    bool seed, first, autostart, participate;
    std::vector<std::string> logged;
    bool seed_run = false;  // a seed-setup run starts
  } steps[] = {
      {"desktop_complete_first_run",
       R"j({"seedNodeMode":false,"autostartEnabled":false,"participateInTestnet":true})j", false, true, false, true,
       {"autostart disabled",
        "first-run setup completed | seed_node_mode=false autostart=false participate_in_testnet=true"}},
      {"desktop_set_autostart_enabled", R"j({"enabled":true})j", false, true, true, true,
       {"autostart enabled", "autostart set to true"}},
      // Twice in a row: applied and logged both times.
      {"desktop_set_autostart_enabled", R"j({"enabled":true})j", false, true, true, true,
       {"autostart enabled", "autostart set to true"}},
      // The reset leaves start at login as it is.
      {"desktop_reset_first_run", "{}", false, false, true, true,
       {"first-run setup reset by user (Run First-Time Setup Again)"}},
      {"desktop_complete_first_run",
       R"j({"seedNodeMode":true,"autostartEnabled":false,"participateInTestnet":false})j", true, true, false, false,
       {"autostart disabled",
        "first-run setup completed | seed_node_mode=true autostart=false participate_in_testnet=false"},
       true},
      {"desktop_reset_first_run", "{}", true, false, false, false,
       {"first-run setup reset by user (Run First-Time Setup Again)"}},
      // Skip: participation becomes true, seed mode and start at login stay.
      {"desktop_skip_first_run", "{}", true, true, false, true, {"first-run setup skipped"}},
      {"desktop_set_autostart_enabled", R"j({"enabled":false})j", true, true, false, true,
       {"autostart disabled", "autostart set to false"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{} {}", step.command, step.args));
    // Marks where this step's lines begin, as the log keeps growing over all the steps.
    const std::size_t logged_before = home.app.runtime->lock()->log_lines.size();
    EXPECT_EQ(run_command(home.app, step.command, step.args), (Reply{true, "null"}));
    EXPECT_EQ(run_command(home.app, "desktop_get_onboarding_state"),
              (Reply{true, onboarding_json(step.first, step.seed, step.autostart, step.participate)}));
    EXPECT_EQ(run_command(home.app, "desktop_get_autostart_enabled"),
              (Reply{true, step.autostart ? "true" : "false"}));
    EXPECT_EQ(test::read_file(settings), settings_bytes(step.seed, step.first, step.autostart, step.participate));
    // A seed-setup run goes on on a thread of its own; it is waited for, and
    // its lines are its own, not the command's.
    (void)test::eventually([&] { return !home.app.runtime->lock()->seed_setup_running; }, std::chrono::seconds(60));
    std::vector<std::string> logged;
    bool seed_run = false;
    // Sorts the new lines by prefix. Of the seed-setup lines only the starting one matters, so how
    // the run ends has no effect on the result, and what remains must equal the command's own
    // lines in order.
    for (const std::string& line : log_messages(*home.app.runtime, logged_before)) {
      if (line.starts_with("seed setup")) {
        seed_run |= line.starts_with("seed setup: starting");
      } else {
        logged.push_back(line);
      }
    }
    EXPECT_EQ(logged, step.logged);
    // Checked for false too: the skip row has seed mode stored as true but must start no run,
    // since only completing the setup with seed mode on does so.
    EXPECT_EQ(seed_run, step.seed_run);
    if (step.autostart) {
      EXPECT_EQ(test::read_file(entry_path(home)), entry_bytes(home.executable));
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry_path(home)));
    }
  }
  // The last step switched start at login off. That removes the entry but leaves the folder it was
  // in.
  EXPECT_EQ(files_under(home.config_home), std::vector<std::string>{"autostart"});
}

TEST(FirstRun, AFailedSaveReturnsItsTextKeepsTheNewValuesAndDoesNothingElse) {
  DesktopHome home;
  // A file where the data home's folder should be: the settings folder
  // cannot be made.
  test::write_file(home.data_home / "org.qeln.desktop", "not a folder");
  // The error text travels as a JSON string, hence the quotes inside it.
  const Reply failed{false, "\"settings dizini olusturulamadi: Not a directory\""};
  EXPECT_EQ(run_command(home.app, "desktop_complete_first_run",
                        R"j({"seedNodeMode":true,"autostartEnabled":true,"participateInTestnet":true})j"),
            failed);
  // The values change in memory before the save is tried and are not rolled back when it fails, so
  // the page shows what the user chose.
  EXPECT_EQ(run_command(home.app, "desktop_get_onboarding_state"),
            (Reply{true, onboarding_json(true, true, true, true)}));
  EXPECT_EQ(run_command(home.app, "desktop_reset_first_run"), failed);
  EXPECT_EQ(run_command(home.app, "desktop_set_autostart_enabled", R"j({"enabled":false})j"), failed);
  EXPECT_EQ(run_command(home.app, "desktop_get_autostart_enabled"), (Reply{true, "false"}));
  EXPECT_EQ(run_command(home.app, "desktop_set_autostart_enabled", R"j({"enabled":true})j"), failed);
  // Skipping undoes the reset above by setting completion and participation to true again. With
  // start at login just set back to true and seed mode untouched since the first command, all four
  // values end as true.
  EXPECT_EQ(run_command(home.app, "desktop_skip_first_run"), failed);
  EXPECT_EQ(run_command(home.app, "desktop_get_onboarding_state"),
            (Reply{true, onboarding_json(true, true, true, true)}));
  // Start at login was never switched, nothing was logged.
  EXPECT_TRUE(files_under(home.config_home).empty());
  EXPECT_TRUE(log_messages(*home.app.runtime).empty());
}

TEST(StartAtLogin, FailuresAreLoggedAndTheChoiceStays) {
  const struct {
    const char* what;
    // Takes both the home and the paths, so a row can spoil either the files on disk or what the
    // program knows about its own locations.
    std::function<void(DesktopHome&, AppPaths&)> arrange;
    bool enabled;
    std::string logged;
  } cases[] = {
      {"no config home", [](DesktopHome&, AppPaths& p) { p.config_home.reset(); }, true,
       "autostart enable failed: no config folder is known (XDG_CONFIG_HOME and HOME are unset)"},
      {"no config home, disabling", [](DesktopHome&, AppPaths& p) { p.config_home.reset(); }, false,
       "autostart disable failed: no config folder is known (XDG_CONFIG_HOME and HOME are unset)"},
      {"own path unknown", [](DesktopHome&, AppPaths& p) { p.executable.reset(); }, true,
       "autostart enable failed: the program's own path is unknown"},
      {"relative own path", [](DesktopHome&, AppPaths& p) { p.executable = "bin/qeln-desktop"; }, true,
       "autostart enable failed: the program path bin/qeln-desktop is not absolute"},
      {"autostart is a file",
       [](DesktopHome& h, AppPaths&) { test::write_file(h.config_home / "autostart", "x"); }, true,
       "autostart enable failed: cannot create {config}/autostart: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopHome home;
    // The row changes a copy, which is put in place before the command runs.
    auto paths = std::make_shared<AppPaths>(*home.app.paths);
    c.arrange(home, *paths);
    home.app.paths = paths;
    const std::string args = c.enabled ? R"j({"enabled":true})j" : R"j({"enabled":false})j";
    // Failing to write or remove the entry is no failure of the command: it still answers with
    // success, the choice is kept, and the cause is found only in the log.
    EXPECT_EQ(run_command(home.app, "desktop_set_autostart_enabled", args), (Reply{true, "null"}));
    std::string logged = c.logged;
    // The temporary folder does not exist yet when the table is built, so the row holds a
    // placeholder. The 8 is the length of {config}.
    if (auto at = logged.find("{config}"); at != std::string::npos) {
      logged.replace(at, 8, home.config_home.string());
    }
    // The order counts: the result of the switch is logged first, then the choice, which is
    // reported even after a failure.
    EXPECT_EQ(log_messages(*home.app.runtime),
              (std::vector<std::string>{logged, fmt::format("autostart set to {}", c.enabled)}));
    EXPECT_EQ(run_command(home.app, "desktop_get_autostart_enabled"), (Reply{true, c.enabled ? "true" : "false"}));
    // Where autostart is itself a file, the entry's path runs through a non-folder; exists answers
    // false for that and does not throw.
    EXPECT_FALSE(std::filesystem::exists(entry_path(home)));
  }
}

// Two layers of escaping apply in turn. A quote first becomes \" and then \\" as its backslash is
// doubled; a backslash becomes two and then four. A newline or tab is written as \n or \t with a
// single backslash, so it must not pass through the doubling. Other control characters, bytes that
// are not UTF-8 and relative paths are refused.
TEST(StartAtLogin, TheExecValueQuotesThePathByTheDesktopEntryRules) {
  const struct {
    std::string path;
    std::string exec;  // empty: refused
  } cases[] = {
      {"/usr/bin/qeln-desktop", R"("/usr/bin/qeln-desktop")"},
      {"/opt/QELN Desktop/qeln-desktop", R"("/opt/QELN Desktop/qeln-desktop")"},
      // Quoting rule first (\" \` \$ \\), then the string escapes double
      // every backslash; % is no field code.
      {R"(/home/a"b/q)", R"("/home/a\\"b/q")"},
      {"/home/a`b$c/q", R"("/home/a\\`b\\$c/q")"},
      {R"(/home/a\b/q)", R"("/home/a\\\\b/q")"},
      {"/home/100%/q", R"("/home/100%%/q")"},
      {"/home/a'b;c&d/q", R"("/home/a'b;c&d/q")"},
      {"/home/ünï/q", R"("/home/ünï/q")"},
      {"/home/a\nb\tc/q", R"("/home/a\nb\tc/q")"},
      {"/home/a\x01/q", ""},
      {"/home/\xff/q", ""},
      {"qeln-desktop", ""},
  };
  for (const auto& c : cases) {
    const auto exec = desktop_entry_exec(c.path);
    if (c.exec.empty()) {
      EXPECT_FALSE(exec) << c.path;
    } else {
      // Folding the error into the compared text makes an unexpected refusal show its reason in
      // the test output, and such a text matches no expected value.
      EXPECT_EQ(exec ? *exec : "<refused: " + exec.error() + ">", c.exec) << c.path;
    }
  }
}

TEST(StartAtLogin, TheStoredChoiceIsAppliedAtEveryStart) {
  DesktopHome home;
  const auto settings = home.data_root / "desktop_settings.json";
  // An entry left from an earlier program path is rewritten for this one.
  test::write_file(entry_path(home), entry_bytes("/old/place/qeln-desktop"));
  // The sequence covers a repeat of each choice and a switch in both directions. The second false
  // finds no entry left to remove, and the last true has to create it anew.
  for (bool enabled : {true, true, false, false, true}) {
    SCOPED_TRACE(enabled);
    // Holds only two of the settings, so loading has to cope with the others being absent. It is
    // written again each round, whatever the previous start left there.
    test::write_file(settings, fmt::format(R"j({{"first_run_completed":false,"autostart_enabled":{}}})j", enabled));
    AppHandle app = home.app;
    // A new runtime stands for a new process: the state and log start empty, while the paths and
    // the files on disk carry over from the round before.
    app.runtime = std::make_shared<DesktopRuntime>();
    ASSERT_TRUE(test::setup_without_tray(app));
    if (enabled) {
      EXPECT_EQ(test::read_file(entry_path(home)), entry_bytes(home.executable));
      EXPECT_EQ(files_under(home.config_home),
                (std::vector<std::string>{"autostart", "autostart/org.qeln.desktop.desktop"}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry_path(home)));
    }
    // Searched for the one line and not compared as a whole, so other lines logged during the
    // start do not matter.
    const auto logged = log_messages(*app.runtime);
    EXPECT_NE(std::find(logged.begin(), logged.end(), enabled ? "autostart enabled" : "autostart disabled"),
              logged.end());
    // Before the first run no node is wanted.
    EXPECT_FALSE(app.runtime->lock()->node_wanted);
  }
}

TEST(StartAtLogin, TheConfigHomeComesFromXdgConfigHomeElseHome) {
  // Copies the value, because the pointer from getenv may no longer be valid once the variable is
  // changed. An unset variable stays distinct from an empty one, so each can be put back as it
  // was.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // The environment belongs to the whole process, so both values are kept here and restored after
  // the loop, or later tests would see the last row's settings.
  const auto xdg = saved("XDG_CONFIG_HOME");
  const auto home = saved("HOME");
  // An XDG_CONFIG_HOME that is empty or relative is treated like an unset one and the search moves
  // on to HOME. With neither giving an absolute path there is no config home, and no path is made
  // up.
  const struct {
    const char* xdg;  // null: unset
    const char* home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/x/config", "/h", "/x/config"},
      {"", "/h", "/h/.config"},
      {"relative/config", "/h", "/h/.config"},
      {nullptr, "/h", "/h/.config"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  // A null value has to remove the variable, since setenv needs a string and an empty one is a
  // case of its own in the table.
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(config_home_from_environment(), c.expected) << (c.xdg ? c.xdg : "<unset>");
  }
  set("XDG_CONFIG_HOME", xdg ? xdg->c_str() : nullptr);
  set("HOME", home ? home->c_str() : nullptr);
}

}  // namespace
}  // namespace qeln::desktop
