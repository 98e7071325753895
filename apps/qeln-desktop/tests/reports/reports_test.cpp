// The report records: warnings, the seed status read from node replies, and
// the key order of every record the page receives.

#include <gtest/gtest.h>

#include "node/node_child.h"
#include "reports/status_reports.h"
#include "state/records.h"

namespace qeln::desktop {
namespace {

// Each test feeds fixed inputs to a report function and compares the result with an exact value,
// often the whole JSON text. Most of them walk a table of rows, building a fresh state or status
// for each row where the function needs one. No node runs: replies are string literals and the
// time is a constant. The tests share no state, so they can run in any order.
TEST(Reports, StartupWarnings) {
  const std::string busy = "QELN node already running or RPC port is busy.";
  const std::string unreachable = "Node RPC is not reachable on configured localhost port.";
  const std::string external = "Node already running externally; desktop app is reusing it.";
  // Only an error decides between the texts: "node already running elsewhere" is not the busy
  // sentence itself, yet it yields that sentence, so similar wording is folded into one warning.
  // An error of another kind is kept behind "Last startup error: ". The external warning needs a
  // ready node that the app did not start and no error. Order counts too, with busy ahead of
  // unreachable.
  const struct {
    bool ready, started;
    std::optional<std::string> error;
    std::vector<std::string> expected;
  } cases[] = {
      {true, true, std::nullopt, {}},
      {true, false, std::nullopt, {external}},
      {false, false, busy, {busy, unreachable}},
      {false, true, "node already running elsewhere", {busy, unreachable}},
      {true, true, "QELN node baslatilamadi (x): y", {"Last startup error: QELN node baslatilamadi (x): y"}},
      {false, false, std::nullopt, {unreachable}},
  };
  for (const auto& c : cases) {
    // Rows without an error all print "-" on failure, so the expected list has to tell them apart.
    EXPECT_EQ(startup_warnings(c.ready, c.started, c.error), c.expected) << c.error.value_or("-");
  }
}

// The page's countdown to the supervisor's restart: only while a node is
// wanted, none answers and a restart is planned; rounded up, 0 once due.
TEST(Reports, SecondsUntilThePlannedRestart) {
  using std::chrono::milliseconds;
  // A constant two hours past the zero instant keeps the overdue row, 1500 ms earlier, after zero,
  // and makes the results independent of the time of the run.
  const Instant now = Instant{} + std::chrono::hours(2);
  // 7200 ms is 7.2 s and must give 8, where plain integer division would give 7. A result of 0
  // means a restart is due, while an empty one means there is nothing to count down to.
  const struct {
    const char* what;
    bool wanted, stop_requested, rpc_ready;
    std::optional<milliseconds> due_in;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"planned in 8 s", true, false, false, milliseconds(8000), 8},
      {"planned in 7.2 s", true, false, false, milliseconds(7200), 8},
      {"due now", true, false, false, milliseconds(0), 0},
      {"overdue (its start runs)", true, false, false, milliseconds(-1500), 0},
      {"none planned", true, false, false, std::nullopt, std::nullopt},
      {"a node answers", true, false, true, milliseconds(5000), std::nullopt},
      {"no node wanted", false, false, false, milliseconds(5000), std::nullopt},
      {"a stop was asked for", true, true, false, milliseconds(5000), std::nullopt},
  };
  for (const auto& c : cases) {
    DesktopRuntimeState state;
    state.node_wanted = c.wanted;
    state.stop_requested = c.stop_requested;
    // The last three rows do set a due time, so their empty result must come from the flags and
    // not from a missing plan.
    if (c.due_in) state.restart_due_at = now + *c.due_in;
    EXPECT_EQ(restart_in_seconds(state, c.rpc_ready, now), c.expected) << c.what;
  }
}

TEST(Reports, SeedStatusFromTheNodeReplies) {
  // An empty optional stands for no reply. Any valid JSON status counts as running, even "[1,2]",
  // but "<html>" does not. The peers reply wins over the status reply for the count (2 over 9),
  // and the latter's 4 is used when the former is not JSON. Only the final list entry can become
  // last_peer, so [1,"x",7] gives null. Work of 2^128 - 1 exceeds 64 bits and is kept exact as a
  // string.
  const struct {
    std::optional<std::string> status, peers;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt,
       R"j({"running":false,"height":null,"tip_hash":null,"cumulative_work":null,"peer_count":null,"last_peer":null,"sync_status":"Offline")j"},
      {R"j({"height":12,"tip_hash":"00ab","cumulative_work":340282366920938463463374607431768211455,"peer_count":9})j",
       R"j({"peer_count":2,"peers":["a:1","b:2"]})j",
       R"j({"running":true,"height":12,"tip_hash":"00ab","cumulative_work":"340282366920938463463374607431768211455","peer_count":2,"last_peer":"b:2","sync_status":"Online")j"},
      {R"j({"error":"chain load failed: x"})j", R"j({"peer_count":0,"peers":[]})j",
       R"j({"running":true,"height":null,"tip_hash":null,"cumulative_work":null,"peer_count":0,"last_peer":null,"sync_status":"Online (No Peers)")j"},
      {R"j({"height":-1,"tip_hash":5,"cumulative_work":{"b":1,"a":[2]},"peer_count":4})j", "not json",
       R"j({"running":true,"height":null,"tip_hash":null,"cumulative_work":"{\"a\":[2],\"b\":1}","peer_count":4,"last_peer":null,"sync_status":"Online")j"},
      {"[1,2]", R"j({"peers":[1,"x",7]})j",
       R"j({"running":true,"height":null,"tip_hash":null,"cumulative_work":null,"peer_count":null,"last_peer":null,"sync_status":"Online (No Peers)")j"},
      {"<html>", std::nullopt,
       R"j({"running":false,"height":null,"tip_hash":null,"cumulative_work":null,"peer_count":null,"last_peer":null,"sync_status":"Offline")j"},
  };
  for (const auto& c : cases) {
    SeedNodeStatus status;
    fill_seed_status_from_replies(status, c.status, c.peers);
    const std::string json = json::to_json(status);
    // The text is cut before the uptime key, which is why the expected strings have no closing
    // brace. Were that key gone, find would return npos, the whole text would be compared and the
    // row would fail.
    EXPECT_EQ(json.substr(0, json.find(",\"uptime_seconds\"")), c.expected) << c.status.value_or("-");
  }
}

TEST(Reports, RecordsKeepTheirKeyOrder) {
  // The fields are filled by position, so moving a member in the struct changes this output as
  // well.
  EXPECT_EQ(json::to_json(RuntimeStatus{true, "http://a/api/status", "http://a/", false, "x"}),
            R"j({"rpc_ready":true,"rpc_url":"http://a/api/status","dashboard_url":"http://a/","started_by_app":false,"last_error":"x"})j");
  // Only three fields are set. The rest pin the defaults: null for an absent optional, "" for a
  // plain string and false for a flag.
  DiagnosticsReport d;
  d.app_version = "0.4.5";
  d.warnings = {"w"};
  // The largest 32-bit unsigned value must be printed in full, which a signed conversion would
  // turn into -1.
  d.restart_count = 4294967295u;
  EXPECT_EQ(json::to_json(d),
            R"j({"app_version":"0.4.5","node_version":"","commit":"","node_binary_path":null,"rpc_url":"","dashboard_url":"","data_dir":null,"config_path":null,"desktop_log_path":null,"node_log_path":null,"crash_log_path":null,"last_error":null,"started_by_app":false,"warnings":["w"],"update_required":false,"update_download_url":null,"restart_count":4294967295,"last_crash_error":null,"rpc_ready":false,"restart_in_seconds":null,"restart_attempt":null,"start_failure":null,"start_failure_repeats":null,"rpc_silent":false,"waiting_for_port":false,"node_stopped_for_update":false})j");
  SeedNodeStatus s;
  s.uptime_seconds = 5;
  EXPECT_EQ(json::to_json(s),
            R"j({"running":false,"height":null,"tip_hash":null,"cumulative_work":null,"peer_count":null,"last_peer":null,"sync_status":"Offline","uptime_seconds":5,"public_reachability":"Unknown (not checked)","last_error":null,"restart_count":0})j");
  // The two flags in the middle differ, false then true, so swapping started_by_app and
  // update_required would show.
  EXPECT_EQ(json::to_json(BootstrapResult{false, "m", "r", "d", false, true, "u"}),
            R"j({"success":false,"message":"m","rpc_url":"r","dashboard_url":"d","started_by_app":false,"update_required":true,"update_download_url":"u"})j");
  // The three steps get three different statuses, so each of these names is checked in its JSON
  // spelling.
  SeedSetupReport report;
  report.upnp_p2p = SetupStepStatus::unsupported;
  report.upnp_p2p_detail = "could not determine local IP";
  report.firewall_p2p = SetupStepStatus::done;
  report.firewall_rpc = SetupStepStatus::failed;
  EXPECT_EQ(json::to_json(report),
            R"j({"local_ip":null,"public_ip":null,"cgnat_suspected":false,"upnp_p2p":"unsupported","upnp_p2p_detail":"could not determine local IP","firewall_p2p":"done","firewall_p2p_detail":"","firewall_rpc":"failed","firewall_rpc_detail":"","p2p_port":0,"upnp_cause":"","upnp_holder":null,"upnp_holder_until":null})j");
  // The log spelling starts with a capital, unlike the "unsupported" in the JSON, so the two texts
  // are not interchangeable.
  EXPECT_EQ(setup_step_log_text(SetupStepStatus::unsupported), "Unsupported");
  // Reading the text back must give an equal record, which covers the null optionals and the
  // status names in the parsing direction.
  EXPECT_EQ(json::parse<SeedSetupReport>(json::to_json(report)).value(), report);
}

}  // namespace
}  // namespace qeln::desktop
