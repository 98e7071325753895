// Debian's tor, run offline inside a user and network namespace the test
// makes itself (loopback only, so no packet leaves): it writes the hidden
// service's hostname although it cannot bootstrap, an identity reset gives a
// new one, and a desktop killed with SIGKILL leaves no Tor running. Where the
// machine cannot make the namespace, or has no tor, the tests are skipped
// with the reason.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "net_namespace.h"
#include "net/network_settings.h"
#include "net/tcp_listeners.h"
#include "tor/tor_manager.h"
#include "tor/tor_service.h"

namespace qeln::desktop {
namespace {

using test::eventually;
using test::process_gone;

using namespace std::chrono_literals;

std::string has_debian_tor() {
  return find_program(user_program_dirs(std::nullopt), "tor") ? "" : "Debian's tor is not installed";
}

void write_tor_settings(const std::filesystem::path& resources, int bootstrap_seconds) {
  test::write_file(resources / "config" / "desktop-network.toml",
                   fmt::format("[tor]\nbootstrap_seconds = {}\n", bootstrap_seconds));
}

TEST(RealTor, OfflineTorWritesTheHostnameAndAResetGivesANewOne) {
  SKIP_WITHOUT_NAMESPACE();
  test::DesktopHome home;
  home.app.runtime->lock()->seed_node_mode = true;
  home.write_config(test::node_config_text(test::free_port(), 28333));
  write_tor_settings(home.resources, 3);
  const TorPaths paths = tor_paths(home.data_root);
  std::optional<pid_t> pid;
  auto watch_pid = [&] {
    RuntimeLock state = home.app.runtime->lock();
    if (state->tor_child) pid = state->tor_child->pid();
    return state->tor_state.has_value() && state->tor_phase != TorPhase::starting && state->tor_phase != TorPhase::stopping;
  };

  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually(watch_pid));
  const TorState failed = *home.app.runtime->lock()->tor_state;
  // Offline it cannot bootstrap; the start reports that and ends its Tor.
  EXPECT_TRUE(failed.last_error.value_or("").starts_with("Tor did not finish bootstrapping within 3s"))
      << failed.last_error.value_or("");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
  const auto first = read_onion_hostname(paths.hidden_service).value_or(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_v3_onion_name(*first)) << *first;

  reset_tor_identity(home.app);
  pid.reset();
  ASSERT_TRUE(eventually(watch_pid));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
  const auto second = read_onion_hostname(paths.hidden_service).value_or(std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_TRUE(is_v3_onion_name(*second)) << *second;
  EXPECT_NE(*second, *first);
}

// What `tor --verify-config` says of a torrc, and whether it took it.
struct Verdict {
  bool valid = false;
  std::string output;
};
Verdict verify_config(const std::filesystem::path& torrc, const std::filesystem::path& defaults) {
  const auto log = torrc.parent_path() / "verify.log";
  std::filesystem::remove(log);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  SpawnSpec spec;
  spec.program = *find_program(user_program_dirs(std::nullopt), "tor");
  spec.args = {"--verify-config", "-f", torrc.string(), "--defaults-torrc", defaults.string()};
  spec.stdout_fd = out;
  spec.stderr_fd = out;
  auto child = spawn_child(spec);
  ::close(out);
  if (!child) return {false, child.error()};
  auto status = child->wait();
  return {status && *status == ExitStatus{ExitStatus::Kind::code, 0}, test::read_file(log)};
}

// Tor takes the torrc the desktop writes as it is, limits for one client
// included, without a warning about them; and it does check those lines.
// Reads files only: it needs no namespace.
TEST(RealTor, TorTakesTheTorrcTheDesktopWritesWithItsLimitsForOneClient) {
  if (auto missing = has_debian_tor(); !missing.empty()) GTEST_SKIP() << missing;
  test::TempDir dir;
  const TorPaths paths = tor_paths(dir.path() / "data \"root\"");
  std::filesystem::create_directories(paths.data);
  auto text = torrc_text(paths, 28333, ::getpid());
  ASSERT_TRUE(text) << text.error();
  test::write_file(paths.torrc, *text);
  test::write_file(paths.torrc_defaults, "");
  const Verdict taken = verify_config(paths.torrc, paths.torrc_defaults);
  EXPECT_TRUE(taken.valid) << taken.output;
  EXPECT_NE(taken.output.find("Configuration was valid"), std::string::npos) << taken.output;
  std::istringstream lines(taken.output);
  for (std::string line; std::getline(lines, line);) {
    const bool about_the_service = line.find("HiddenService") != std::string::npos ||
                                   line.find("onion") != std::string::npos || line.find("PoW") != std::string::npos;
    EXPECT_FALSE(line.find("[warn]") != std::string::npos && about_the_service) << line;
  }
  for (const std::string line : {"HiddenServiceMaxStreams 16\n", "HiddenServicePoWQueueRate 5\n"}) {
    const auto at = text->find(line);
    ASSERT_NE(at, std::string::npos) << line;
    std::string out_of_range = *text;
    out_of_range.replace(at, line.size() - 1, line.substr(0, line.find(' ')) + " -1");
    test::write_file(paths.torrc, out_of_range);
    EXPECT_FALSE(verify_config(paths.torrc, paths.torrc_defaults).valid) << out_of_range;
  }
}

bool listens_on(pid_t pid, std::uint16_t port) {
  const auto listeners = tcp_listeners(port);
  const auto own = socket_inodes_of(pid);
  return listeners && std::any_of(listeners->begin(), listeners->end(), [&](const TcpListener& l) {
    return std::find(own.begin(), own.end(), l.inode) != own.end();
  });
}

// Tor's SOCKS port stays the one an earlier start had (and the node was
// given) while it is free, across resets; a taken one gives way to Tor's
// choice.
TEST(RealTor, ALaterStartKeepsTheSocksPortWhileItIsFree) {
  SKIP_WITHOUT_NAMESPACE();
  test::DesktopHome home;
  const auto kept = static_cast<std::uint16_t>(test::free_port());
  {
    auto state = home.app.runtime->lock();
    state->seed_node_mode = true;
    state->tor_socks_port = kept;
  }
  home.write_config(test::node_config_text(test::free_port(), 28333));
  write_tor_settings(home.resources, 20);
  auto tor_pid = [&]() -> pid_t {
    RuntimeLock state = home.app.runtime->lock();
    return state->tor_child ? state->tor_child->pid() : 0;
  };
  spawn_tor_thread(home.app);
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] { return (first = tor_pid()) != 0 && listens_on(first, kept); }, 20s));

  reset_tor_identity(home.app);
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] { return (second = tor_pid()) != 0 && second != first && listens_on(second, kept); }, 20s));
  EXPECT_TRUE(process_gone(first));

  stop_tor(*home.app.runtime);
  EXPECT_TRUE(process_gone(second));
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kept);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  spawn_tor_thread(home.app);
  const TorPaths paths = tor_paths(home.data_root);
  // Tor runs on a port of its choosing: its control port opens.
  pid_t third = 0;
  ASSERT_TRUE(eventually([&] { return (third = tor_pid()) != 0 && std::filesystem::exists(paths.control_port_file); }, 20s));
  EXPECT_NE(test::read_file(paths.torrc).find("\nSocksPort 127.0.0.1:auto\n"), std::string::npos);
  EXPECT_FALSE(listens_on(third, kept));
  stop_tor(*home.app.runtime);
  EXPECT_TRUE(process_gone(third));
  ::close(taken);
}

