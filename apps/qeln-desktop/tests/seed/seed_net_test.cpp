// Seed-node setup inside network namespaces the test makes itself: the test
// process enters a user and network namespace of its own before any test
// runs; the gateway runs in a second namespace behind a veth pair. No packet
// ever leaves them. Where the machine cannot make namespaces every test is
// skipped with the reason.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <functional>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "ledger/descriptor.h"
#include "net_namespace.h"
#include "seed_home.h"
#include "lifecycle/setup.h"
#include "logs/desktop_log.h"
#include "net/network_settings.h"
#include "net/tcp_listeners.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "reports/status_reports.h"
#include "seed/local_network.h"
#include "seed/mapping_record.h"
#include "seed/seed_setup.h"
#include "net/upnp_client.h"
#include "state/child_process.h"
#include "test_http_server.h"
#include "tor/fake_tor.h"
#include "tor/tor_service.h"

namespace qeln::desktop {
namespace {

using namespace seednet;
using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;
using test::run_command;
using test::run_shell;

TEST(SeedNet, WithoutARouteTheLocalAddressIsUnknownAndTheRouterStepUnsupported) {
  SKIP_WITHOUT_NAMESPACE();
  SeedHome home(std::nullopt);
  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(json::to_json(*report),
            R"j({"local_ip":null,"public_ip":null,"cgnat_suspected":false,"upnp_p2p":"unsupported",)j"
            R"j("upnp_p2p_detail":"could not determine local IP","firewall_p2p":"unsupported",)j"
            R"j("firewall_p2p_detail":"no ufw or firewalld found, and whether another firewall filters cannot be told )j"
            R"j((systemctl not found): if one does, allow incoming TCP port 28333 in it by hand","firewall_rpc":"unsupported",)j"
            R"j("firewall_rpc_detail":"not opened: the RPC port 28332 serves on loopback only","p2p_port":28333,)j"
            R"j("upnp_cause":"","upnp_holder":null,"upnp_holder_until":null})j");
  EXPECT_FALSE(home.connectivity().reachable);
}

// ufw switched on, keeping its rules in a file and showing them to root
// only, and a pkexec that counts the administrator prompts it stands for.
struct CountedFirewall {
  std::filesystem::path bin;
  std::filesystem::path prompts;

  explicit CountedFirewall(const std::filesystem::path& folder) : bin(folder / "fw-bin"), prompts(folder / "prompts") {
    const auto rules = folder / "ufw.rules";
    test::write_file(folder / "ufw.conf", "ENABLED=yes\n");
    install("pkexec", fmt::format("echo \"$*\" >> '{}'\nQELN_FAKE_ROOT=1 exec \"$@\"\n", prompts.string()));
    install("ufw", fmt::format(R"(case "$1" in
status) [ -n "$QELN_FAKE_ROOT" ] || {{ echo "ERROR: You need to be root to run this script"; exit 1; }}
  echo "Status: active"; echo; cat '{0}' 2>/dev/null ;;
allow) if grep -q "^$2 " '{0}' 2>/dev/null; then echo "Skipping adding existing rule"; else echo "$2   ALLOW   Anywhere   # $4" >> '{0}'; echo "Rule added"; fi ;;
esac
)",
                               rules.string()));
  }
  void install(const std::string& name, const std::string& body) const {
    test::write_file(bin / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  int prompt_count() const {
    const std::string text = test::read_file(prompts);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string settings(const std::filesystem::path& folder) const {
    return fmt::format("program_dirs = [\"{}\"]\nufw_conf = \"{}\"\n", bin.string(), (folder / "ufw.conf").string());
  }
};

TEST(SeedNet, AConfirmedFirewallRuleIsRememberedSoALaterStartAsksForNoRights) {
  SKIP_WITHOUT_NAMESPACE();
  SeedHome home(std::nullopt);
  const CountedFirewall firewall(home.dir.path());
  std::string text = home.network_text;
  text.replace(text.find("program_dirs = []\n"), std::string("program_dirs = []\n").size(),
               firewall.settings(home.dir.path()));
  test::write_file(network_settings_path(home.resources), text);
  auto run = [&](auto start) {
    home.app.runtime->lock()->seed_report.reset();
    start();
    const auto report = home.wait_for_report();
    return report ? fmt::format("{} ({})", setup_step_log_text(report->firewall_p2p), report->firewall_p2p_detail)
                  : std::string("no report");
  };
  // A fresh desktop over the same data folder, as after a restart.
  auto restart_desktop = [&] {
    home.app.runtime = std::make_shared<DesktopRuntime>();
    home.app.runtime->lock()->seed_node_mode = true;
  };

  EXPECT_EQ(run([&] { home.set_mode(true); }), "Done (rule created)");
  EXPECT_EQ(firewall.prompt_count(), 2);
  EXPECT_TRUE(std::filesystem::exists(home.data_root / "firewall-rules.json"));

  restart_desktop();
  EXPECT_EQ(run([&] { spawn_seed_setup_thread(home.app); }), "Done (already configured)");
  EXPECT_EQ(firewall.prompt_count(), 2);

  // Re-check Now looks again, with the prompts that takes.
  EXPECT_EQ(run([&] { EXPECT_EQ(run_command(home.app, "desktop_rerun_seed_setup").json, "null"); }),
            "Done (already configured)");
  EXPECT_EQ(firewall.prompt_count(), 4);
  restart_desktop();
  EXPECT_EQ(run([&] { spawn_seed_setup_thread(home.app); }), "Done (already configured)");
  EXPECT_EQ(firewall.prompt_count(), 4);

  // Another port is another rule.
  home.write_config(test::node_config_text(28332, 28334));
  restart_desktop();
  EXPECT_EQ(run([&] { spawn_seed_setup_thread(home.app); }), "Done (rule created)");
  EXPECT_EQ(firewall.prompt_count(), 6);
  restart_desktop();
  EXPECT_EQ(run([&] { spawn_seed_setup_thread(home.app); }), "Done (already configured)");
  EXPECT_EQ(firewall.prompt_count(), 6);
}

// The process's resident memory in KiB: now, or its peak since the last
// reset_peak_memory.
std::int64_t status_kib(const std::string& key) {
  const std::string status = test::read_file("/proc/self/status");
  const auto at = status.find(key + ":");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + key.size() + 1));
}
void reset_peak_memory() { test::write_file("/proc/self/clear_refs", "5"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A run against a gateway whose description is the case's; its report and
// how long it took.
struct TimedRun {
  std::optional<SeedSetupReport> report;
  double seconds = 0;
};
TimedRun timed_run(SeedHome& home, const std::function<void()>& meanwhile = {}) {
  const auto start = std::chrono::steady_clock::now();
  home.set_mode(true);
  if (meanwhile) meanwhile();
  TimedRun run;
  run.report = home.wait_for_report();
  run.seconds = seconds_since(start);
  return run;
}

TEST(SeedNet, AHugeDescriptionIsReadOnlyToItsCap) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "huge");
  SeedHome home;
  const std::int64_t before = status_kib("VmRSS");
  reset_peak_memory();
  const TimedRun run = timed_run(home);
  const std::int64_t peak = status_kib("VmHWM");
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->upnp_p2p, SetupStepStatus::failed);
  EXPECT_EQ(run.report->upnp_p2p_detail,
            fmt::format("UPnP gateway not found: the device description from http://{}/rootDesc.xml could not be read: "
                        "the reply is larger than 1048576 bytes",
                        gateway.address));
  EXPECT_FALSE(gateway.saw("AddPortMapping", {})) << gateway.actions();
  // The description was 256 MiB; the desktop grew by a small part of that.
  EXPECT_LT(peak - before, 48 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_LT(run.seconds, 20.0);
}

