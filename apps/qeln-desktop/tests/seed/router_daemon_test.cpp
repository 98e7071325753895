// Seed-node mode against Debian's router daemon, miniupnpd (router_daemon.h),
// in the namespaces of this program: what a real router answers when the
// desktop maps, renews and deletes the node's port, when another device or
// an earlier address of this machine holds the port (with the daemon's
// secure mode, which lets only a mapping's own client delete it), when the
// router restarts and forgets its mappings, and when the router has no
// public address of its own. A peer on the WAN side checks what the desktop
// claims. Where the daemon cannot run here, each test says so and skips.

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "net_namespace.h"
#include "router_daemon.h"
#include "seed/mapping_record.h"
#include "seed_home.h"
#include "supervisor/supervisor.h"
#include "tor/tor_service.h"

namespace qeln::desktop {
namespace {

using namespace seednet;
using namespace std::chrono_literals;
using test::kDesktopLan;
using test::kWanAddress;
using test::RouterDaemon;
using test::RouterDaemonOptions;

#define NEEDS_DAEMON()       \
  SKIP_WITHOUT_NAMESPACE(); \
  SKIP_WITHOUT_ROUTER_DAEMON()

bool pong(const std::string& reply) { return reply.starts_with("reply: ") && reply.find("Pong") != std::string::npos; }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// This machine moves to another address on the same router.
void change_address(const std::string& from, const std::string& to) {
  ASSERT_EQ(run_shell(fmt::format("ip addr del {0}/24 dev qlan0 && ip addr add {1}/24 dev qlan0 && "
                                  "ip route replace default via {2}",
                                  from, to, test::kGatewayLan)),
            0);
}

// One tick of the supervisor, as the running program has every 3 s; its
// seed-setup starts are real.
void supervisor_tick(const SeedHome& home) {
  SupervisorOptions options;
  options.clock.sleep = [](std::chrono::seconds) {};
  supervise_once(home.app, options);
}

int runs_started(const SeedHome& home) {
  int n = 0;
  for (const auto& line : desktop_logs(*home.app.runtime)) {
    n += line.find("seed setup: starting") != std::string::npos ? 1 : 0;
  }
  return n;
}

// The report of the next run, started by `start`.
std::optional<SeedSetupReport> next_report(const SeedHome& home, const std::function<void()>& start) {
  home.app.runtime->lock()->seed_report.reset();
  start();
  return home.wait_for_report();
}

// The desktop's own node started, seed mode on, the port mapped, and the
// node reachable directly.
void map_and_reach(const SeedHome& home) {
  const auto report = home.start_node_then_seed_mode();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  ASSERT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok; }, kNetWait));
}

TEST(RouterDaemon, MapsRenewsAndDeletesTheP2pPortAndAPeerReachesTheNode) {
  NEEDS_DAEMON();
  RouterDaemon router;
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home(kWanAddress);
  auto report = home.start_node_then_seed_mode();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p_detail, fmt::format("mapped via router, router-reported external IP {}", kWanAddress));
  EXPECT_FALSE(report->cgnat_suspected);
  EXPECT_EQ(router.mappings(), "28333 192.0.2.2\n");
  // The desktop's lease is the daemon's.
  const auto left = router.lease_left(28333);
  ASSERT_TRUE(left);
  const auto held = home.app.runtime->lock()->router_mapping;
  ASSERT_TRUE(held);
  EXPECT_NEAR(static_cast<double>(held->lease_ends_unix - unix_now()), static_cast<double>(*left), 2.0);
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok; }, kNetWait));
  EXPECT_TRUE(pong(router.peer_ping(28333))) << router.peer_ping(28333);

  // A later run renews the lease: it ends later than it did.
  ASSERT_TRUE(eventually([&] { return router.lease_left(28333).value_or(21600) <= 21597; }, kNetWait));
  const std::int64_t end_before = unix_now() + *router.lease_left(28333);
  report = next_report(home, [&] { spawn_seed_setup_thread(home.app); });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  EXPECT_GE(unix_now() + router.lease_left(28333).value_or(0), end_before + 2);
  EXPECT_EQ(router.mappings(), "28333 192.0.2.2\n");

  // Off: the daemon forgets the mapping and the peer is refused; on again:
  // mapped again.
  home.set_mode(false);
  EXPECT_TRUE(eventually([&] { return router.mappings().empty(); }, kNetWait)) << router.mappings();
  EXPECT_TRUE(eventually([&] { return home.logged("seed node mode off: router mapping of TCP port 28333 removed"); }));
  EXPECT_FALSE(pong(router.peer_ping(28333)));
  report = next_report(home, [&] { home.set_mode(true); });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  EXPECT_EQ(router.mappings(), "28333 192.0.2.2\n");
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok && pong(router.peer_ping(28333)); }, kNetWait));
}

