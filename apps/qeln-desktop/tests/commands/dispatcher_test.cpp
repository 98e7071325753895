// The command table: names, argument reading and its error texts, answers.

#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatcher.h"
#include "desktop_fixture.h"
#include "logs/crash_hook.h"
#include "logs/desktop_log.h"
#include "ledger/panic.h"

namespace qeln::desktop {
namespace {

using test::DesktopHome;
using test::Reply;
using test::run_command;

TEST(Dispatcher, KnowsExactlyTheTwentyOneNames) {
  // The names come from the table itself, so the loop also covers a command added later, while the
  // fixed size makes adding one a deliberate change here too.
  const auto names = desktop_command_names();
  ASSERT_EQ(names.size(), 21u);
  int pool = 0;
  for (auto name : names) {
    EXPECT_TRUE(name.starts_with("desktop_")) << name;
    pool += is_pool_command(name) ? 1 : 0;
  }
  // The count and the six names below pin the set together: a seventh pool command breaks the
  // count, and one swapped for another breaks its name.
  EXPECT_EQ(pool, 6);
  for (auto name : {"desktop_bootstrap", "desktop_status", "desktop_diagnostics", "desktop_seed_status",
                    "desktop_shutdown", "desktop_get_connectivity_report"}) {
    EXPECT_TRUE(is_pool_command(name)) << name;
  }
}

// The pool route takes each command's body from the one table: a name that
// is no pool-run command is not run there (it once ran the seed status).
TEST(Dispatcher, ThePoolRunsOnlyItsOwnCommandsEachWithItsOwnBody) {
  DesktopHome home;
  // Being a command is not enough here: desktop_logs and desktop_get_seed_node_mode exist but do
  // not run on the pool. The last name shows that a trailing blank is not trimmed before the
  // lookup.
  for (auto name : {"desktop_version", "desktop_logs", "desktop_get_seed_node_mode", "", "desktop_seed_status "}) {
    bool called = false;
    EXPECT_FALSE(run_pool_command(home.app, name, [&](bool, std::string) { called = true; })) << name;
    // A refused name must leave the callback alone as well as return false, or a caller that
    // answers "not found" itself would answer the same call twice.
    EXPECT_FALSE(called) << name;
  }
  // Each answers with its own record (its first key tells which).
  const struct {
    const char* name;
    const char* starts;
  } cases[] = {
      {"desktop_status", R"j({"rpc_ready":)j"},
      {"desktop_seed_status", R"j({"running":)j"},
      {"desktop_get_connectivity_report", R"j({"direct_ipv4_ok":)j"},
      {"desktop_shutdown", "null"},
  };
  for (const auto& c : cases) {
    const Reply reply = run_command(home.app, c.name);
    EXPECT_TRUE(reply.ok) << c.name << " " << reply.json;
    EXPECT_TRUE(reply.json.starts_with(c.starts)) << c.name << " " << reply.json;
  }
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndTouchNothing) {
  DesktopHome home;
  // Names match whole and in exact case: a capital letter, a trailing blank or the bare prefix
  // "desktop_" finds nothing.
  for (auto name : {"desktop_version", "Desktop_logs", "desktop_logs ", "DESKTOP_LOGS", "", "desktop_"}) {
    bool called = false;
    EXPECT_FALSE(dispatch_command(home.app, name, "{}", [&](bool, std::string) { called = true; })) << name;
    EXPECT_FALSE(called) << name;
  }
  // A refused name leaves no trace in the log lines either.
  EXPECT_TRUE(home.app.runtime->lock()->log_lines.empty());
}

// The arguments are kept as raw text, so a row can hold something that is not JSON. The expected
// reply is compared whole, the ok flag together with the JSON text, so an error row spells out the
// quotes and escapes of a JSON string.
struct ArgCase {
  const char* name;
  const char* args;
  Reply expected;
};

TEST(Dispatcher, ReadsArgumentsInTableOrderWithTheirErrorTexts) {
  DesktopHome home;
  // Reading stops at the first argument that fails, and that one is named: "{}" for
  // desktop_set_duckdns_config complains about subdomain, and {"subdomain":"me"} gets past it and
  // complains about token. Keys are matched in camel case, so seed_node_mode counts as absent and
  // seedNodeMode is reported missing. Text that does not parse has its own message, while "[true]"
  // parses but has no keys and so gives the missing-key one. A command that takes no arguments
  // accepts both kinds of odd input.
  const ArgCase cases[] = {
      {"desktop_set_seed_node_mode", "{}",
       {false, R"j("invalid args `enabled` for command `desktop_set_seed_node_mode`: command desktop_set_seed_node_mode missing required key enabled")j"}},
      {"desktop_set_autostart_enabled", R"j({"enabled":"yes"})j",
       {false, R"j("invalid args `enabled` for command `desktop_set_autostart_enabled`: invalid type: string \"yes\", expected a boolean")j"}},
      {"desktop_set_autostart_enabled", R"j({"enabled":1})j",
       {false, R"j("invalid args `enabled` for command `desktop_set_autostart_enabled`: invalid type: integer `1`, expected a boolean")j"}},
      {"desktop_set_duckdns_config", "{}",
       {false, R"j("invalid args `subdomain` for command `desktop_set_duckdns_config`: command desktop_set_duckdns_config missing required key subdomain")j"}},
      {"desktop_set_duckdns_config", R"j({"subdomain":"me"})j",
       {false, R"j("invalid args `token` for command `desktop_set_duckdns_config`: command desktop_set_duckdns_config missing required key token")j"}},
      {"desktop_set_duckdns_config", R"j({"subdomain":null,"token":"t"})j",
       {false, R"j("invalid args `subdomain` for command `desktop_set_duckdns_config`: invalid type: null, expected a string")j"}},
      {"desktop_complete_first_run", R"j({"seed_node_mode":true,"autostart_enabled":false,"participate_in_testnet":true})j",
       {false, R"j("invalid args `seedNodeMode` for command `desktop_complete_first_run`: command desktop_complete_first_run missing required key seedNodeMode")j"}},
      {"desktop_complete_first_run", R"j({"seedNodeMode":true,"autostartEnabled":false})j",
       {false, R"j("invalid args `participateInTestnet` for command `desktop_complete_first_run`: command desktop_complete_first_run missing required key participateInTestnet")j"}},
      {"desktop_set_seed_node_mode", "not json",
       {false, R"j("invalid args `enabled` for command `desktop_set_seed_node_mode`: command desktop_set_seed_node_mode expected a value for key enabled but the IPC call used a bytes payload")j"}},
      {"desktop_set_seed_node_mode", "[true]",
       {false, R"j("invalid args `enabled` for command `desktop_set_seed_node_mode`: command desktop_set_seed_node_mode missing required key enabled")j"}},
      // Unread members (including the injected names) are ignored.
      {"desktop_logs", R"j({"runtime":1,"app":2,"other":[1,2]})j", {true, "[]"}},
      {"desktop_logs", "not json", {true, "[]"}},
  };
  for (const ArgCase& c : cases) {
    EXPECT_EQ(run_command(home.app, c.name, c.args), c.expected) << c.name << " " << c.args;
  }
  // The refused calls and the two log reads share one home, so this single check shows that none
  // of them wrote a log line.
  EXPECT_TRUE(home.app.runtime->lock()->log_lines.empty());

  // Calls whose arguments read: a key given twice gives its later value.
  DesktopHome accepted;
  // In the first row the earlier "enabled" has the wrong type, yet the call succeeds: a value that
  // is replaced later in the object is not checked.
  const ArgCase read[] = {
      {"desktop_set_seed_node_mode", R"j({"enabled":"x","enabled":true})j", {true, "null"}},
      {"desktop_set_duckdns_config", R"j({"subdomain":"me","token":"secret","subdomain":"you"})j", {true, "null"}},
      {"desktop_rerun_seed_setup", "{}", {true, "null"}},
  };
  for (const ArgCase& c : read) {
    EXPECT_EQ(run_command(accepted.app, c.name, c.args), c.expected) << c.name << " " << c.args;
  }
  // The state shows which duplicate won: true came from the second "enabled", and "you" replaced
  // "me".
  EXPECT_TRUE(accepted.app.runtime->lock()->seed_node_mode);
  EXPECT_EQ(accepted.app.runtime->lock()->duckdns_subdomain, "you");
}

TEST(Dispatcher, LogsAndShutdownAnswerFromTheRuntime) {
  DesktopHome home;
  {
    // The block ends the lock before desktop_logs runs, since that command needs the same lock to
    // read the lines.
    RuntimeLock state = home.app.runtime->lock();
    append_log_line(*state, "first");
    append_log_line(*state, "two\nlines \"quoted\"");
  }
  const Reply logs = run_command(home.app, "desktop_logs");
  ASSERT_TRUE(logs.ok);
  // Each stored line starts with a bracketed prefix put there by append_log_line. The checks match
  // the brackets around it and leave its content open.
  EXPECT_TRUE(logs.json.starts_with("[\"[")) << logs.json;
  EXPECT_NE(logs.json.find("] first\",\"["), std::string::npos) << logs.json;
  // The line break and the quotes come back as JSON escapes, so one appended text stays one array
  // entry even when it spans two lines.
  EXPECT_NE(logs.json.find("] two\\nlines \\\"quoted\\\"\"]"), std::string::npos) << logs.json;

  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  // Taken only after the shutdown command has answered, because this lock is held to the end of
  // the test.
  RuntimeLock state = home.app.runtime->lock();
  // With no child to stop, a shutdown still records the request and withdraws the wish for a node,
  // then says in the log that there was nothing to end.
  EXPECT_TRUE(state->stop_requested);
  EXPECT_FALSE(state->node_wanted);
  EXPECT_TRUE(state->log_lines.back().ends_with("shutdown requested but no managed child process exists"));
}

// The seed-node, dynamic-DNS and Tor commands run their bodies; none of them
// answers that it is missing from this build.
TEST(Dispatcher, SeedAndTorCommandsAnswerWithTheirRecords) {
  DesktopHome home;
  // The rows run in order on one home: the five that only read come first and see a fresh state,
  // and the three that set or reset something follow. Records are compared whole, so key order and
  // the use of null for absent values are part of what is checked.
  const ArgCase cases[] = {
      {"desktop_get_seed_node_mode", "{}", {true, "false"}},
      {"desktop_get_seed_setup_report", "{}", {true, "null"}},
      {"desktop_is_seed_setup_running", "{}", {true, "false"}},
      {"desktop_get_connectivity_report", "{}",
       {true, R"j({"direct_ipv4_ok":false,"upnp_ok":false,"firewall_ok":false,"cgnat_suspected":false,)j"
              R"j("tor_active":false,"tor_answering":false,"tor_bootstrapping":false,"onion_address":null,"public_ip":null,)j"
              R"j("reachable":false,"last_error":null,"direct_problem":null})j"}},
      {"desktop_get_duckdns_config", "{}", {true, R"j({"subdomain":"","has_token":false,"last_update_result":null})j"}},
      {"desktop_set_duckdns_config", R"j({"subdomain":"","token":""})j", {true, "null"}},
      {"desktop_set_seed_node_mode", R"j({"enabled":false})j", {true, "null"}},
      {"desktop_reset_tor_identity", "{}", {true, "null"}},
  };
  for (const ArgCase& c : cases) {
    EXPECT_EQ(run_command(home.app, c.name, c.args), c.expected) << c.name;
  }
  // Seed mode is off, so the reset starts no Tor.
  EXPECT_TRUE(test::eventually([&] {
    // The reset may answer before its log line is written, so the condition is tried repeatedly.
    // The lock is taken anew on each try and given back in between, as holding it through the wait
    // would keep the writer out.
    RuntimeLock state = home.app.runtime->lock();  // held while the lines are read
    for (const auto& line : state->log_lines) {
      if (line.ends_with("Tor: not started: seed node mode is off")) return true;
    }
    return false;
  }));
}

// A holder that panics poisons the runtime: pool-run commands are rejected
// with their task text (crash.log gets the body's and the task's entries),
// event-loop commands with the poison text, and the program goes on.
TEST(Dispatcher, PanicsAfterAPoisonedLockRejectTheCallAndAreLogged) {
  DesktopHome home;
  install_desktop_crash_hook(home.data_root);
  // The panic unwinds through the lock while it is held, and that is what poisons the runtime. It
  // is caught inside the thread function because an exception leaving one ends the whole program.
  // The join makes sure the poisoning is done before the check below.
  std::thread([&] {
    try {
      RuntimeLock state = home.app.runtime->lock();
      panic("holder failed");
    } catch (const Panic&) {
    }
  }).join();
  ASSERT_TRUE(home.app.runtime->poisoned());

  const std::string poisoned(kRuntimePoisonedText);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"desktop_status", "status task panicked: " + poisoned},
      {"desktop_diagnostics", "diagnostics task panicked: " + poisoned},
      {"desktop_seed_status", "seed status task panicked: " + poisoned},
      {"desktop_bootstrap", "bootstrap task panicked: " + poisoned},
      {"desktop_logs", poisoned},
  };
  for (const auto& c : cases) {
    // The quotes are added here because a rejection is answered as a JSON string, not as bare
    // text.
    EXPECT_EQ(run_command(home.app, c.name), (Reply{false, "\"" + c.text + "\""})) << c.name;
  }
  const std::string crash = test::read_file(home.data_root / "crash.log");
  // The lock's own panic, raised where the poisoned lock is refused.
  const auto place = crash.find("[desktop] panic captured: panicked at apps/qeln-desktop/src/state/runtime_state.cpp:");
  EXPECT_NE(place, std::string::npos) << crash;
  // The search starts at the entry found above, so the poison text has to follow the source
  // location. The line number between them is left open, so edits to that source file do not break
  // the test.
  EXPECT_NE(crash.find(": " + poisoned + "\n", place), std::string::npos) << crash;
  EXPECT_NE(crash.find("[desktop] panic captured: panicked in thread 'desktop-pool': diagnostics task panicked: " +
                       poisoned + "\n"),
            std::string::npos)
      << crash;
  // The exit path still gets through and stops what there is.
  home.app.runtime->lock_ignoring_poison()->node_wanted = true;
  // The flag was set just before so that clearing it can be seen. The ordinary lock refuses a
  // poisoned runtime, so the exit path has to go round that, and the two checks after it do the
  // same.
  EXPECT_NO_THROW(stop_children_for_exit(*home.app.runtime));
  EXPECT_TRUE(home.app.runtime->lock_ignoring_poison()->stop_requested);
  EXPECT_FALSE(home.app.runtime->lock_ignoring_poison()->node_wanted);
}

}  // namespace
}  // namespace qeln::desktop