TEST(SeedNet, AHugeSoapReplyIsReadOnlyToItsCap) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "normal", "huge");
  SeedHome home;
  const TimedRun run = timed_run(home);
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->upnp_p2p, SetupStepStatus::failed);
  EXPECT_EQ(run.report->upnp_p2p_detail, "UPnP get_external_ip failed: the reply is larger than 1048576 bytes");
  EXPECT_FALSE(home.connectivity().reachable);
}

TEST(SeedNet, ATricklingDescriptionEndsAtTheRequestDeadline) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "trickle");
  SeedHome home;
  const TimedRun run = timed_run(home);
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->upnp_p2p_detail,
            fmt::format("UPnP gateway not found: the device description from http://{}/rootDesc.xml could not be read: "
                        "no complete reply within 5 s",
                        gateway.address));
  // The gateway answers the search at once; the description gets its 5 s.
  EXPECT_GT(run.seconds, 4.5);
  EXPECT_LT(run.seconds, 9.0);
}

// Whether a byte of the description comes just before the deadline or
// none comes for seconds, the run's deadline is what ends the step, and the
// steps after it are not run.
TEST(SeedNet, ARunEndsAtItsOwnDeadlineWithTheStepsLeftFailed) {
  SKIP_WITHOUT_NAMESPACE();
  for (const char* trickle : {"trickle", "slow-trickle"}) {
    SCOPED_TRACE(trickle);
    FakeGateway gateway("203.0.113.5", trickle);
    SeedHome home;
    std::string text = home.network_text;
    text.insert(text.find("[dynamic_dns]"), "run_seconds = 3\n");
    test::write_file(network_settings_path(home.resources), text);
    const TimedRun run = timed_run(home);
    ASSERT_TRUE(run.report);
    EXPECT_EQ(run.report->upnp_p2p_detail,
              fmt::format("UPnP gateway not found: the device description from http://{}/rootDesc.xml could not be "
                          "read: the seed setup run took longer than 3 s",
                          gateway.address));
    EXPECT_EQ(run.report->firewall_p2p, SetupStepStatus::failed);
    EXPECT_EQ(run.report->firewall_p2p_detail, "not checked: the seed setup run took longer than 3 s");
    EXPECT_EQ(run.report->public_ip, "203.0.113.5");
    EXPECT_GT(run.seconds, 2.5);
    EXPECT_LT(run.seconds, 9.0);
  }
}

// A device on the LAN names the URLs the desktop then requests: they are
// followed only on the address that answered the search, so no answer can
// make the desktop post to a service of this machine or to another host.
// The step fails with the URL it did not follow, and nothing is posted at
// switch-off either.
TEST(SeedNet, AGatewayCannotAimTheDesktopAtLoopbackOrAnotherHost) {
  SKIP_WITHOUT_NAMESPACE();
  TestHttpServer local;  // a service of this machine, as the node's API is
  const std::string admin = local.url("/api/admin/reset-local-testnet-chain");
  local.json("/api/admin/reset-local-testnet-chain", "{}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string detail;
  };
  const std::string gateway_lan = fmt::format("{}.1", kLanPrefix);
  const Case cases[] = {
      {"a control URL on loopback", {"--control-url", admin},
       fmt::format("UPnP gateway not found: the gateway at {} names its control URL on another host ({})", gateway_lan,
                   admin)},
      {"a control URL on another address", {"--control-url", "http://203.0.113.5:5000/ctl/IPConn"},
       fmt::format("UPnP gateway not found: the gateway at {} names its control URL on another host "
                   "(http://203.0.113.5:5000/ctl/IPConn)",
                   gateway_lan)},
      {"loopback spelt as a number", {"--control-url", fmt::format("http://2130706433:{}/ctl", local.port())},
       fmt::format("UPnP gateway not found: the gateway at {} names its control URL on another host "
                   "(http://2130706433:{}/ctl)",
                   gateway_lan, local.port())},
      {"a description on loopback", {"--location", local.url("/rootDesc.xml")},
       fmt::format("UPnP gateway not found: the UPnP answer from {} names its description on another host ({})",
                   gateway_lan, local.url("/rootDesc.xml"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway("203.0.113.5", "normal", "normal", c.args);
    SeedHome home;
    const TimedRun run = timed_run(home);
    ASSERT_TRUE(run.report);
    EXPECT_EQ(run.report->upnp_p2p, SetupStepStatus::failed);
    EXPECT_EQ(run.report->upnp_p2p_detail, c.detail);
    EXPECT_FALSE(home.app.runtime->lock()->router_mapping);
    home.set_mode(false);
    std::this_thread::sleep_for(300ms);  // room for a switch-off request that must not come
    EXPECT_FALSE(gateway.saw("AddPortMapping", {}) || gateway.saw("DeletePortMapping", {})) << gateway.actions();
    EXPECT_TRUE(local.paths_seen().empty());
  }
}

TEST(SeedNet, SwitchingSeedModeOffEndsARunInProgress) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "trickle");
  SeedHome home;
  double switched_off_at = 0;
  const auto start = std::chrono::steady_clock::now();
  const TimedRun run = timed_run(home, [&] {
    // Once the run waits for the description.
    EXPECT_TRUE(eventually([&] { return gateway.saw("M-SEARCH", {}); }, 10s));
    std::this_thread::sleep_for(1s);
    home.set_mode(false);
    switched_off_at = seconds_since(start);
  });
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->upnp_p2p_detail,
            fmt::format("UPnP gateway not found: the device description from http://{}/rootDesc.xml could not be read: "
                        "seed node mode was switched off",
                        gateway.address));
  EXPECT_EQ(run.report->firewall_p2p_detail, "not checked: seed node mode was switched off");
  EXPECT_LT(run.seconds - switched_off_at, 1.5) << "switched off at " << switched_off_at << " s";
  EXPECT_FALSE(gateway.saw("AddPortMapping", {}));
  // Nothing holds the next run back.
  EXPECT_EQ(run_command(home.app, "desktop_is_seed_setup_running").json, "false");
}

