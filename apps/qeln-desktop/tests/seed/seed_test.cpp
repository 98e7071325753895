// The seed-node setup's pure parts: the carrier-grade-NAT rule, which
// listeners count, the connectivity summary, the log line, outside text, the
// network settings file and the node's seed-mode config copy.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "loopback_listener.h"
#include "net/network_settings.h"
#include "net/outside_text.h"
#include "net/public_address.h"
#include "net/tcp_listeners.h"
#include "node/seed_node_config.h"
#include "runtime/config.h"
#include "seed/local_network.h"
#include "net/upnp_client.h"
#include "seed/mapping_record.h"
#include "seed/seed_setup.h"

namespace qeln::desktop {
namespace {

std::optional<LocalAddress> local(const char* ip, bool tunnel = false) { return LocalAddress{ip, "eth0", tunnel}; }
std::optional<std::string> text(const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; }

TEST(SeedSetup, CarrierGradeNatRuleInItsOrder) {
  struct Case {
    std::optional<LocalAddress> local;
    const char* router;
    const char* public_ip;
    bool suspected;
    bool router_no_public = false;
  };
  const Case cases[] = {
      // A router without a public address of its own (none reported, a
      // reserved one, the mapping refused as impossible) while the internet
      // sees a public one: another NAT in front of it.
      {local("192.168.1.20"), nullptr, "80.81.82.200", true, true},
      {local("192.168.1.20"), "10.0.0.5", "80.81.82.200", true, true},
      // Whether the internet sees a public address cannot be told.
      {local("192.168.1.20"), nullptr, nullptr, false, true},
      {local("192.168.1.20"), "10.0.0.5", "203.0.113.5", true, true},
      {local("192.168.1.20"), "203.0.113.5", "203.0.113.5", false, true},
      {local("100.64.0.1"), nullptr, nullptr, true},
      {local("100.127.255.254"), nullptr, nullptr, true},
      {local("100.63.255.255"), nullptr, nullptr, false},
      {local("100.128.0.1"), nullptr, nullptr, false},
      {std::nullopt, nullptr, "203.0.113.5", false},
      {local("192.168.1.20"), "100.72.3.4", "100.72.3.4", true},
      {local("192.168.1.20"), "203.0.113.5", "203.0.113.5", false},
      {local("192.168.1.20"), "203.0.113.5", "198.51.100.9", true},
      {local("192.168.1.20"), "203.0.113.5", nullptr, false},
      {local("192.168.1.20"), nullptr, "198.51.100.9", false},
      // A VPN's tunnel address from that range says nothing of the line.
      {local("100.100.1.2", true), nullptr, "203.0.113.5", false},
      {local("100.100.1.2", true), "100.72.3.4", nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgnat_suspected(c.local, text(c.router), text(c.public_ip), c.router_no_public), c.suspected)
        << (c.local ? c.local->ip : "none") << " " << (c.router ? c.router : "-") << " "
        << (c.public_ip ? c.public_ip : "-");
  }
}

// Directly: listeners that take IPv4 from outside; for Tor: those that take
// what the hidden service forwards to 127.0.0.1.
TEST(SeedSetup, OnlyListenersThatTakeIpv4FromOutsideCount) {
  struct Case {
    int family;
    const char* address;
    bool v6_only;
    bool counts;
    bool takes_loopback;
  };
  const Case cases[] = {
      {AF_INET, "0.0.0.0", false, true, true},
      {AF_INET, "192.0.2.2", false, true, false},
      {AF_INET, "127.0.0.1", false, false, true},
      {AF_INET, "127.3.4.5", false, false, false},
      {AF_INET6, "::", false, true, true},  // dual-stack
      {AF_INET6, "::", true, false, false},  // IPv6 only: the router's IPv4 forward reaches nothing
      {AF_INET6, "::1", false, false, false},
      {AF_INET6, "::ffff:192.0.2.2", false, true, false},
      {AF_INET6, "::ffff:127.0.0.1", false, false, true},
      {AF_INET6, "2001:db8::1", false, false, false},
  };
  for (const Case& c : cases) {
    TcpListener l;
    l.family = c.family;
    l.v6_only = c.v6_only;
    ASSERT_EQ(inet_pton(c.family, c.address, l.address.data()), 1) << c.address;
    EXPECT_EQ(takes_ipv4_from_outside(l), c.counts) << c.address << (c.v6_only ? " v6only" : "");
    EXPECT_EQ(takes_ipv4_loopback(l), c.takes_loopback) << c.address << (c.v6_only ? " v6only" : "");
  }
}

SeedSetupReport done_report() {
  SeedSetupReport r;
  r.local_ip = "192.0.2.2";
  r.public_ip = "203.0.113.5";
  r.upnp_p2p = SetupStepStatus::done;
  r.upnp_p2p_detail = "mapped via router, router-reported external IP 203.0.113.5";
  r.firewall_p2p = SetupStepStatus::done;
  r.firewall_p2p_detail = "no host firewall active";
  r.firewall_rpc = SetupStepStatus::unsupported;
  r.firewall_rpc_detail = "not opened: the RPC port 28332 serves on loopback only";
  return r;
}

// The node's listeners behind the mapping and behind the hidden service, both
// up, and Tor answering.
const NodeListenersNow kListening{true, true, std::nullopt};

TEST(SeedSetup, DirectReachabilityHoldsOnlyWhileEverythingItRestsOnHoldsNow) {
  DesktopRuntimeState state;
  EXPECT_EQ(public_reachability_text(state, kListening), "Unknown (not checked)");
  EXPECT_EQ(json::to_json(connectivity_report(state, kListening)),
            R"({"direct_ipv4_ok":false,"upnp_ok":false,"firewall_ok":false,"cgnat_suspected":false,"tor_active":false,)"
            R"("tor_answering":false,)"
            R"("tor_bootstrapping":false,"onion_address":null,"public_ip":null,"reachable":false,"last_error":null,)"
            R"("direct_problem":null})");
  auto make_reachable = [](DesktopRuntimeState& s) {
    s.seed_node_mode = true;
    s.seed_report = done_report();
    s.router_mapping = RouterMapping{"http://192.0.2.1:5000/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1",
                                     "192.0.2.2", 28333, Clock::now() + std::chrono::hours(6)};
  };
  make_reachable(state);
  ConnectivityReport c = connectivity_report(state, kListening);
  EXPECT_TRUE(c.direct_ipv4_ok && c.upnp_ok && c.firewall_ok && c.reachable);
  EXPECT_EQ(c.public_ip, "203.0.113.5");
  EXPECT_EQ(public_reachability_text(state, kListening), "Reachable directly");

  // Each piece of evidence gone on its own: the report still tells the
  // last run's steps, but not reachability.
  struct Case {
    const char* name;
    void (*change)(DesktopRuntimeState&);
    NodeListenersNow listeners;
  };
  const Case cases[] = {
      {"the node's listener is not public now", [](DesktopRuntimeState&) {}, {false, true, std::nullopt}},
      {"seed mode off", [](DesktopRuntimeState& s) { s.seed_node_mode = false; }, kListening},
      {"mapping deleted", [](DesktopRuntimeState& s) { s.router_mapping.reset(); }, kListening},
      {"lease run out", [](DesktopRuntimeState& s) { s.router_mapping->lease_ends = Clock::now() - std::chrono::seconds(1); }, kListening},
      {"router step failed", [](DesktopRuntimeState& s) { s.seed_report->upnp_p2p = SetupStepStatus::failed; }, kListening},
      {"carrier-grade NAT", [](DesktopRuntimeState& s) { s.seed_report->cgnat_suspected = true; }, kListening},
  };
  for (const Case& k : cases) {
    DesktopRuntimeState changed;
    make_reachable(changed);
    k.change(changed);
    c = connectivity_report(changed, k.listeners);
    EXPECT_FALSE(c.direct_ipv4_ok || c.reachable) << k.name;
    EXPECT_EQ(public_reachability_text(changed, k.listeners), "Not reachable") << k.name;
  }

  // Behind carrier-grade NAT only Tor makes the node reachable.
  state.seed_report->cgnat_suspected = true;
  state.tor_state = TorState{"abc.onion", std::nullopt, true};
  c = connectivity_report(state, kListening);
  EXPECT_FALSE(c.direct_ipv4_ok);
  EXPECT_TRUE(c.tor_active && c.tor_answering && c.reachable && c.cgnat_suspected);
  EXPECT_EQ(c.onion_address, "abc.onion");
  EXPECT_EQ(public_reachability_text(state, kListening), "Reachable through Tor");
  // The hidden service forwards to the node's own listener: without it Tor
  // runs (active) but carries nobody.
  const NodeListenersNow no_node{true, false, std::nullopt};
  c = connectivity_report(state, no_node);
  EXPECT_TRUE(c.tor_active);
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(public_reachability_text(state, no_node), "Not reachable");
  // Nor does a Tor that does not answer; the report says why.
  const NodeListenersNow silent{true, true, "Tor does not answer: control port read failed: no reply within 1500 ms"};
  c = connectivity_report(state, silent);
  EXPECT_TRUE(c.tor_active);
  EXPECT_FALSE(c.tor_answering);
  EXPECT_FALSE(c.reachable);
  EXPECT_EQ(c.last_error, silent.tor_silent);
  EXPECT_EQ(public_reachability_text(state, silent), "Not reachable");

  // The firewall summary rests on the P2P rule alone.
  state.seed_report->firewall_p2p = SetupStepStatus::failed;
  EXPECT_FALSE(connectivity_report(state, kListening).firewall_ok);
}

// A router request whose end is the run's: when it times out, the run's
// deadline is the reason, and the run is over for the steps after it (the
// firewall step's check), also when the request's timer, which counts whole
// milliseconds, fires a moment before the run's end. Each request here
// starts within its run's last two milliseconds, where that happens.
TEST(SeedSetup, ARouterRequestEndedByTheRunsDeadlineNamesTheRunAndEndsIt) {
  // Answers the start of a reply, then nothing more (keeping the connection).
  const LoopbackListener listener = listen_on_free_loopback_port(64);
  ASSERT_GE(listener.fd, 0);
  std::vector<int> held;
  std::thread server([&] {
    for (;;) {
      const int fd = ::accept(listener.fd, nullptr, nullptr);
      if (fd < 0) return;
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<";
      (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
  });
  const GatewayService gateway{fmt::format("http://127.0.0.1:{}/ctl", listener.port),
                               "urn:schemas-upnp-org:service:WANIPConnection:1"};
  using namespace std::chrono;
  // Runs of 1 s begun 5 ms apart, so their last milliseconds follow one another.
  std::vector<RunLimit> runs;
  for (int i = 0; i < 40; ++i) {
    runs.emplace_back(seconds(1), std::make_shared<std::atomic<bool>>(false));
    std::this_thread::sleep_for(milliseconds(5));
  }
  int wrong = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunLimit& limit = runs[i];
    const auto end = limit.step_end(hours(1));
    const auto start_at = end - microseconds(1300 + 50 * static_cast<int>(i % 14));
    std::this_thread::sleep_until(start_at - milliseconds(2));
    while (RunLimit::Clock::now() < start_at) {
    }
    auto reply = soap_action(gateway, "GetExternalIPAddress", {}, limit);
    ASSERT_FALSE(reply);
    if (reply.error().text != "the seed setup run took longer than 1 s" || !limit.over()) {
      ADD_FAILURE() << "run " << i << ": " << reply.error().text << (limit.over() ? "" : " (the run goes on)");
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  ::shutdown(listener.fd, SHUT_RDWR);
  ::close(listener.fd);
  server.join();
  for (const int fd : held) ::close(fd);
}

TEST(SeedSetup, DoneLineWritesAddressesInDebugFormAndStatusesByLogText) {
  SeedSetupReport r = done_report();
  r.public_ip.reset();
  EXPECT_EQ(seed_setup_done_line(r),
            "seed setup: done | local_ip=Some(\"192.0.2.2\") public_ip=None cgnat_suspected=false upnp_p2p=Done "
            "(mapped via router, router-reported external IP 203.0.113.5) firewall_p2p=Done (no host firewall active) "
            "firewall_rpc=Unsupported (not opened: the RPC port 28332 serves on loopback only)");
}

TEST(SeedSetup, OutsideTextIsEscapedAndCapped) {
  EXPECT_EQ(outside_text("plain"), "plain");
  EXPECT_EQ(outside_text("a\nb\x1b"), "a\\x0Ab\\x1B");
  const std::string capped = outside_text(std::string(600, 'x'));
  EXPECT_EQ(capped.size(), kOutsideTextCap);
  EXPECT_TRUE(capped.ends_with("..."));
  // Never cut inside a character.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  const std::string cut = outside_text(wide);
  EXPECT_LE(cut.size(), kOutsideTextCap);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9..."));
}

TEST(SeedSetup, AddressChecks) {
  for (auto ok : {"203.0.113.7", "1.2.3.4", "255.255.255.255"}) EXPECT_TRUE(is_dotted_ipv4(ok)) << ok;
  for (auto bad : {"", "::1", "203.0.113", "1.2.3.4.5", "<html>", "203.0.113.7\n", "1.2.3.256"}) {
    EXPECT_FALSE(is_dotted_ipv4(bad)) << bad;
  }
  // What a router's WAN side may carry without being on the internet.
  for (auto pub : {"80.81.82.5", "1.1.1.1", "100.63.255.255", "100.128.0.1", "172.32.0.1", "198.20.0.1"}) {
    EXPECT_TRUE(is_public_ipv4(pub)) << pub;
  }
  for (auto reserved : {"10.0.0.5", "100.64.0.1", "100.127.255.254", "127.0.0.1", "169.254.1.1", "172.16.0.1",
                        "172.31.255.255", "192.0.0.9", "192.0.2.1", "192.168.1.1", "198.18.0.1", "198.19.255.1",
                        "198.51.100.9", "203.0.113.5", "224.0.0.1", "255.255.255.255", "0.0.0.0", "", "x"}) {
    EXPECT_FALSE(is_public_ipv4(reserved)) << reserved;
  }
}

// The record of the router mappings survives a restart as it was written,
// less what has lapsed; a damaged or oversized file reads as none.
TEST(SeedSetup, TheMappingRecordKeepsWhatTheRouterMayStillHold) {
  test::TempDir dir;
  const auto held = router_mapping_for("http://192.0.2.1:5000/ctl/IPConn", "urn:x", "192.0.2.3", 28333, std::chrono::hours(6));
  const auto earlier = router_mapping_for("http://192.0.2.1:5000/ctl/IPConn", "urn:x", "192.0.2.2", 28333, std::chrono::hours(2));
  RouterMapping lapsed = earlier;
  lapsed.internal_client = "192.0.2.9";
  lapsed.lease_ends_unix -= 3 * 3600;
  ASSERT_TRUE(save_mapping_record(dir.path(), MappingRecord{held, {earlier, lapsed}}));
  const MappingRecord loaded = load_mapping_record(dir.path());
  ASSERT_TRUE(loaded.held);
  EXPECT_EQ(loaded.held->internal_client, "192.0.2.3");
  EXPECT_EQ(loaded.held->lease_ends_unix, held.lease_ends_unix);
  EXPECT_NEAR(std::chrono::duration<double>(loaded.held->lease_ends - held.lease_ends).count(), 0.0, 2.0);
  ASSERT_EQ(loaded.earlier.size(), 1u);
  EXPECT_EQ(loaded.earlier[0].internal_client, "192.0.2.2");
  // A record that names a control URL on this machine is not followed.
  RouterMapping aimed = held;
  aimed.control_url = "http://127.0.0.1:28332/api/admin/reset-local-testnet-chain";
  ASSERT_TRUE(save_mapping_record(dir.path(), MappingRecord{aimed, {}}));
  EXPECT_FALSE(load_mapping_record(dir.path()).held);
  for (const std::string damaged : {std::string("{\"held\": 7}"), std::string("not json"), std::string(70 * 1024, ' ')}) {
    test::write_file(mapping_record_path(dir.path()), damaged);
    EXPECT_EQ(load_mapping_record(dir.path()), MappingRecord{}) << damaged.substr(0, 20);
  }
}

TEST(SeedSetup, NetworkSettingsFileReplacesDefaultsAndABadFileKeepsThem) {
  test::DesktopHome home;
  std::filesystem::remove(network_settings_path(home.resources));
  EXPECT_EQ(load_network_settings(*home.app.paths).settings.duckdns_endpoint, "https://www.duckdns.org");
  test::write_file(network_settings_path(home.resources),
                   "[seed]\nroute_probe = \"198.51.100.1\"\necho_urls = [\"http://127.0.0.1:1/\"]\n"
                   "program_dirs = []\nupnp_search_seconds = 2\n[dynamic_dns]\nendpoint = \"http://127.0.0.1:2\"\n");
  LoadedNetworkSettings loaded = load_network_settings(*home.app.paths);
  EXPECT_FALSE(loaded.problem);
  EXPECT_EQ(loaded.settings.route_probe, "198.51.100.1");
  EXPECT_EQ(loaded.settings.echo_urls, std::vector<std::string>{"http://127.0.0.1:1/"});
  EXPECT_TRUE(system_program_dirs(loaded.settings).empty());
  EXPECT_EQ(loaded.settings.upnp_search_timeout, std::chrono::seconds(2));
  EXPECT_EQ(loaded.settings.duckdns_endpoint, "http://127.0.0.1:2");

  test::write_file(network_settings_path(home.resources), "[seed]\necho_urls = \"not a list\"\n");
  loaded = load_network_settings(*home.app.paths);
  ASSERT_TRUE(loaded.problem);
  EXPECT_NE(loaded.problem->find("`echo_urls` must be an array of strings"), std::string::npos);
  EXPECT_EQ(loaded.settings.echo_urls.size(), 3u);

  // Too large, or not a regular file: read no further, the defaults stand.
  test::write_file(network_settings_path(home.resources),
                   "[seed]\nroute_probe = \"198.51.100.1\"\n#" + std::string(300 * 1024, 'x') + "\n");
  loaded = load_network_settings(*home.app.paths);
  ASSERT_TRUE(loaded.problem);
  EXPECT_EQ(loaded.settings.route_probe, "192.0.2.1");
  std::filesystem::remove(network_settings_path(home.resources));
  std::filesystem::create_directory(network_settings_path(home.resources));
  loaded = load_network_settings(*home.app.paths);
  ASSERT_TRUE(loaded.problem);
  EXPECT_EQ(loaded.settings.route_probe, "192.0.2.1");
}

TEST(SeedSetup, ProgramsRunAsRootAreLookedUpInSystemFoldersOnly) {
  // A folder the user can write, first on PATH, holding its own pkexec.
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"pkexec", "ufw", "firewall-cmd", "systemctl"}) {
    test::write_file(bin / name, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const auto dirs = system_program_dirs(NetworkSettings{});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(dirs, (std::vector<std::filesystem::path>{"/usr/sbin", "/usr/bin", "/sbin", "/bin"}));
  for (const char* name : {"pkexec", "ufw", "firewall-cmd", "systemctl"}) {
    const auto found = find_program(dirs, name);
    EXPECT_TRUE(!found || found->parent_path() != bin) << name;
  }
  // The setting the user writes decides where it is given.
  NetworkSettings set;
  set.program_dirs = std::vector<std::filesystem::path>{bin};
  EXPECT_EQ(find_program(system_program_dirs(set), "pkexec"), bin / "pkexec");
}

TEST(SeedNodeConfig, TheCopyListensBeyondLoopbackAndKeepsEverythingElse) {
  test::DesktopHome home;
  home.write_config(test::node_config_text(28400, 28401, "", "data/seed"));
  auto copy = write_seed_node_config(home.config_path(), home.data_root);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, home.data_root / "node-seed.toml");
  auto original = load_node_config(home.config_path().string());
  auto config = load_node_config(copy->string());
  ASSERT_TRUE(original && config) << (config ? "" : config.error());
  EXPECT_EQ(config->p2p.listen_addr, "0.0.0.0:28401");
  EXPECT_EQ(config->rpc.listen_addr, "127.0.0.1:28400");
  config->p2p.listen_addr = original->p2p.listen_addr;
  EXPECT_EQ(*config, *original);
  EXPECT_EQ(p2p_port_from_config(home.config_path()), 28401);

  // A configuration the node would refuse gives no copy.
  home.write_config("[p2p]\nlisten_addr = \"127.0.0.1:28401\"\n");
  EXPECT_FALSE(write_seed_node_config(home.config_path(), home.data_root));
  EXPECT_EQ(p2p_port_from_config(home.config_path()), kDefaultP2pPort);
}

}  // namespace
}  // namespace qeln::desktop
