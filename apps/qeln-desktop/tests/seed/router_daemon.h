#pragma once
// Debian's router daemon, miniupnpd (package miniupnpd-nftables), as the
// gateway of a test that already runs in a user and network namespace of its
// own (net_namespace.h): the gateway gets a network namespace of its own with
// a LAN side facing this process (192.0.2.1, this process 192.0.2.2 with the
// default route through it) and a WAN side facing a peer in a third
// namespace. The daemon runs in the foreground on its own configuration and
// nftables chains; what it maps is read back from those chains and with
// upnpc (package miniupnpc), and the peer connects to the WAN address as a
// peer on the internet would. A restart is a reboot without a lease file:
// the chains are emptied and the mappings lost.
//
// The WAN addresses look public (the daemon refuses to map on a reserved
// one) but exist only inside these namespaces: no packet leaves them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "node/probe.h"
#include "state/child_process.h"

namespace qeln::desktop::test {

inline constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
inline constexpr const char* kUpnpc = "/usr/bin/upnpc";
inline constexpr const char* kNft = "/usr/sbin/nft";
inline constexpr const char* kNsenter = "/usr/bin/nsenter";
inline constexpr const char* kGatewayLan = "192.0.2.1";
inline constexpr const char* kDesktopLan = "192.0.2.2";
inline constexpr const char* kGatewayUrl = "http://192.0.2.1:5000/rootDesc.xml";
// The router's public address, and the peer beside it on the WAN.
inline constexpr const char* kWanAddress = "80.81.82.5";
inline constexpr const char* kPeerAddress = "80.81.82.9";

// The standard output of a shell command (stderr joined), and its status.
struct Captured {
  int status = -1;
  std::string out;
};
inline Captured capture(const std::string& command) {
  Captured c;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return c;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) c.out.append(buffer, n);
  c.status = ::pclose(pipe);
  return c;
}

// Why the daemon cannot run here (empty: it can): its programs missing, or
// nftables not to be had in a network namespace of ours.
inline std::string router_daemon_skip_reason() {
  for (const char* program : {kMiniupnpd, kUpnpc, kNft, kNsenter}) {
    if (::access(program, X_OK) != 0) {
      return fmt::format("{} is missing (scripts/install-deps installs miniupnpd-nftables, miniupnpc and nftables)",
                         program);
    }
  }
  const Captured probe = capture(fmt::format("unshare -n {} add table inet qeln_probe", kNft));
  if (probe.status != 0) return "nftables cannot be used in a network namespace here: " + probe.out;
  return {};
}

#define SKIP_WITHOUT_ROUTER_DAEMON()                                                   \
  if (const std::string why = ::qeln::desktop::test::router_daemon_skip_reason(); \
      !why.empty())                                                                    \
  GTEST_SKIP() << why

struct RouterDaemonOptions {
  // The address on the WAN side; the daemon reads it from there (no
  // ext_ip), as a router learns its address from the line.
  std::string wan_address = kWanAddress;
  // Only a mapping's own internal client may add or delete it.
  bool secure_mode = false;
};