TEST(SeedNet, TheGatewaySearchTakesItsSettingWhateverTargetsItTries) {
  SKIP_WITHOUT_NAMESPACE();
  // A route, but nothing on the other side answers.
  ASSERT_EQ(run_shell(fmt::format("ip link add qlan0 type veth peer name qlan1 && ip addr add {0}.2/24 dev qlan0 && "
                                  "ip link set qlan0 up && ip link set qlan1 up && ip route add default via {0}.1",
                                  kLanPrefix)),
            0);
  struct Unlink {
    ~Unlink() { run_shell("ip link del qlan0 >/dev/null 2>&1"); }
  } unlink;
  SeedHome home;  // upnp_search_seconds = 2
  const TimedRun run = timed_run(home);
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->upnp_p2p_detail, "UPnP gateway not found: no UPnP device answered");
  EXPECT_GT(run.seconds, 1.8);
  // A wait per search target would take four times the setting (8 s); the
  // margin below that is for a busy machine.
  EXPECT_LT(run.seconds, 6.5);
}

TEST(SeedNet, ALocalCarrierGradeNatAddressCountsUnlessATunnelCarriesIt) {
  SKIP_WITHOUT_NAMESPACE();
  struct Case {
    const char* name;
    const char* link;  // makes qroute0 and routes through it
    bool suspected;
  };
  const Case cases[] = {
      {"the machine's own link", "ip link add qroute0 type veth peer name qroute1 && ip link set qroute1 up && "
                                 "ip addr add 100.64.5.6/24 dev qroute0 && ip link set qroute0 up && "
                                 "ip route add default via 100.64.5.1",
       true},
      {"a VPN tunnel", "ip tuntap add mode tun qroute0 && ip addr add 100.100.1.2/24 dev qroute0 && "
                       "ip link set qroute0 up && ip route add default dev qroute0",
       false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run_shell(c.link), 0) << c.name;
    const auto local = find_local_ipv4("198.51.100.1");
    ASSERT_TRUE(local) << c.name;
    EXPECT_EQ(local->interface_name, "qroute0") << c.name;
    EXPECT_EQ(local->tunnel, !c.suspected) << c.name;
    EXPECT_EQ(cgnat_suspected(local, std::nullopt, std::nullopt), c.suspected) << c.name;
    run_shell("ip link del qroute0 >/dev/null 2>&1");
  }
}

TEST(SeedNet, TheGatewayMapsTheP2pPortAndAPeerOutsideReachesTheNode) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5");
  SeedHome home;
  // The dynamic-DNS service is the test's server too.
  const std::string token = "f00d-token";
  const std::string update = "/update?domains=my-node&token=f00d-token&ip=203.0.113.5";
  home.echo.raw(update, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  {
    auto state = home.app.runtime->lock();
    state->duckdns_subdomain = "my-node";
    state->duckdns_token = token;
    state->data_root = home.data_root;
  }
  // The node runs on its shipped loopback config until seed mode is on; the
  // switch restarts it onto the copy, and the run waits for that.
  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(home.app.runtime->lock()->node_child_seed_config);
  home.set_mode(true);

  const auto report = home.wait_for_report();
  EXPECT_TRUE(home.app.runtime->lock()->node_child_seed_config);
  EXPECT_TRUE(home.logged("seed node mode: restarting the node so that it listens for peers beyond loopback"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  EXPECT_EQ(report->upnp_p2p_detail, "mapped via router, router-reported external IP 203.0.113.5");
  EXPECT_EQ(report->local_ip, fmt::format("{}.2", kLanPrefix));
  EXPECT_EQ(report->public_ip, "203.0.113.5");
  EXPECT_FALSE(report->cgnat_suspected);
  EXPECT_TRUE(gateway.saw("AddPortMapping", {{"NewExternalPort", "28333"},
                                              {"NewInternalPort", "28333"},
                                              {"NewProtocol", "TCP"},
                                              {"NewInternalClient", "192.0.2.2"},
                                              {"NewLeaseDuration", "21600"},
                                              {"NewPortMappingDescription", "QELN Seed Node P2P"}}))
      << gateway.actions();
  const ConnectivityReport c = home.connectivity();
  EXPECT_TRUE(c.direct_ipv4_ok && c.upnp_ok && c.reachable);

  const std::string reply = gateway.peer_ping(28333);
  EXPECT_TRUE(reply.starts_with("reply: ") && reply.find("Pong") != std::string::npos) << reply;

  // After the run the name follows the public address; the token is in no
  // file under the data root and in no log line.
  EXPECT_TRUE(eventually([&] { return home.app.runtime->lock()->duckdns_last_result == "OK"; }, kNetWait));
  const auto seen = home.echo.paths_seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), update), seen.end());
  EXPECT_EQ(run_command(home.app, "desktop_get_duckdns_config").json,
            R"({"subdomain":"my-node","has_token":true,"last_update_result":"OK"})");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.data_root)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::read_file(entry.path()).find(token), std::string::npos) << entry.path();
    }
  }
  EXPECT_FALSE(home.logged(token));

  // Off: the mapping goes, and the node goes back to its loopback listener.
  home.set_mode(false);
  EXPECT_TRUE(eventually([&] { return gateway.saw("DeletePortMapping", {{"NewExternalPort", "28333"}, {"NewProtocol", "TCP"}}); }, kNetWait))
      << gateway.actions();
  EXPECT_TRUE(eventually([&] {
    auto state = home.app.runtime->lock();
    return state->node_child && !state->node_child_seed_config && state->node_ready_at && !state->node_restart_pending;
  }, kNetWait));
  EXPECT_TRUE(gateway.peer_ping(28333).starts_with("error")) ;
}

