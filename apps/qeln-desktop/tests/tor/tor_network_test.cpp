// A private Tor network of Debian's tor (three directory authorities, three
// relays) inside a user and network namespace the program makes in its own
// main, loopback only: the real qeln-node is a hidden service behind the
// torrc the desktop writes, one client floods the onion address with new
// idle connections, and an honest client, on a circuit of its own, keeps
// getting its answers. Where the machine cannot make the namespace, or has
// no tor or tor-gencert, the test is skipped with the reason. The network
// takes about 30 s to come up; the whole test about a minute.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/core.h>

#include "bench/socket_io.h"
#include "desktop_fixture.h"
#include "net/network_settings.h"
#include "net_namespace.h"
#include "tor/tor_manager.h"

namespace qeln::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using test::eventually;
using namespace std::chrono_literals;

std::optional<std::filesystem::path> program(const std::string& name) {
  return find_program(user_program_dirs(std::nullopt), name);
}

std::string has_tor_and_gencert() {
  if (!program("tor")) return "Debian's tor is not installed";
  if (!program("tor-gencert")) return "tor-gencert (Debian's tor) is not installed";
  return {};
}

// Runs a program to its end, its output into `log`; true when it exited 0.
bool run_to_end(const std::filesystem::path& path, std::vector<std::string> args, const std::filesystem::path& cwd,
                const std::filesystem::path& log) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  SpawnSpec spec;
  spec.program = path;
  spec.args = std::move(args);
  spec.working_dir = cwd;
  spec.stdout_fd = out;
  spec.stderr_fd = out;
  auto child = spawn_child(spec);
  ::close(out);
  if (!child) return false;
  auto status = child->wait();
  return status && *status == ExitStatus{ExitStatus::Kind::code, 0};
}

// Processes the test started; killed (SIGKILL: a relay may hang on
// SIGTERM) and waited for when the test ends, however it ends.
struct Children {
  std::vector<ChildProcess> all;
  ~Children() {
    for (auto& child : all) (void)child.kill();
    for (auto& child : all) (void)child.wait();
  }
  bool start(const std::filesystem::path& path, std::vector<std::string> args, const std::filesystem::path& log) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    SpawnSpec spec;
    spec.program = path;
    spec.args = std::move(args);
    spec.working_dir = log.parent_path();
    spec.stdout_fd = out;
    spec.stderr_fd = out;
    auto child = spawn_child(spec);
    ::close(out);
    if (!child) return false;
    all.push_back(std::move(*child));
    return true;
  }
};

using bench::receive_exactly;
using bench::send_all;

// The SOCKS5 greeting (no authentication) and a CONNECT to host:port by
// name, in one write: Tor reads them one after the other.
std::string socks_connect_request(const std::string& host, int port) {
  std::string request = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  return request;
}

// The proxy's answers to that request: true once the stream is open.
bool socks_connected(int fd) {
  char reply[12];
  if (!receive_exactly(fd, reply, 2) || reply[0] != 5 || reply[1] != 0) return false;
  if (!receive_exactly(fd, reply, 4) || reply[1] != 0) return false;
  const std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
  std::string tail(rest, '\0');
  return rest > 0 && receive_exactly(fd, tail.data(), rest);
}

constexpr std::uint32_t kMagic = 0x51454C4E;

