#pragma once
// What the seed-node tests in network namespaces share: the fake UPnP
// gateway (fake_gateway.py) in a namespace of its own, and a desktop home
// whose node is the real qeln-node and whose network settings point at the
// test's own servers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "logs/desktop_log.h"
#include "net/network_settings.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "reports/status_reports.h"
#include "seed/seed_setup.h"
#include "state/child_process.h"
#include "test_http_server.h"

namespace qeln::desktop::seednet {

using namespace std::chrono_literals;
using test::eventually;
using test::DesktopHome;
using test::process_gone;
using test::run_command;
using test::run_shell;

inline constexpr const char* kLanPrefix = "192.0.2";  // documentation addresses only
inline constexpr int kGatewayHttpPort = 5000;

// The gateway sits behind a veth pair.
inline std::string can_make_veth_pairs() {
  if (run_shell("ip link add qtest0 type veth peer name qtest1 >/dev/null 2>&1") != 0) {
    return "cannot make a veth pair in the namespace";
  }
  run_shell("ip link del qtest0 >/dev/null 2>&1");
  return {};
}

// Seed runs and the gateway answer slower than the other tests' waits allow.
inline constexpr auto kNetWait = 60s;

// The fake gateway in a namespace of its own, its LAN side on a veth pair
// whose other end is ours with the default route through it.
struct FakeGateway {
  test::TempDir dir;
  std::filesystem::path record = dir.path() / "gateway-actions.jsonl";
  std::optional<ChildProcess> process;
  std::string address = fmt::format("{}.1:{}", kLanPrefix, kGatewayHttpPort);

  explicit FakeGateway(const std::string& external, const std::string& description = "normal",
                       const std::string& soap = "normal", const std::vector<std::string>& extra = {}) {
    EXPECT_EQ(run_shell(fmt::format("ip link add qlan0 type veth peer name qlan1 && ip addr add {0}.2/24 dev qlan0 && "
                             "ip link set qlan0 up && ip route add default via {0}.1",
                             kLanPrefix)),
              0);
    SpawnSpec spec;
    spec.program = "/usr/bin/unshare";
    spec.args = {"-n", "--", QELN_PYTHON, QELN_FAKE_GATEWAY, "--iface", "qlan1", "--lan",
                 fmt::format("{}.1/24", kLanPrefix), "--external", external, "--http-port",
                 std::to_string(kGatewayHttpPort), "--record", record.string(), "--description", description, "--soap", soap};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    auto started = spawn_child(spec);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return;
    process = std::move(*started);
    // Move our veth end in once the process has its own namespace.
    const std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
    const std::string theirs = fmt::format("/proc/{}/ns/net", process->pid());
    // A busy machine starts Python slowly.
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      const auto link = std::filesystem::read_symlink(theirs, ec);
      return !ec && link.string() != own;
    }, kNetWait));
    EXPECT_EQ(run_shell(fmt::format("ip link set qlan1 netns {}", process->pid())), 0);
    EXPECT_TRUE(eventually([&] { return http_get_node(address, "/test/ready") == "ok"; }, kNetWait));
  }
  ~FakeGateway() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
    run_shell("ip link del qlan0 >/dev/null 2>&1");
  }

  std::string actions() const { return test::read_file(record); }
  bool saw(const std::string& action, std::initializer_list<std::pair<const char*, const char*>> args) const {
    const std::string text = actions();
    std::size_t begin = 0;
    while (begin < text.size()) {
      const auto end = text.find('\n', begin);
      const std::string line = text.substr(begin, end - begin);
      begin = end == std::string::npos ? text.size() : end + 1;
      if (line.find(fmt::format("\"action\": \"{}\"", action)) == std::string::npos) continue;
      bool all = true;
      for (const auto& [key, value] : args) all &= line.find(fmt::format("\"{}\": \"{}\"", key, value)) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // What the gateway maps now: "port client" lines.
  std::string mappings() const {
    return http_get_node(address, "/test/mappings").value_or("error: gateway did not answer");
  }
  // A peer on the gateway's outside sends the mapped port one Ping.
  std::string peer_ping(int port) const {
    return http_get_node(address, fmt::format("/test/peer?port={}", port)).value_or("error: gateway did not answer");
  }
};

// A desktop whose node is the real qeln-node on the default ports (the
// namespace is ours alone) and whose network settings point at the test's
// own servers.
struct SeedHome : DesktopHome {
  TestHttpServer echo;

  explicit SeedHome(std::optional<std::string> public_ip = "203.0.113.5") {
    write_config(test::node_config_text(28332, 28333));
    install_node(QELN_NODE_BINARY);
    if (public_ip) {
      echo.raw("/ip", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n",
                                  public_ip->size() + 1, *public_ip));
    }
    network_text = fmt::format("[seed]\nroute_probe = \"198.51.100.1\"\necho_urls = [\"{}\"]\nprogram_dirs = []\n"
                               "upnp_search_seconds = 2\n[dynamic_dns]\nendpoint = \"{}\"\n",
                               public_ip ? echo.url("/ip") : fmt::format("http://127.0.0.1:{}/", test::free_port()),
                               echo.url(""));
    test::write_file(network_settings_path(resources), network_text);
  }
  std::string network_text;

  // Tor is the stand-in of tor/fake_tor.h: this program under the name
  // `tor`, which bootstraps at once (Debian's tor cannot, offline).
  void use_stand_in_tor() {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), bin / "tor");
    network_text += fmt::format("[tor]\nprogram_dirs = [\"{}\"]\nbootstrap_seconds = 30\n", bin.string());
    test::write_file(network_settings_path(resources), network_text);
  }
  ~SeedHome() { stop_children_for_exit(*app.runtime); }

  void set_mode(bool on) const {
    EXPECT_EQ(run_command(app, "desktop_set_seed_node_mode", on ? R"({"enabled":true})" : R"({"enabled":false})").json,
              "null");
  }
  // The report of the run in progress (or the next one).
  std::optional<SeedSetupReport> wait_for_report() const {
    eventually([&] {
      auto state = app.runtime->lock();
      return state->seed_report && !state->seed_setup_running;
    }, 120s);
    return app.runtime->lock()->seed_report;
  }
  // The desktop's own node started, then seed mode switched on: the report
  // of the run that follows.
  std::optional<SeedSetupReport> start_node_then_seed_mode() const {
    app.runtime->lock()->data_root = data_root;
    auto started = start_or_attach_node(app);
    EXPECT_TRUE(started) << (started ? std::string() : started.error());
    set_mode(true);
    return wait_for_report();
  }
  ConnectivityReport connectivity() const { return desktop_get_connectivity_report(*app.runtime); }
  bool logged(std::string_view text) const {
    for (const auto& line : desktop_logs(*app.runtime)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace qeln::desktop::seednet