// The machine's address changes on the same router (as moving from Wi-Fi to
// Ethernet does): the router still forwards to the old address, so the
// claim ends at once, with no run between. Re-check Now finds the port
// refused (ConflictInMappingEntry) for that earlier mapping of ours,
// deletes it and maps the port to the new address, and a peer outside
// reaches the node again.
TEST(SeedNet, AnAddressChangeEndsTheDirectClaimAndReCheckMovesTheMapping) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5");
  SeedHome home;
  auto report = home.start_node_then_seed_mode();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  ASSERT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok; }, kNetWait));
  EXPECT_EQ(gateway.mappings(), "28333 192.0.2.2\n");
  auto reachability = [&] { return collect_seed_node_status(home.app).public_reachability; };
  EXPECT_EQ(reachability(), "Reachable directly");

  ASSERT_EQ(run_shell(fmt::format("ip addr del {0}.2/24 dev qlan0 && ip addr add {0}.3/24 dev qlan0 && "
                                  "ip route replace default via {0}.1",
                                  kLanPrefix)),
            0);
  ConnectivityReport c = home.connectivity();
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  EXPECT_TRUE(c.upnp_ok);  // the last run's step, as it went
  EXPECT_EQ(reachability(), "Not reachable");
  EXPECT_TRUE(gateway.peer_ping(28333).starts_with("error"));

  home.app.runtime->lock()->seed_report.reset();
  EXPECT_EQ(run_command(home.app, "desktop_rerun_seed_setup").json, "null");
  report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  EXPECT_EQ(report->local_ip, fmt::format("{}.3", kLanPrefix));
  EXPECT_TRUE(gateway.saw("AddPortMapping", {{"NewInternalClient", "192.0.2.3"}})) << gateway.actions();
  EXPECT_TRUE(gateway.saw("DeletePortMapping", {{"NewExternalPort", "28333"}})) << gateway.actions();
  EXPECT_EQ(gateway.mappings(), "28333 192.0.2.3\n");
  EXPECT_TRUE(home.logged("seed setup: the router still mapped TCP port 28333 to 192.0.2.2, an earlier address of "
                          "this machine; that mapping was deleted"));
  EXPECT_EQ(home.app.runtime->lock()->router_mapping.value_or(RouterMapping{}).internal_client, "192.0.2.3");
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok; }, kNetWait));
  EXPECT_EQ(reachability(), "Reachable directly");
  const std::string reply = gateway.peer_ping(28333);
  EXPECT_TRUE(reply.starts_with("reply: ") && reply.find("Pong") != std::string::npos) << reply;
}

// The router maps the port to another machine (ours ran out, and that one
// took it): the conflict is reported as it came and that mapping is left
// alone, although this machine had mapped the port for an address it has
// since given up.
TEST(SeedNet, APortMappedToAnotherMachineIsNotTakenOver) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5");
  SeedHome home;
  const GatewayService service{fmt::format("http://{}/ctl/IPConn", gateway.address),
                               "urn:schemas-upnp-org:service:WANIPConnection:1"};
  const std::string theirs = fmt::format("{}.77", kLanPrefix);
  auto added = soap_action(service, "AddPortMapping",
                           {{"NewRemoteHost", ""}, {"NewExternalPort", "28333"}, {"NewProtocol", "TCP"},
                            {"NewInternalPort", "28333"}, {"NewInternalClient", theirs}, {"NewEnabled", "1"},
                            {"NewPortMappingDescription", "QELN Seed Node P2P"}, {"NewLeaseDuration", "21600"}},
                           RunLimit{});
  ASSERT_TRUE(added) << added.error().text;
  home.app.runtime->lock()->router_mapping =
      RouterMapping{service.control_url, service.service_type, fmt::format("{}.9", kLanPrefix), 28333,
                    Clock::now() + std::chrono::hours(6)};
  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::failed);
  EXPECT_EQ(report->upnp_p2p_detail,
            "UPnP add_port failed: ConflictInMappingEntry (error 718): the router forwards TCP port 28333 to "
            "192.0.2.77, another device");
  EXPECT_FALSE(gateway.saw("DeletePortMapping", {})) << gateway.actions();
  EXPECT_EQ(gateway.mappings(), fmt::format("28333 {}\n", theirs));
  EXPECT_FALSE(home.connectivity().reachable);
}

// A gateway slow to answer (2 s for each action, one at a time, as a busy
// router): seed mode switched off while its AddPortMapping is under way
// ends the run at once; the gateway carries the add out all the same, so
// the run deletes it again, on requests of their own deadline, and the
// gateway ends with nothing mapped.
TEST(SeedNet, SwitchingOffWhileTheRouterAddsTheMappingLeavesNoMapping) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "normal", "normal", {"--soap-delay", "2"});
  SeedHome home;
  home.set_mode(true);
  ASSERT_TRUE(eventually([&] { return gateway.saw("AddPortMapping", {}); }, kNetWait)) << gateway.actions();
  std::this_thread::sleep_for(1s);  // the add is at the router
  home.set_mode(false);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p_detail, "UPnP add_port failed: seed node mode was switched off");
  EXPECT_TRUE(eventually([&] { return gateway.saw("answered", {{"of", "AddPortMapping"}}); }, kNetWait));
  EXPECT_TRUE(eventually([&] {
    return gateway.saw("answered", {{"of", "DeletePortMapping"}}) && gateway.mappings().empty();
  }, kNetWait)) << gateway.actions() << gateway.mappings();
  EXPECT_TRUE(eventually([&] {
    return home.logged("seed setup: AddPortMapping of TCP port 28333 got no answer (seed node mode was switched "
                       "off); the mapping it may have made was deleted");
  }, kNetWait));
  EXPECT_FALSE(home.app.runtime->lock()->router_mapping);
}

// A router that answers AddPortMapping with HTTP 200 but no
// AddPortMappingResponse (a page, an empty body) and maps nothing: no
// mapping is made, and nothing is claimed.
TEST(SeedNet, AnAddAnsweredWithoutItsResponseIsNoMapping) {
  SKIP_WITHOUT_NAMESPACE();
  for (const char* reply : {"garbage", "empty"}) {
    SCOPED_TRACE(reply);
    FakeGateway gateway("203.0.113.5", "normal", "normal", {"--add-reply", reply});
    SeedHome home;
    const auto report = home.start_node_then_seed_mode();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->upnp_p2p, SetupStepStatus::failed);
    EXPECT_EQ(report->upnp_p2p_detail, "UPnP add_port failed: the router's answer is no AddPortMappingResponse");
    EXPECT_EQ(gateway.mappings(), "");
    const ConnectivityReport c = home.connectivity();
    EXPECT_FALSE(c.upnp_ok || c.direct_ipv4_ok || c.reachable);
    EXPECT_EQ(collect_seed_node_status(home.app).public_reachability, "Not reachable");
    EXPECT_FALSE(home.app.runtime->lock()->router_mapping);
  }
}

// A router that serves requests side by side answers the look after an add
// cut short by seed off before the add lands: the add is deleted once it
// has, and the router ends with nothing mapped.
TEST(SeedNet, ACutShortAddOnARouterThatServesSideBySideIsDeletedOnceItLands) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "normal", "normal", {"--add-delay", "2", "--side-by-side"});
  SeedHome home;
  home.set_mode(true);
  ASSERT_TRUE(eventually([&] { return gateway.saw("AddPortMapping", {}); }, kNetWait)) << gateway.actions();
  std::this_thread::sleep_for(1s);  // the add is at the router
  home.set_mode(false);
  ASSERT_TRUE(home.wait_for_report());
  EXPECT_TRUE(eventually([&] {
    return gateway.saw("answered", {{"of", "AddPortMapping"}}) && gateway.saw("answered", {{"of", "DeletePortMapping"}}) &&
           gateway.mappings().empty() && !home.app.runtime->lock()->seed_setup_running;
  }, kNetWait)) << gateway.actions() << gateway.mappings();
  EXPECT_EQ(gateway.mappings(), "");
  EXPECT_TRUE(home.logged("seed setup: AddPortMapping of TCP port 28333 got no answer (seed node mode was switched "
                          "off); the mapping it may have made was deleted"));
}