// The port is another device's: the desktop says whose, and leaves it.
TEST(RouterDaemon, APortAnotherDeviceHoldsIsNamedAndLeftAlone) {
  NEEDS_DAEMON();
  RouterDaemon router;
  ASSERT_TRUE(router.ok()) << router.log();
  ASSERT_EQ(router.add_with_upnpc("192.0.2.77", 28333).status, 0);
  SeedHome home(kWanAddress);
  home.set_mode(true);
  const auto report = home.wait_for_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::failed);
  EXPECT_EQ(report->upnp_p2p_detail, "UPnP add_port failed: ConflictInMappingEntry (error 718): the router forwards "
                                     "TCP port 28333 to 192.0.2.77, another device");
  EXPECT_NE(json::to_json(*report).find(R"("upnp_cause":"other_client","upnp_holder":"192.0.2.77")"), std::string::npos)
      << json::to_json(*report);
  EXPECT_EQ(router.mappings(), "28333 192.0.2.77\n");
  EXPECT_FALSE(home.connectivity().reachable);
  EXPECT_EQ(router.log().find("DeletePortMapping"), std::string::npos);
}

// The address changes (Wi-Fi to cable): the claim ends at once, and the
// supervisor's next tick starts one run, which moves the mapping to the new
// address; nobody has to press Re-check Now.
TEST(RouterDaemon, AnAddressChangeMovesTheMappingWithoutAReCheck) {
  NEEDS_DAEMON();
  RouterDaemon router;
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home(kWanAddress);
  ASSERT_NO_FATAL_FAILURE(map_and_reach(home));
  std::optional<SeedSetupReport> report;

  ASSERT_NO_FATAL_FAILURE(change_address(kDesktopLan, "192.0.2.3"));
  const ConnectivityReport c = home.connectivity();
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  EXPECT_EQ(c.direct_problem, "address_gone");
  EXPECT_FALSE(pong(router.peer_ping(28333)));

  const int before = runs_started(home);
  report = next_report(home, [&] { supervisor_tick(home); });
  ASSERT_TRUE(report);
  EXPECT_EQ(runs_started(home), before + 1);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  EXPECT_EQ(router.mappings(), "28333 192.0.2.3\n");
  EXPECT_TRUE(home.logged("seed setup: this machine no longer has the address 192.0.2.2 the router forwards TCP port "
                          "28333 to; mapping the port again"));
  EXPECT_TRUE(home.logged("seed setup: the router still mapped TCP port 28333 to 192.0.2.2, an earlier address of "
                          "this machine; that mapping was deleted"));
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok && pong(router.peer_ping(28333)); }, kNetWait));
  // One run for the change: the next tick starts none.
  supervisor_tick(home);
  EXPECT_EQ(runs_started(home), before + 1);
}