class RouterDaemon {
 public:
  explicit RouterDaemon(RouterDaemonOptions options = {}) : options_(std::move(options)) {
    gateway_ = hold_namespace();
    peer_ = hold_namespace();
    if (!gateway_ || !peer_) return;
    const std::string wan_net = options_.wan_address.substr(0, options_.wan_address.rfind('.'));
    ok_ = run_shell(fmt::format("ip link add qlan0 type veth peer name glan0 && ip link add gwan0 type veth peer name "
                                "pwan0 && ip link set glan0 netns {0} && ip link set gwan0 netns {0} && "
                                "ip link set pwan0 netns {1} && ip addr add {2}/24 dev qlan0 && ip link set qlan0 up "
                                "&& ip route add default via {3}",
                                gateway_->pid(), peer_->pid(), kDesktopLan, kGatewayLan)) == 0;
    ok_ = ok_ && in_gateway(fmt::format("ip link set lo up && ip addr add {}/24 dev glan0 && ip link set glan0 up && "
                                        "ip addr add {}/24 dev gwan0 && ip link set gwan0 up && "
                                        "echo 1 > /proc/sys/net/ipv4/ip_forward",
                                        kGatewayLan, options_.wan_address)) == 0;
    ok_ = ok_ && in_peer(fmt::format("ip link set lo up && ip addr add {}/24 dev pwan0 && ip link set pwan0 up && "
                                     "ip route add default dev pwan0",
                                     wan_net == "80.81.82" ? kPeerAddress : wan_net + ".9")) == 0;
    write_file(dir_.path() / "miniupnpd.conf", config_text());
    write_file(dir_.path() / "chains.nft", kChains);
    ok_ = ok_ && start();
  }
  ~RouterDaemon() {
    stop();
    for (auto* holder : {&gateway_, &peer_}) {
      if (*holder) {
        (void)(*holder)->kill();
        (void)(*holder)->wait();
      }
    }
    run_shell("ip link del qlan0 >/dev/null 2>&1");
  }
  RouterDaemon(const RouterDaemon&) = delete;
  RouterDaemon& operator=(const RouterDaemon&) = delete;

  // The namespaces, links and daemon came up.
  bool ok() const { return ok_; }