// The look after a cut-short add gets an answer that names no client: who
// holds the port cannot be told, so the add is deleted all the same.
TEST(SeedNet, ACutShortAddWhoseLookNamesNoClientIsDeleted) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "normal", "normal", {"--soap-delay", "2", "--entry-reply", "no-client"});
  SeedHome home;
  home.set_mode(true);
  ASSERT_TRUE(eventually([&] { return gateway.saw("AddPortMapping", {}); }, kNetWait)) << gateway.actions();
  std::this_thread::sleep_for(1s);
  home.set_mode(false);
  ASSERT_TRUE(home.wait_for_report());
  EXPECT_TRUE(eventually([&] {
    return home.logged("seed setup: AddPortMapping of TCP port 28333 got no answer (seed node mode was switched "
                       "off); could not tell who the router maps the port to; the mapping it may have made was deleted");
  }, kNetWait)) << gateway.actions();
  EXPECT_EQ(gateway.mappings(), "");
  EXPECT_FALSE(home.logged("maps the port to , left as it is"));
}

// A run of 3 s whose add the router takes 10 s over: the look and the
// delete after the cut-short add keep within the run, which ends before the
// router has answered the add (Re-check Now is free again); what could not
// be settled is kept, and the next run clears it up.
TEST(SeedNet, ACutShortAddKeepsWithinTheRunsDeadline) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5", "normal", "normal", {"--add-delay", "10"});
  SeedHome home;
  std::string text = home.network_text;
  text.insert(text.find("[dynamic_dns]"), "run_seconds = 3\n");
  test::write_file(network_settings_path(home.resources), text);
  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_FALSE(gateway.saw("answered", {{"of", "AddPortMapping"}})) << gateway.actions();
  EXPECT_EQ(run_command(home.app, "desktop_is_seed_setup_running").json, "false");
  EXPECT_TRUE(home.logged("seed setup: AddPortMapping of TCP port 28333 got no answer"));
  const MappingRecord kept = load_mapping_record(home.data_root);
  ASSERT_EQ(kept.earlier.size(), 1u);
  EXPECT_EQ(kept.earlier[0].internal_client, "192.0.2.2");
}

// Another program's IPv6-only socket on the P2P port, as a decoy.
struct Ipv6OnlyDecoy {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Ipv6OnlyDecoy(std::uint16_t port) {
    const int on = 1;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Ipv6OnlyDecoy() { ::close(fd); }
};

TEST(SeedNet, ALoopbackOnlyListenerIsNotClaimedReachableWhateverElseListensOnThePort) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5");
  SeedHome home;
  // A node started by hand on the shipped loopback config: the desktop only
  // attaches to it and cannot move its listener.
  std::filesystem::create_directories(home.data_root);
  SpawnSpec spec;
  spec.program = QELN_NODE_BINARY;
  spec.args = {"--config", home.config_path().string(), "--serve", "127.0.0.1:28332", "chain.json"};
  spec.working_dir = home.data_root;
  auto node = spawn_child(spec);
  ASSERT_TRUE(node) << node.error();
  struct Killer {
    ChildProcess& child;
    ~Killer() {
      (void)child.kill();
      (void)child.wait();
    }
  } killer{*node};
  ASSERT_TRUE(eventually([] { return node_answers("127.0.0.1:28332"); }, kNetWait));
  auto attached = start_or_attach_node(home.app);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->message, "Connected to running QELN node.");
  // Another program listens on [::]:28333, for IPv6 only.
  const Ipv6OnlyDecoy decoy(28333);

  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  const ConnectivityReport c = home.connectivity();
  EXPECT_TRUE(c.upnp_ok);
  EXPECT_FALSE(c.direct_ipv4_ok);
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(collect_seed_node_status(home.app).public_reachability, "Not reachable");
  EXPECT_TRUE(home.logged("nothing listens for peers beyond loopback on TCP port 28333"));
  EXPECT_TRUE(gateway.peer_ping(28333).starts_with("error"));
}

// Kills the desktop's node child from outside and waits until its RPC
// address is silent.
void kill_node_child_from_outside(SeedHome& home) {
  pid_t pid = 0;
  {
    auto state = home.app.runtime->lock();
    ASSERT_TRUE(state->node_child);
    pid = state->node_child->pid();
  }
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !node_answers("127.0.0.1:28332"); }, kNetWait));
}

// Reachability holds while what it rests on holds: the node's own listener
// beyond loopback, seed mode, the mapping. Each is taken away in turn and
// the report and the seed status follow at once, with no run between.
TEST(SeedNet, DirectReachabilityEndsWithTheNodeAndWithSeedMode) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5");
  SeedHome home;
  const auto report = home.start_node_then_seed_mode();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  auto reachability = [&] { return collect_seed_node_status(home.app).public_reachability; };
  ConnectivityReport c = home.connectivity();
  EXPECT_TRUE(c.direct_ipv4_ok && c.reachable);
  EXPECT_EQ(reachability(), "Reachable directly");

  // The node dies (the supervisor does not run here, so nobody restarts it).
  ASSERT_NO_FATAL_FAILURE(kill_node_child_from_outside(home));
  c = home.connectivity();
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  EXPECT_TRUE(c.upnp_ok);  // the last run's step, as it went
  const SeedNodeStatus dead = collect_seed_node_status(home.app);
  EXPECT_FALSE(dead.running);
  EXPECT_EQ(dead.sync_status, "Offline");
  EXPECT_EQ(dead.public_reachability, "Not reachable");

  // Started again on the seed copy: reachable again, the mapping held.
  {
    auto state = home.app.runtime->lock();
    (void)state->node_child->wait();
    state->node_child.reset();
    state->node_ready_at.reset();
  }
  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(home.app.runtime->lock()->node_child_seed_config);
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok; }, kNetWait));
  EXPECT_EQ(reachability(), "Reachable directly");

  // Switched off: unreachable at once, before the mapping is gone and the
  // node is back on loopback, and after.
  home.set_mode(false);
  c = home.connectivity();
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  EXPECT_EQ(reachability(), "Not reachable");
  EXPECT_TRUE(eventually([&] { return gateway.saw("DeletePortMapping", {{"NewExternalPort", "28333"}}); }, kNetWait));
  EXPECT_TRUE(eventually([&] {
    auto state = home.app.runtime->lock();
    return state->node_child && !state->node_child_seed_config && state->node_ready_at && !state->node_restart_pending;
  }, kNetWait));
  c = home.connectivity();
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  EXPECT_EQ(reachability(), "Not reachable");
  EXPECT_TRUE(gateway.peer_ping(28333).starts_with("error"));
}