// In secure mode only a mapping's own client may delete it: after the
// address changed the router refuses the delete (606). The report says so,
// and until when the old mapping may hold; a restarted desktop knows the
// mapping for its own from its record; the later runs try the delete again,
// and once the machine is back at that address the mapping is its own again.
TEST(RouterDaemon, InSecureModeTheRefusedDeleteOfTheEarlierMappingIsSaidAndTriedAgain) {
  NEEDS_DAEMON();
  RouterDaemon router(RouterDaemonOptions{kWanAddress, true});
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home(kWanAddress);
  ASSERT_NO_FATAL_FAILURE(map_and_reach(home));
  std::optional<SeedSetupReport> report;
  ASSERT_NO_FATAL_FAILURE(change_address(kDesktopLan, "192.0.2.3"));

  auto expect_refused = [&](const std::optional<SeedSetupReport>& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->upnp_p2p, SetupStepStatus::failed);
    const std::string head = "UPnP add_port failed: ConflictInMappingEntry (error 718): the router still forwards TCP "
                             "port 28333 to 192.0.2.2, an earlier address of this machine, and refused to delete "
                             "that mapping (Action not authorized (error 606)); it may hold until ";
    EXPECT_TRUE(r->upnp_p2p_detail.starts_with(head)) << r->upnp_p2p_detail;
    EXPECT_EQ(r->upnp_cause, "earlier_address");
    EXPECT_EQ(r->upnp_holder, "192.0.2.2");
    // Until when: the daemon's own lease for it.
    ASSERT_TRUE(r->upnp_holder_until);
    EXPECT_NEAR(static_cast<double>(*r->upnp_holder_until - unix_now()),
                static_cast<double>(router.lease_left(28333).value_or(0)), 3.0);
  };
  // Seed off at the new address: the refused delete is said, with until
  // when the mapping may hold, and kept in the record.
  home.set_mode(false);
  EXPECT_TRUE(eventually([&] {
    return home.logged("seed node mode off: UPnP delete_port failed: Action not authorized (error 606); the router "
                       "still forwards TCP port 28333 to 192.0.2.2 and may hold that mapping until ");
  }, kNetWait));
  ASSERT_EQ(load_mapping_record(home.data_root).earlier.size(), 1u);
  EXPECT_EQ(load_mapping_record(home.data_root).earlier[0].internal_client, "192.0.2.2");
  EXPECT_EQ(router.mappings(), "28333 192.0.2.2\n");

  // On again, and Re-check Now: the refusal, not a bare conflict.
  report = next_report(home, [&] { home.set_mode(true); });
  expect_refused(report);
  report = next_report(home, [&] { EXPECT_EQ(run_command(home.app, "desktop_rerun_seed_setup").json, "null"); });
  expect_refused(report);

  // A fresh desktop over the same data folder, at the new address.
  home.app.runtime = std::make_shared<DesktopRuntime>();
  home.app.runtime->lock()->seed_node_mode = true;
  report = next_report(home, [&] { spawn_seed_setup_thread(home.app); });
  expect_refused(report);
  EXPECT_EQ(load_mapping_record(home.data_root).earlier.size(), 1u);

  // Back at the old address: the later run finds the mapping its own again.
  ASSERT_NO_FATAL_FAILURE(change_address("192.0.2.3", kDesktopLan));
  report = next_report(home, [&] { spawn_seed_setup_thread(home.app); });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->upnp_p2p, SetupStepStatus::done) << report->upnp_p2p_detail;
  EXPECT_EQ(router.mappings(), "28333 192.0.2.2\n");
  const MappingRecord record = load_mapping_record(home.data_root);
  EXPECT_TRUE(record.earlier.empty());
  ASSERT_TRUE(record.held);
  EXPECT_EQ(record.held->internal_client, "192.0.2.2");
  // Each run at the new address asked for the delete, and was refused.
  std::size_t refusals = 0;
  for (std::size_t at = router.log().find("606"); at != std::string::npos; at = router.log().find("606", at + 1)) ++refusals;
  EXPECT_GE(refusals, 4u) << router.log();
}