std::string ping_frame(int nonce) {
  const std::string payload = fmt::format(R"({{"Ping":{{"network_magic":{},"nonce":{}}}}})", kMagic, nonce);
  std::string frame;
  for (std::uint32_t word : {kMagic, static_cast<std::uint32_t>(payload.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((word >> shift) & 0xff);
  }
  return frame + payload;
}

// One Ping to the onion address through a Tor client, the way an onion peer
// sends it: its first byte a circuit round trip after the stream opened
// (`first_byte_after`). True when the Pong came back within `limit`.
bool ping_through_tor(int socks_port, const std::string& onion, int port, std::chrono::milliseconds first_byte_after,
                      std::chrono::seconds limit, int nonce) {
  const int fd = connect_loopback(socks_port);
  if (fd < 0) return false;
  const timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  bool answered = false;
  if (send_all(fd, socks_connect_request(onion, port)) && socks_connected(fd)) {
    std::this_thread::sleep_for(first_byte_after);
    std::string payload;
    answered = send_all(fd, ping_frame(nonce)) && bench::receive_frame(fd, payload) && payload.starts_with("{\"Pong\"");
  }
  ::close(fd);
  return answered;
}

// Three directory authorities and three relays on 127.0.0.1, with testing
// intervals short enough for a consensus within seconds; tor processes for
// the hidden service and the clients join it with `network_lines`.
struct TorTestNetwork {
  std::filesystem::path dir;
  Children& children;
  std::string authority_lines;
  bool made = false;

  TorTestNetwork(std::filesystem::path folder, Children& kids) : dir(std::move(folder)), children(kids) {
    made = make_authorities() && start_relays();
  }

  // What every Tor of the network has; `data` holds its log.
  std::string network_lines(const std::filesystem::path& data) const {
    return fmt::format("TestingTorNetwork 1\n{}Log notice file {}/log\nSafeLogging 0\nShutdownWaitLength 0\n",
                       authority_lines, data.string());
  }
  // A Tor of the test's own (not the desktop's torrc): its data folder, and
  // it ends with the test.
  std::string own_lines(const std::filesystem::path& data) const {
    return network_lines(data) +
           fmt::format("DataDirectory {}\n__OwningControllerProcess {}\n", data.string(), ::getpid());
  }

  bool start_tor(const std::filesystem::path& data, const std::string& torrc) {
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    test::write_file(data / "torrc", torrc);
    return children.start(*program("tor"), {"-f", (data / "torrc").string(), "--defaults-torrc", "/dev/null"},
                          data / "output");
  }

 private:
  struct Relay {
    std::string nick;
    int or_port = 0;
    int dir_port = 0;
  };
  std::vector<Relay> authorities;

  bool make_authorities() {
    for (int i = 0; i < 3; ++i) {
      Relay a{fmt::format("auth{}", i), test::free_port(), test::free_port()};
      const auto data = dir / a.nick;
      std::filesystem::create_directories(data / "keys");
      std::filesystem::permissions(data, std::filesystem::perms::owner_all);
      // An empty passphrase: standard input is /dev/null.
      if (!run_to_end(*program("tor-gencert"),
                      {"--create-identity-key", "-m", "12", "-a", fmt::format("127.0.0.1:{}", a.dir_port),
                       "--passphrase-fd", "0"},
                      data / "keys", dir / "keys.log")) {
        return false;
      }
      if (!run_to_end(*program("tor"),
                      {"--list-fingerprint", "--orport", "1", "--dirserver",
                       "x 127.0.0.1:1 ffffffffffffffffffffffffffffffffffffffff", "--datadirectory", data.string()},
                      data, dir / "keys.log")) {
        return false;
      }
      std::string fingerprint = test::read_file(data / "fingerprint");
      fingerprint = fingerprint.substr(std::min(fingerprint.size(), fingerprint.find(' ') + 1));
      std::erase_if(fingerprint, [](char c) { return c == ' ' || c == '\n'; });
      const std::string certificate = test::read_file(data / "keys" / "authority_certificate");
      const auto at = certificate.find("fingerprint ");
      if (fingerprint.size() != 40 || at == std::string::npos) return false;
      const std::string v3ident = certificate.substr(at + 12, 40);
      authority_lines += fmt::format("DirAuthority {} orport={} no-v2 v3ident={} 127.0.0.1:{} {}\n", a.nick,
                                     a.or_port, v3ident, a.dir_port, fingerprint);
      authorities.push_back(a);
    }
    return true;
  }

  std::string relay_lines(const Relay& r, const std::filesystem::path& data) const {
    return own_lines(data) + fmt::format(
                                    "Nickname {}\nAddress 127.0.0.1\nORPort 127.0.0.1:{}\nSocksPort 0\n"
                                    "AssumeReachable 1\nExitPolicy reject *:*\nContactInfo {}@test.invalid\n",
                                    r.nick, r.or_port, r.nick);
  }

  bool start_relays() {
    for (const Relay& a : authorities) {
      const auto data = dir / a.nick;
      const std::string torrc =
          relay_lines(a, data) +
          fmt::format(
              "DirPort 127.0.0.1:{}\nAuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\n"
              "TestingV3AuthInitialVotingInterval 5\nTestingV3AuthInitialVoteDelay 2\n"
              "TestingV3AuthInitialDistDelay 2\nV3AuthVotingInterval 10\nV3AuthVoteDelay 2\nV3AuthDistDelay 2\n"
              "TestingDirAuthVoteGuard *\nTestingDirAuthVoteHSDir *\n",
              a.dir_port);
      if (!start_tor(data, torrc)) return false;
    }
    for (int i = 0; i < 3; ++i) {
      Relay r{fmt::format("relay{}", i), test::free_port(), 0};
      if (!start_tor(dir / r.nick, relay_lines(r, dir / r.nick))) return false;
    }
    return true;
  }
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The end of a Tor's log, for a test that failed.
std::string last_lines(const std::filesystem::path& log, std::size_t count = 12) {
  const std::string text = test::read_file(log);
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return fmt::format("--- {}\n{}\n", log.string(), at == std::string::npos ? text : text.substr(at + 1));
}

std::size_t count_lines(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Idle connections to the onion address through one Tor client, `per_second`
// new ones a second for `length`, none of them sending a byte; each is held
// until Tor or the node closes it, or for at most `hold`. Answers how many
// streams Tor opened.
int flood(int socks_port, const std::string& onion, int port, int per_second, std::chrono::seconds length,
          std::chrono::seconds hold, const std::atomic<bool>& stop) {
  struct Held {
    int fd;
    Clock::time_point since;
    std::string reply;  // the proxy's answers so far: greeting (2 bytes), CONNECT (10)
  };
  std::deque<Held> held;
  int opened = 0;
  const auto start = Clock::now();
  const auto gap = std::chrono::microseconds(1'000'000 / per_second);
  const int count = per_second * static_cast<int>(length.count());
  for (int i = 0; i < count && !stop; ++i) {
    std::this_thread::sleep_until(start + gap * i);
    if (const int fd = connect_loopback(socks_port); fd >= 0) {
      if (send_all(fd, socks_connect_request(onion, port))) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        held.push_back({fd, Clock::now(), {}});
      } else {
        ::close(fd);
      }
    }
    for (auto it = held.begin(); it != held.end();) {
      char buffer[12];
      const std::size_t want = it->reply.size() < 12 ? 12 - it->reply.size() : 1;
      const ssize_t n = ::recv(it->fd, buffer, want, 0);
      if (n > 0 && it->reply.size() < 12) {
        it->reply.append(buffer, static_cast<std::size_t>(n));
        if (it->reply.size() == 12 && it->reply[1] == 0 && it->reply[3] == 0) ++opened;
      }
      const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                         Clock::now() - it->since > hold;
      if (ended) {
        ::close(it->fd);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Held& h : held) ::close(h.fd);
  return opened;
}

TEST(TorNetwork, OneClientFloodingTheOnionAddressLeavesAnotherClientItsAnswers) {
  SKIP_WITHOUT_NAMESPACE();
  test::TempDir temp;
  Children children;
  TorTestNetwork network(temp.path() / "net", children);
  ASSERT_TRUE(network.made) << test::read_file(temp.path() / "net" / "keys.log");

  // The node as a seed node ships: the shipped test-network config, on
  // ports of its own.
  const auto node_dir = temp.path() / "node";
  const int p2p_port = test::free_port();
  const int rpc_port = test::free_port();
  std::string config = test::read_file(QELN_SOURCE_DIR "/config/testnet.toml");
  for (auto [from, to] : {std::pair<std::string, std::string>{"127.0.0.1:28333", fmt::format("127.0.0.1:{}", p2p_port)},
                          {"127.0.0.1:28332", fmt::format("127.0.0.1:{}", rpc_port)},
                          {"update_check_enabled = true", "update_check_enabled = false"}}) {
    const auto at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  }
  test::write_file(node_dir / "node.toml", config);
  ASSERT_TRUE(children.start(QELN_NODE_BINARY,
                             {"--config", (node_dir / "node.toml").string(), "--serve",
                              fmt::format("127.0.0.1:{}", rpc_port), "chain.json"},
                             node_dir / "node.out"));

  // The hidden service's Tor on the torrc the desktop writes.
  const TorPaths paths = tor_paths(temp.path() / "desktop");
  auto torrc = torrc_text(paths, static_cast<std::uint16_t>(p2p_port), ::getpid());
  ASSERT_TRUE(torrc) << torrc.error();
  std::filesystem::create_directories(paths.data);
  std::filesystem::permissions(paths.base, std::filesystem::perms::owner_all);
  std::filesystem::permissions(paths.data, std::filesystem::perms::owner_all);
  ASSERT_TRUE(network.start_tor(paths.data, network.network_lines(paths.data) + *torrc));

  const int honest_socks = test::free_port();
  const int flood_socks = test::free_port();
  for (auto [name, port] : {std::pair{"honest", honest_socks}, std::pair{"flooder", flood_socks}}) {
    const auto data = temp.path() / "net" / name;
    ASSERT_TRUE(network.start_tor(data, network.own_lines(data) + fmt::format("SocksPort 127.0.0.1:{}\n", port)));
  }

  // Published and reachable: the honest client's first answer.
  std::optional<std::string> onion;
  const auto started = Clock::now();
  // A private network that has not published the service by then is a
  // set-up that did not come together (its votes and descriptors run on
  // timers a busy machine can miss), not a fault of the service's limits:
  // tor --verify-config checks the torrc itself (RealTor).
  if (!eventually(
          [&] {
            if (!onion) onion = read_onion_hostname(paths.hidden_service).value_or(std::nullopt);
            return onion && ping_through_tor(honest_socks, *onion, p2p_port, 0ms, 10s, 0);
          },
          150s, [] { std::this_thread::sleep_for(1s); })) {
    GTEST_SKIP() << "the private Tor network did not publish the hidden service within 150 s\n"
                 << last_lines(paths.data / "log") << last_lines(temp.path() / "net" / "honest" / "log")
                 << last_lines(temp.path() / "net" / "auth0" / "log");
  }
  fmt::print("hidden service reached {:.1f} s after the network started\n",
             std::chrono::duration<double>(Clock::now() - started).count());
  // The flooder's client has the service's descriptor and a circuit too.
  ASSERT_TRUE(eventually([&] { return ping_through_tor(flood_socks, *onion, p2p_port, 0ms, 10s, 0); }, 60s,
                         [] { std::this_thread::sleep_for(1s); }));

  // An onion peer's first byte comes a circuit round trip after its
  // connection: 300 ms, as a real Tor circuit gives.
  constexpr auto kRoundTrip = 300ms;
  // Requests one after another, none started after `within`; those not
  // answered (or not made) count against the client.
  auto ask = [&](int requests, std::chrono::seconds within, std::vector<double>& latencies) {
    int answered = 0;
    const auto until = Clock::now() + within;
    for (int i = 0; i < requests && Clock::now() < until; ++i) {
      const auto start = Clock::now();
      if (ping_through_tor(honest_socks, *onion, p2p_port, kRoundTrip, 10s, i + 1)) {
        ++answered;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    return answered;
  };
  std::vector<double> quiet_latencies;
  const int quiet_answered = ask(10, 60s, quiet_latencies);

  std::atomic<bool> stop{false};
  int flood_streams = 0;
  // 100 new connections a second until the honest client is done (at most
  // 90 s), each held until Tor or the node closes it.
  std::thread flooder([&] { flood_streams = flood(flood_socks, *onion, p2p_port, 100, 90s, 12s, stop); });
  // Under way before the honest client is counted.
  std::this_thread::sleep_for(3s);
  constexpr int kRequests = 40;
  std::vector<double> latencies;
  const int answered = ask(kRequests, 60s, latencies);
  stop = true;
  flooder.join();
  const std::string service_log = test::read_file(paths.data / "log");

  const std::string node_out = test::read_file(node_dir / "node.out");
  fmt::print(
      "honest client: quiet {}/10 answers, p99 {:.0f} ms; beside the flood {}/{} answers, p50 {:.0f} ms, p99 {:.0f} "
      "ms\nflood: {} streams opened through Tor; node: {} connections closed for a new one, {} refused\n",
      quiet_answered, percentile(quiet_latencies, 0.99), answered, kRequests, percentile(latencies, 0.5),
      percentile(latencies, 0.99), flood_streams, count_lines(node_out, "inbound connection closed for a new one"),
      count_lines(node_out, "inbound connection refused"));
  // The flood reached the node, with more connections than the shared
  // address has places, and a circuit of it met the service's limit.
  EXPECT_GT(flood_streams, 32);
  EXPECT_NE(service_log.find("Maximum streams per circuit limit reached on rendezvous circuit"), std::string::npos);
  EXPECT_GE(answered, kRequests * 9 / 10);
}

}  // namespace
}  // namespace qeln::desktop

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qeln::desktop::test::enter_namespace_for_tests(qeln::desktop::has_tor_and_gencert);
  return RUN_ALL_TESTS();
}