// Behind carrier-grade NAT the run starts the Tor hidden service; a node
// started once Tor is up is handed its SOCKS proxy; switching seed mode off
// deletes the mapping and leaves no Tor running.
TEST(SeedNet, ACarrierGradeNatAddressFromTheGatewayStartsTheTorHiddenServiceUntilSeedModeIsOff) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("100.72.3.4");
  SeedHome home;
  home.use_stand_in_tor();
  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p_detail, "mapped via router, router-reported external IP 100.72.3.4");
  EXPECT_TRUE(report->cgnat_suspected);
  EXPECT_TRUE(home.connectivity().cgnat_suspected);
  EXPECT_FALSE(home.connectivity().direct_ipv4_ok);
  EXPECT_TRUE(eventually([&] { return home.logged("seed setup: carrier-grade NAT suspected; starting the Tor hidden service"); }, kNetWait));
  ASSERT_TRUE(eventually([&] {
    auto state = home.app.runtime->lock();
    return state->tor_state && state->tor_state->bootstrapped && state->tor_child && state->tor_phase != TorPhase::starting;
  }, kNetWait)) << home.app.runtime->lock()->tor_state.value_or(TorState{}).last_error.value_or("no Tor state");

  const std::string onion = test::read_file(home.data_root / "tor" / "data" / "onion_service" / "hostname").substr(0, 62);
  ConnectivityReport c = home.connectivity();
  // Tor runs; it carries the node once the node listens behind it.
  EXPECT_TRUE(c.tor_active);
  EXPECT_FALSE(c.reachable);
  EXPECT_FALSE(c.direct_ipv4_ok);
  EXPECT_EQ(c.onion_address, onion);
  EXPECT_TRUE(home.logged(fmt::format("Tor: ready | onion_address=Some(\"{}\") bootstrapped=true", onion)));
  // The hidden service forwards to the node's P2P port.
  EXPECT_NE(test::read_file(home.data_root / "tor" / "torrc").find("\nHiddenServicePort 28333 127.0.0.1:28333\n"),
            std::string::npos);

  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  c = home.connectivity();
  EXPECT_TRUE(c.tor_active && c.reachable);
  EXPECT_FALSE(c.direct_ipv4_ok);
  pid_t node = 0;
  pid_t tor = 0;
  std::uint16_t socks_port = 0;
  {
    auto state = home.app.runtime->lock();
    ASSERT_TRUE(state->node_child);
    node = state->node_child->pid();
    tor = state->tor_child->pid();
    socks_port = state->tor_socks_port;
  }
  ASSERT_NE(socks_port, 0);
  std::string environment = "\n" + test::read_file(fmt::format("/proc/{}/environ", node));
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_NE(environment.find(fmt::format("\nQELN_TOR_SOCKS_ADDR=127.0.0.1:{}\n", socks_port)), std::string::npos)
      << environment;

  home.set_mode(false);
  EXPECT_TRUE(process_gone(tor));
  EXPECT_FALSE(home.app.runtime->lock()->tor_child);
  EXPECT_FALSE(home.connectivity().tor_active);
  EXPECT_TRUE(eventually([&] { return gateway.saw("DeletePortMapping", {{"NewExternalPort", "28333"}, {"NewProtocol", "TCP"}}); }, kNetWait))
      << gateway.actions();
}

TEST(SeedNet, ARunThatEndsAfterTheSwitchOffLeavesNoMappingAndStartsNothing) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("100.72.3.4");
  SeedHome home;
  {
    auto state = home.app.runtime->lock();
    state->duckdns_subdomain = "me";
    state->duckdns_token = "secret";
  }
  // A run started while the mode is off (Re-check Now).
  EXPECT_EQ(run_command(home.app, "desktop_rerun_seed_setup").json, "null");
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->cgnat_suspected);
  EXPECT_TRUE(eventually([&] { return gateway.saw("DeletePortMapping", {{"NewExternalPort", "28333"}}); }, kNetWait));
  EXPECT_TRUE(eventually([&] { return home.logged("seed setup: seed node mode is off; dynamic DNS and Tor not started"); }, kNetWait));
  auto state = home.app.runtime->lock();
  EXPECT_FALSE(state->tor_state || state->tor_phase == TorPhase::starting);
  EXPECT_FALSE(state->duckdns_last_result);
  EXPECT_FALSE(state->router_mapping);
}

// True when process `pid` itself listens on TCP 127.0.0.1:port.
bool listens_on(pid_t pid, std::uint16_t port) {
  const auto listeners = tcp_listeners(port);
  const auto own = socket_inodes_of(pid);
  return listeners && std::any_of(listeners->begin(), listeners->end(), [&](const TcpListener& l) {
    return std::find(own.begin(), own.end(), l.inode) != own.end();
  });
}

std::string tor_socks_env(pid_t pid) {
  std::string environment = "\n" + test::read_file(fmt::format("/proc/{}/environ", pid));
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  const auto at = environment.find("\nQELN_TOR_SOCKS_ADDR=");
  if (at == std::string::npos) return "none";
  return environment.substr(at + 21, environment.find('\n', at + 1) - at - 21);
}

// Binds `fd` to 127.0.0.1:port, as another program taking the port would;
// false (errno says why) while the port is held.
bool bind_loopback(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

struct Pids {
  pid_t node = 0;
  pid_t tor = 0;
  std::uint16_t socks = 0;
};

// The desktop's node and Tor children (0 for none) and Tor's SOCKS port, read
// at one moment; with `only_when_ready`, the port only while Tor is ready
// (else 0).
Pids pids_of(SeedHome& home, bool only_when_ready) {
  auto state = home.app.runtime->lock();
  const bool port_known = !only_when_ready || state->tor_phase == TorPhase::ready;
  return Pids{state->node_child ? state->node_child->pid() : 0, state->tor_child ? state->tor_child->pid() : 0,
              port_known ? state->tor_socks_port : std::uint16_t{0}};
}

// Seed mode on (no run), the stand-in Tor started and ready, then the
// desktop's own node, handed Tor's SOCKS port.
void start_tor_then_node(SeedHome& home) {
  home.use_stand_in_tor();
  {
    auto state = home.app.runtime->lock();
    state->seed_node_mode = true;
    state->data_root = home.data_root;
  }
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return pids_of(home, true).socks != 0; }, kNetWait));
  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
}