  // What the daemon maps now, read from its nftables chain: "port client"
  // lines, in port order.
  std::string mappings() const {
    const Captured c = capture(fmt::format("{} -t {} -n {} list chain inet qeln_upnp prerouting_miniupnpd", kNsenter,
                                           gateway_->pid(), kNft));
    std::string out;
    std::size_t at = 0;
    while ((at = c.out.find("dport ", at)) != std::string::npos) {
      const std::size_t port_end = c.out.find(' ', at + 6);
      const std::size_t to = c.out.find("dnat ip to ", at);
      if (port_end == std::string::npos || to == std::string::npos) break;
      const std::size_t client_end = c.out.find(':', to + 11);
      out += c.out.substr(at + 6, port_end - at - 6) + " " + c.out.substr(to + 11, client_end - to - 11) + "\n";
      at = to;
    }
    return out;
  }
  // The seconds of lease the daemon gives the mapping of TCP `port`, as
  // upnpc lists it; none without one.
  std::optional<long> lease_left(int port) const {
    const Captured c = capture(fmt::format("{} -u {} -l", kUpnpc, kGatewayUrl));
    const std::string key = fmt::format(" TCP {}->", port);
    const std::size_t at = c.out.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t line_end = c.out.find('\n', at);
    const std::string line = c.out.substr(at, line_end - at);
    const std::size_t last = line.find_last_of(' ');
    try {
      return std::stol(line.substr(last + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  // Maps TCP `port` to `client` through upnpc, as another program on the
  // LAN would.
  Captured add_with_upnpc(const std::string& client, int port, const std::string& description = "Game console") const {
    return capture(fmt::format("{} -u {} -e '{}' -a {} {} {} TCP 21600", kUpnpc, kGatewayUrl, description, client,
                               port, port));
  }
  // The peer on the WAN side sends TCP `port` of the router's WAN address one
  // P2P Ping: "reply: {...}" or "error: ...".
  std::string peer_ping(int port) const {
    const Captured c = capture(fmt::format(
        "{} -t {} -n python3 -c '{}' {} {}", kNsenter, peer_->pid(),
        "import json,socket,struct,sys\n"
        "m=0x51454C4E\n"
        "p=json.dumps({\"Ping\":{\"network_magic\":m,\"nonce\":7}},separators=(\",\",\":\")).encode()\n"
        "try:\n"
        " s=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=3)\n"
        " s.sendall(struct.pack(\">II\",m,len(p))+p)\n"
        " r=b\"\"\n"
        " while True:\n"
        "  c=s.recv(65536)\n"
        "  if not c: break\n"
        "  r+=c\n"
        " print(\"reply: \"+r[8:].decode(\"utf-8\",\"replace\") if len(r)>=8 else \"error: no reply\")\n"
        "except OSError as e:\n"
        " print(\"error: \"+str(e))\n",
        options_.wan_address, port));
    return c.out;
  }
  // The gateway's LAN side up or down: this machine's link then has its
  // carrier, or not, as with a cable plugged in or pulled.
  bool set_lan_link(bool up) const { return in_gateway(fmt::format("ip link set glan0 {}", up ? "up" : "down")) == 0; }
  // The daemon's own log so far.
  std::string log() const { return read_file(dir_.path() / "miniupnpd.log"); }

  // A reboot without a lease file: the daemon ends, the chains are emptied,
  // and it starts again with nothing mapped.
  bool restart() {
    stop();
    return start();
  }
  void stop() {
    if (!daemon_) return;
    (void)daemon_->terminate(std::chrono::seconds(10));
    daemon_.reset();
  }

 private:
  static constexpr const char* kChains = R"(table inet qeln_upnp {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";

  std::string config_text() const {
    return fmt::format(
        "ext_ifname=gwan0\nlistening_ip=glan0\nport=5000\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode={}\n"
        "system_uptime=yes\nupnp_table_name=qeln_upnp\nupnp_nat_table_name=qeln_upnp\n"
        "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
        "upnp_nat_postrouting_chain=postrouting_miniupnpd\nuuid=4a1c5e0e-51a6-4e1b-9c1a-0d2f3e4a5b6c\n"
        "allow 1024-65535 0.0.0.0/0 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        options_.secure_mode ? "yes" : "no");
  }

  static std::optional<ChildProcess> hold_namespace() {
    SpawnSpec spec;
    spec.program = "/usr/bin/unshare";
    spec.args = {"-n", "--", "sleep", "infinity"};
    auto started = spawn_child(spec);
    if (!started) return std::nullopt;
    const std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
    const std::string theirs = fmt::format("/proc/{}/ns/net", started->pid());
    eventually([&] {
      std::error_code ec;
      const auto link = std::filesystem::read_symlink(theirs, ec);
      return !ec && link.string() != own;
    });
    return std::move(*started);
  }
  int in_gateway(const std::string& command) const {
    return run_shell(fmt::format("{} -t {} -n sh -c '{}'", kNsenter, gateway_->pid(), command));
  }
  int in_peer(const std::string& command) const {
    return run_shell(fmt::format("{} -t {} -n sh -c '{}'", kNsenter, peer_->pid(), command));
  }

  bool start() {
    // A reboot: the chains as the router's start-up makes them, empty.
    in_gateway(fmt::format("{} delete table inet qeln_upnp 2>/dev/null", kNft));
    if (in_gateway(fmt::format("{} -f {}", kNft, (dir_.path() / "chains.nft").string())) != 0) return false;
    const auto log_path = dir_.path() / "miniupnpd.log";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    SpawnSpec spec;
    spec.program = kNsenter;
    spec.args = {"-t", std::to_string(gateway_->pid()), "-n", "--", kMiniupnpd, "-d", "-f",
                 (dir_.path() / "miniupnpd.conf").string(), "-P", (dir_.path() / "miniupnpd.pid").string()};
    spec.stdout_fd = log_fd;
    spec.stderr_fd = log_fd;
    auto started = spawn_child(spec);
    ::close(log_fd);
    if (!started) return false;
    daemon_ = std::move(*started);
    return eventually([&] { return http_get_node(fmt::format("{}:5000", kGatewayLan), "/rootDesc.xml").has_value(); },
                      std::chrono::seconds(60));
  }

  RouterDaemonOptions options_;
  TempDir dir_;
  std::optional<ChildProcess> gateway_;
  std::optional<ChildProcess> peer_;
  std::optional<ChildProcess> daemon_;
  bool ok_ = false;
};

}  // namespace qeln::desktop::test