TEST(RealTor, ADesktopKilledWithSigkillLeavesNoTorRunning) {
  SKIP_WITHOUT_NAMESPACE();
  test::TempDir dir;
  const auto pid_file = dir.path() / "tor.pid";
  SpawnSpec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe");
  spec.args = {"--stand-in-desktop", dir.path().string(), pid_file.string()};
  auto desktop = spawn_child(spec);
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(eventually([&] { return !test::read_file(pid_file).empty(); }));
  const pid_t tor = std::stoi(test::read_file(pid_file));
  EXPECT_FALSE(process_gone(tor));
  ASSERT_TRUE(desktop->kill());
  (void)desktop->wait();
  // Tor sees its owner's control connection close (and polls for the
  // owner's process as well).
  EXPECT_TRUE(eventually([&] { return process_gone(tor); }, 40s));
}

// The desktop for the test above: starts Tor the desktop's way, writes the
// Tor process's id once Tor has opened its control port, and waits to be
// killed.
int run_stand_in_desktop(const std::filesystem::path& folder, const std::filesystem::path& pid_file) {
  // Its files lie in the test's folder: nothing of it runs after SIGKILL.
  auto paths_of_app = std::make_shared<AppPaths>();
  paths_of_app->local_data_dir = folder / "data-home" / "org.qeln.desktop";
  paths_of_app->resource_dir = folder / "resources";
  const AppHandle app{std::make_shared<DesktopRuntime>(), paths_of_app, std::make_shared<WindowPort>()};
  app.runtime->lock()->seed_node_mode = true;
  test::write_file(folder / "resources" / "config" / "testnet.toml", test::node_config_text(test::free_port(), 28333));
  write_tor_settings(folder / "resources", 120);
  spawn_tor_thread(app);
  const TorPaths paths = tor_paths(*paths_of_app->local_data_dir / "node-runtime");
  std::optional<pid_t> tor;
  eventually([&] {
    RuntimeLock state = app.runtime->lock();
    if (state->tor_child) tor = state->tor_child->pid();
    return tor && std::filesystem::exists(paths.control_port_file);
  });
  // Time for the start to connect and take ownership.
  std::this_thread::sleep_for(1s);
  if (!tor) return 1;
  test::write_file(pid_file, std::to_string(*tor));
  for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace qeln::desktop

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--stand-in-desktop") {
    return qeln::desktop::run_stand_in_desktop(argv[2], argv[3]);
  }
  testing::InitGoogleTest(&argc, argv);
  qeln::desktop::test::enter_namespace_for_tests(qeln::desktop::has_debian_tor);
  return RUN_ALL_TESTS();
}