// A later Tor start keeps the SOCKS port the node child was given while it
// is free; when it is not, the node is restarted with Tor's new port.
TEST(SeedNet, TheNodeAndTorAgreeOnTheSocksPortAfterAResetOrARestart) {
  SKIP_WITHOUT_NAMESPACE();
  SeedHome home(std::nullopt);
  home.use_stand_in_tor();
  home.app.runtime->lock()->seed_node_mode = true;
  auto tor_ready = [&] {
    auto state = home.app.runtime->lock();
    return state->tor_state && state->tor_state->bootstrapped && state->tor_child && state->tor_phase == TorPhase::ready;
  };
  auto pids = [&] { return pids_of(home, false); };
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually(tor_ready, kNetWait));
  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  const Pids first = pids();
  ASSERT_NE(first.socks, 0);
  EXPECT_EQ(tor_socks_env(first.node), fmt::format("127.0.0.1:{}", first.socks));

  // Reset Onion Identity: a new Tor on the same port; the node runs on.
  reset_tor_identity(home.app);
  ASSERT_TRUE(eventually([&] { return tor_ready() && pids().tor != first.tor; }, kNetWait));
  const Pids reset = pids();
  EXPECT_EQ(reset.socks, first.socks);
  EXPECT_TRUE(listens_on(reset.tor, first.socks));
  EXPECT_EQ(reset.node, first.node);
  EXPECT_EQ(tor_socks_env(reset.node), fmt::format("127.0.0.1:{}", first.socks));
  EXPECT_NE(test::read_file(home.data_root / "tor" / "torrc").find(fmt::format("\nSocksPort 127.0.0.1:{}\n", first.socks)),
            std::string::npos);

  // Tor restarted while another program holds that port: Tor takes another
  // and the node is restarted with it.
  stop_tor(*home.app.runtime);
  const Descriptor taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(bind_loopback(taken.get(), first.socks)) << std::strerror(errno);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] {
    const Pids now = pids();
    return tor_ready() && now.node != 0 && now.node != first.node && home.app.runtime->lock()->node_ready_at;
  }, kNetWait)) << "node " << pids().node;
  const Pids moved = pids();
  EXPECT_NE(moved.socks, first.socks);
  EXPECT_TRUE(listens_on(moved.tor, moved.socks));
  EXPECT_EQ(tor_socks_env(moved.node), fmt::format("127.0.0.1:{}", moved.socks));
  EXPECT_TRUE(process_gone(first.node));
  EXPECT_TRUE(home.logged(fmt::format("Tor: SOCKS port {} is taken; Tor picks another", first.socks)));
  EXPECT_TRUE(home.logged(fmt::format("Tor: SOCKS port is now {} (the node was given {}); restarting the node",
                                      moved.socks, first.socks)));
}

// Through Tor the node is reachable only while its own listener is up
// behind the hidden service: Stop Node, or the node's death, ends the claim
// while Tor runs on.
TEST(SeedNet, TheTorClaimEndsWithTheNode) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("100.72.3.4");
  SeedHome home;
  home.use_stand_in_tor();
  home.app.runtime->lock()->data_root = home.data_root;
  home.set_mode(true);
  ASSERT_TRUE(home.wait_for_report());
  ASSERT_TRUE(eventually([&] {
    auto state = home.app.runtime->lock();
    return state->tor_state && state->tor_state->bootstrapped && state->tor_phase == TorPhase::ready;
  }, kNetWait));
  auto reachability = [&] { return collect_seed_node_status(home.app).public_reachability; };
  // No node yet: Tor alone carries nobody.
  ConnectivityReport c = home.connectivity();
  EXPECT_TRUE(c.tor_active);
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(reachability(), "Not reachable");

  auto started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  c = home.connectivity();
  EXPECT_TRUE(c.tor_active && c.reachable);
  EXPECT_FALSE(c.direct_ipv4_ok);
  EXPECT_EQ(reachability(), "Reachable through Tor");

  // Stop Node.
  EXPECT_EQ(run_command(home.app, "desktop_shutdown").json, "null");
  ASSERT_FALSE(node_answers("127.0.0.1:28332"));
  c = home.connectivity();
  EXPECT_TRUE(c.tor_active);
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(reachability(), "Not reachable");

  // Started again, then killed from outside.
  started = start_or_attach_node(home.app);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(home.connectivity().reachable);
  ASSERT_NO_FATAL_FAILURE(kill_node_child_from_outside(home));
  EXPECT_TRUE(eventually([&] { return !home.connectivity().reachable; }, kNetWait));
  EXPECT_EQ(reachability(), "Not reachable");
  EXPECT_TRUE(home.connectivity().tor_active);
}