// The router restarts without its lease file and forgets the mapping: the
// claim ends with the report after that (the router is asked, not the
// desktop's memory), one run maps the port again, and a peer gets through.
TEST(RouterDaemon, ARouterRestartThatLosesTheMappingEndsTheClaimAndOneRunMapsAgain) {
  NEEDS_DAEMON();
  RouterDaemon router;
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home(kWanAddress);
  ASSERT_NO_FATAL_FAILURE(map_and_reach(home));
  std::optional<SeedSetupReport> report;
  auto reachability = [&] { return collect_seed_node_status(home.app).public_reachability; };
  EXPECT_EQ(reachability(), "Reachable directly");

  ASSERT_TRUE(router.restart()) << router.log();
  EXPECT_EQ(router.mappings(), "");
  EXPECT_FALSE(pong(router.peer_ping(28333)));
  ASSERT_TRUE(eventually([&] { return !home.connectivity().direct_ipv4_ok; }, kNetWait));
  EXPECT_EQ(home.connectivity().direct_problem, "router_lost");
  EXPECT_EQ(reachability(), "Not reachable");

  const int before = runs_started(home);
  report = next_report(home, [&] { supervisor_tick(home); });
  ASSERT_TRUE(report);
  EXPECT_EQ(runs_started(home), before + 1);
  EXPECT_TRUE(home.logged("seed setup: the router no longer holds the mapping of TCP port 28333 (it may have "
                          "restarted); mapping the port again"));
  EXPECT_EQ(router.mappings(), "28333 192.0.2.2\n");
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok && pong(router.peer_ping(28333)); }, kNetWait));
  EXPECT_EQ(reachability(), "Reachable directly");
}

// A cable pulled: the address stays on the interface, but nobody reaches the
// node through it, whatever the router said a moment ago.
TEST(RouterDaemon, ALinkThatIsDownEndsTheDirectClaim) {
  NEEDS_DAEMON();
  RouterDaemon router;
  ASSERT_TRUE(router.ok()) << router.log();
  SeedHome home(kWanAddress);
  ASSERT_NO_FATAL_FAILURE(map_and_reach(home));
  ASSERT_TRUE(router.set_lan_link(false));
  // The kernel tells this side of the link of its carrier a moment later
  // (its link events are batched), on a busy machine a good while later.
  ConnectivityReport c;
  EXPECT_TRUE(eventually([&] { return (c = home.connectivity()).direct_problem == "link_down"; }, kNetWait))
      << c.direct_problem.value_or("none");
  EXPECT_FALSE(c.direct_ipv4_ok || c.reachable);
  ASSERT_TRUE(router.set_lan_link(true));
  EXPECT_TRUE(eventually([&] { return home.connectivity().direct_ipv4_ok; }, kNetWait));
}

// A router whose WAN address is shared (carrier-grade NAT) or private (a
// second router in front) refuses every mapping as impossible and reports
// no external address, while the internet sees a public one: the desktop
// suspects carrier-grade NAT and starts the Tor hidden service.
TEST(RouterDaemon, ARouterWithoutAPublicAddressMeansCarrierGradeNatAndTorStarts) {
  NEEDS_DAEMON();
  for (const char* wan : {"100.72.3.4", "10.0.0.5"}) {
    SCOPED_TRACE(wan);
    RouterDaemon router(RouterDaemonOptions{wan, false});
    ASSERT_TRUE(router.ok()) << router.log();
    SeedHome home("80.81.82.200");
    home.use_stand_in_tor();
    home.app.runtime->lock()->data_root = home.data_root;
    home.set_mode(true);
    const auto report = home.wait_for_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->upnp_p2p, SetupStepStatus::failed);
    EXPECT_EQ(report->upnp_p2p_detail, "UPnP add_port failed: Action Failed (error 501): the router has no public "
                                       "address of its own (it reports no external address and refused the "
                                       "mapping as impossible)");
    EXPECT_EQ(report->upnp_cause, "no_public_address");
    EXPECT_TRUE(report->cgnat_suspected);
    EXPECT_NE(router.log().find("Port forwarding is impossible"), std::string::npos) << router.log();
    EXPECT_TRUE(eventually([&] {
      return home.logged("seed setup: the router has no public address of its own (it reports no external address "
                         "and refused the mapping as impossible) while the internet sees this machine at "
                         "80.81.82.200: carrier-grade NAT suspected");
    }));
    EXPECT_TRUE(eventually([&] {
      auto state = home.app.runtime->lock();
      return state->tor_state && state->tor_state->bootstrapped && state->tor_phase == TorPhase::ready;
    }, kNetWait));
    EXPECT_TRUE(home.connectivity().cgnat_suspected);
    home.set_mode(false);
  }
}

}  // namespace
}  // namespace qeln::desktop