// The process state letter of `pid` (R, S, T for stopped, ...), or 0.
char process_state(pid_t pid) {
  const std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// A Tor that stops answering while its process lives (SIGSTOP, as a hung
// Tor): the claim through Tor ends with the next report, which says why,
// and no report waits long for it; once Tor answers again (SIGCONT) the
// claim is back. Nothing is kept between reports.
TEST(SeedNet, ATorThatStopsAnsweringIsNotClaimedUntilItAnswersAgain) {
  SKIP_WITHOUT_NAMESPACE();
  SeedHome home(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start_tor_then_node(home));
  auto reachability = [&] { return collect_seed_node_status(home.app).public_reachability; };
  ASSERT_TRUE(eventually([&] { return home.connectivity().reachable; }, kNetWait));
  EXPECT_EQ(reachability(), "Reachable through Tor");
  EXPECT_FALSE(home.connectivity().last_error);

  const pid_t tor = pids_of(home, true).tor;
  ASSERT_NE(tor, 0);
  ASSERT_EQ(::kill(tor, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{tor};
  ASSERT_TRUE(eventually([&] { return process_state(tor) == 'T'; }));
  const auto asked = std::chrono::steady_clock::now();
  const ConnectivityReport c = home.connectivity();
  const double took = seconds_since(asked);
  EXPECT_TRUE(c.tor_active);  // its process runs; it carries nobody
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(c.last_error, "Tor does not answer: control port read failed: no reply within 1500 ms");
  EXPECT_LT(took, 10.0);  // bounded by the answer's wait, not by Tor
  // No seed-setup run has ended here, so nothing else is known.
  EXPECT_EQ(reachability(), "Unknown (not checked)");
  // The page's command, off the event loop, says the same.
  const test::Reply page = run_command(home.app, "desktop_get_connectivity_report");
  EXPECT_NE(page.json.find(R"("reachable":false,"last_error":"Tor does not answer: )"), std::string::npos) << page.json;
  EXPECT_EQ(pids_of(home, false).tor, tor);  // Tor is not restarted for it

  ASSERT_EQ(::kill(tor, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return home.connectivity().reachable; }, kNetWait));
  EXPECT_EQ(reachability(), "Reachable through Tor");
  EXPECT_FALSE(home.connectivity().last_error);
}

// A Tor that answers but has lost the network (its link down) carries
// nobody: the claim through Tor asks Tor's own view, and is back once Tor
// sees the network again.
TEST(SeedNet, TheTorClaimNeedsTorsOwnViewOfTheNetwork) {
  SKIP_WITHOUT_NAMESPACE();
  SeedHome home(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start_tor_then_node(home));
  ASSERT_TRUE(eventually([&] { return home.connectivity().reachable; }, kNetWait));
  const auto liveness = home.data_root / "tor" / "data" / "fake-network-liveness";
  test::write_file(liveness, "down\n");
  ConnectivityReport c = home.connectivity();
  EXPECT_TRUE(c.tor_active);
  EXPECT_FALSE(c.tor_answering || c.reachable);
  EXPECT_EQ(c.last_error, "Tor sees no network: it reports its network as down");
  test::write_file(liveness, "up\n");
  c = home.connectivity();
  EXPECT_TRUE(c.tor_answering && c.reachable);
  EXPECT_FALSE(c.last_error);
}

// A Tor that ends by itself while seed mode is on comes back after the
// back-off; while it was gone another program took its SOCKS port, so the
// new Tor has another and the node is restarted with it. Ended again, it
// waits twice as long and keeps the port it has.
TEST(SeedNet, TorKilledFromOutsideIsStartedAgainAndTheNodeFollowsItsPort) {
  SKIP_WITHOUT_NAMESPACE();
  SeedHome home(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start_tor_then_node(home));
  auto pids = [&] { return pids_of(home, true); };
  const Pids first = pids();
  ASSERT_EQ(tor_socks_env(first.node), fmt::format("127.0.0.1:{}", first.socks));

  ::kill(first.tor, SIGKILL);
  // Another program takes the port as soon as it is free.
  const Descriptor taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(eventually([&] { return bind_loopback(taken.get(), first.socks); }, 5s)) << std::strerror(errno);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_TRUE(eventually([&] {
    const Pids now = pids();
    return now.socks != 0 && now.tor != first.tor && now.node != 0 && now.node != first.node &&
           home.app.runtime->lock()->node_ready_at;
  }, kNetWait)) << "tor " << pids().tor << " node " << pids().node;
  EXPECT_TRUE(home.logged("Tor: process ended | status=signal: 9 (SIGKILL)"));
  EXPECT_TRUE(home.logged("Tor: ended by itself; starting it again in 2s"));
  EXPECT_TRUE(home.logged("Tor: starting the Hidden Service again"));
  const Pids moved = pids();
  EXPECT_NE(moved.socks, first.socks);
  EXPECT_EQ(tor_socks_env(moved.node), fmt::format("127.0.0.1:{}", moved.socks));
  EXPECT_TRUE(process_gone(first.node));

  // Ended again within the window: twice the wait, the same port, the node
  // runs on.
  ::kill(moved.tor, SIGKILL);
  ASSERT_TRUE(eventually([&] { return home.logged("Tor: ended by itself; starting it again in 4s"); }, kNetWait));
  ASSERT_TRUE(eventually([&] {
    const Pids now = pids();
    return now.socks != 0 && now.tor != moved.tor;
  }, kNetWait));
  const Pids again = pids();
  EXPECT_EQ(again.socks, moved.socks);
  EXPECT_EQ(again.node, moved.node);

  // Stopped on purpose, it stays stopped.
  stop_tor(*home.app.runtime);
  EXPECT_TRUE(process_gone(again.tor));
  std::this_thread::sleep_for(2500ms);  // past a first back-off that must not come
  EXPECT_EQ(pids().tor, 0);
}

// For a node the desktop only attached to, a listener on the P2P address
// counts only when it is the node's own (the process serving its RPC
// address), as for the desktop's own child.
TEST(SeedNet, AnAttachedNodeCountsOnlyItsOwnListenerNotADecoyOnItsAddress) {
  SKIP_WITHOUT_NAMESPACE();
  FakeGateway gateway("203.0.113.5");
  SeedHome home;
  const std::string lan_p2p = fmt::format("{}.2:28333", kLanPrefix);
  auto config_with_p2p = [](const std::string& p2p) {
    std::string text = test::node_config_text(28332, 28333);
    text.replace(text.find("127.0.0.1:28333"), std::string("127.0.0.1:28333").size(), p2p);
    return text;
  };
  // The desktop's configuration names the LAN address for peers.
  home.write_config(config_with_p2p(lan_p2p));
  std::filesystem::create_directories(home.data_root);
  auto start_by_hand = [&](const std::string& p2p) {
    const auto config = home.dir.path() / "by-hand.toml";
    test::write_file(config, config_with_p2p(p2p));
    SpawnSpec spec;
    spec.program = QELN_NODE_BINARY;
    spec.args = {"--config", config.string(), "--serve", "127.0.0.1:28332", "chain.json"};
    spec.working_dir = home.data_root;
    auto node = spawn_child(spec);
    EXPECT_TRUE(node) << node.error();
    EXPECT_TRUE(eventually([] { return node_answers("127.0.0.1:28332"); }, kNetWait));
    return node;
  };
  // A node started by hand whose P2P listener is on loopback, and another
  // program on the address the desktop's configuration names.
  auto node = start_by_hand("127.0.0.1:28333");
  ASSERT_TRUE(node);
  auto attached = start_or_attach_node(home.app);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->message, "Connected to running QELN node.");
  // As the page's diagnostics poll does: the configuration's path is known.
  (void)collect_diagnostics(home.app);
  ASSERT_EQ(home.app.runtime->lock()->config_path, home.config_path());
  const int decoy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;  // an earlier test's connections may linger on the port
  ::setsockopt(decoy, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(28333);
  ::inet_pton(AF_INET, fmt::format("{}.2", kLanPrefix).c_str(), &address.sin_addr);
  ASSERT_EQ(::bind(decoy, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(decoy, 4), 0);

  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  ConnectivityReport c = home.connectivity();
  EXPECT_TRUE(c.upnp_ok);
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  EXPECT_EQ(collect_seed_node_status(home.app).public_reachability, "Not reachable");
  EXPECT_TRUE(home.logged("nothing listens for peers beyond loopback on TCP port 28333"));

  // The decoy gone, the node started by hand on that address: its own
  // listener counts.
  ::close(decoy);
  (void)node->kill();
  (void)node->wait();
  ASSERT_TRUE(eventually([] { return !node_answers("127.0.0.1:28332"); }, kNetWait));
  auto on_lan = start_by_hand(lan_p2p);
  ASSERT_TRUE(on_lan);
  struct Killer {
    ChildProcess& child;
    ~Killer() {
      (void)child.kill();
      (void)child.wait();
    }
  } killer{*on_lan};
  attached = start_or_attach_node(home.app);
  ASSERT_TRUE(attached) << attached.error();
  c = home.connectivity();
  EXPECT_TRUE(c.direct_ipv4_ok && c.reachable);
  EXPECT_EQ(collect_seed_node_status(home.app).public_reachability, "Reachable directly");
  const std::string reply = gateway.peer_ping(28333);
  EXPECT_TRUE(reply.starts_with("reply: ") && reply.find("Pong") != std::string::npos) << reply;
}

}  // namespace
}  // namespace qeln::desktop

int main(int argc, char** argv) {
  int code = 0;
  if (qeln::desktop::test::run_as_fake_tor(argc, argv, code)) return code;
  testing::InitGoogleTest(&argc, argv);
  qeln::desktop::test::enter_namespace_for_tests(qeln::desktop::seednet::can_make_veth_pairs);
  return RUN_ALL_TESTS();
}
