// The hidden service in the desktop, with the stand-in Tor of fake_tor.h:
// the torrc and folders, the ready state and what the node child gets from
// it, stops and resets (also during a start) that leave no Tor running, and
// the failure texts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "logs/desktop_log.h"
#include "node/node_child.h"
#include "tor/tor_manager.h"
#include "tor/tor_service.h"

namespace qeln::desktop {
namespace {

using test::eventually;
using test::process_gone;

using namespace std::chrono_literals;



mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

struct TorHome : test::DesktopHome {
  int rpc_port = test::free_port();
  int p2p_port = test::free_port();
  std::filesystem::path record = dir.path() / "fake-tor-record.txt";
  std::filesystem::path node_env = dir.path() / "node-env.txt";
  std::filesystem::path tor_root = data_root / "tor";

  explicit TorHome(int bootstrap_seconds = 30) {
    set_rpc_port(rpc_port);
    app.runtime->lock()->seed_node_mode = true;
    write_config(test::node_config_text(rpc_port, p2p_port));
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), bin / "tor");
    test::write_file(resources / "config" / "desktop-network.toml",
                     fmt::format("[tor]\nprogram_dirs = [\"{}\"]\nbootstrap_seconds = {}\n", bin.string(),
                                 bootstrap_seconds));
    ::setenv("QELN_FAKE_TOR_RECORD", record.c_str(), 1);
    ::unsetenv("QELN_FAKE_TOR_PROGRESS");
    ::unsetenv("QELN_FAKE_TOR_AUTH");
    // The node: writes the Tor part of its environment and ends.
    install_node_script(fmt::format("env | grep '^QELN_TOR' > '{}'\nexit 0\n", node_env.string()));
  }
  ~TorHome() { stop_tor(*app.runtime); }

  // The lock is held for the whole look (a temporary in the loop's range
  // would be released before it).
  bool logged(std::string_view line) const {
    RuntimeLock state = app.runtime->lock();
    for (const auto& entry : state->log_lines) {
      if (entry.find(line) != std::string::npos) return true;
    }
    return false;
  }
  int log_count(std::string_view line) const {
    RuntimeLock state = app.runtime->lock();
    int n = 0;
    for (const auto& entry : state->log_lines) n += entry.find(line) != std::string::npos ? 1 : 0;
    return n;
  }
  std::optional<pid_t> tor_pid() const {
    RuntimeLock state = app.runtime->lock();
    if (!state->tor_child) return std::nullopt;
    return state->tor_child->pid();
  }
  std::optional<TorState> tor_state() const { return app.runtime->lock()->tor_state; }
  bool ready() const {
    RuntimeLock state = app.runtime->lock();
    return state->tor_state && state->tor_state->bootstrapped && state->tor_child && state->tor_phase != TorPhase::starting;
  }
  bool start_over() const {
    RuntimeLock state = app.runtime->lock();
    return state->tor_phase != TorPhase::starting && state->tor_phase != TorPhase::stopping;
  }
  // Starts the node; answers what Tor setting it got.
  std::string node_tor_env() const {
    std::filesystem::remove(node_env);
    (void)start_or_attach_node(app);
    return test::read_file(node_env);
  }
  int tor_starts() const { return log_count("Tor: started | "); }
};

TEST(TorService, AReadyTorCarriesTheNodeUntilItIsStopped) {
  TorHome home;
  EXPECT_EQ(home.node_tor_env(), "");  // started before Tor

  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.ready(); })) << home.tor_state().value_or(TorState{}).last_error.value_or("");
  const TorPaths paths = tor_paths(home.data_root);
  const std::string onion(test::read_file(paths.hidden_service / "hostname").substr(0, 62));
  std::uint16_t socks_port = 0;
  {
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_EQ(state->tor_state, (TorState{onion, std::nullopt, true}));
    socks_port = state->tor_socks_port;
  }
  EXPECT_NE(socks_port, 0);
  EXPECT_TRUE(home.logged("Tor: CGNAT detected, setting up Hidden Service automatically"));
  EXPECT_TRUE(home.logged(fmt::format("Tor: ready | onion_address=Some(\"{}\") bootstrapped=true", onion)));
  EXPECT_EQ(test::read_file(home.record),
            fmt::format("args=-f {} --defaults-torrc {}\n", paths.torrc.string(), paths.torrc_defaults.string()));
  // The hidden service forwards the node's P2P port from its config.
  EXPECT_NE(test::read_file(paths.torrc).find(fmt::format("\nHiddenServicePort {0} 127.0.0.1:{0}\n", home.p2p_port)),
            std::string::npos);
  for (const auto& folder : {paths.base, paths.data, paths.hidden_service}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(paths.torrc), 0600u);

  EXPECT_EQ(home.node_tor_env(), fmt::format("QELN_TOR_SOCKS_ADDR=127.0.0.1:{}\n", socks_port));

  // A further start while Tor runs does nothing.
  spawn_tor_thread(home.app);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(home.tor_starts(), 1);
  EXPECT_EQ(home.log_count("Tor: CGNAT detected"), 1);

  const pid_t pid = *home.tor_pid();
  stop_tor(*home.app.runtime);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(home.tor_state(), (TorState{onion, std::nullopt, false}));
  EXPECT_FALSE(home.tor_pid());
  EXPECT_EQ(home.node_tor_env(), "");  // a stopped Tor is no longer handed out
}

TEST(TorService, AnIdentityResetGivesANewAddressAndLeavesOneTor) {
  TorHome home;
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.ready(); }));
  const auto first = home.tor_state()->onion_address;
  const pid_t first_pid = *home.tor_pid();
  ASSERT_TRUE(first);

  EXPECT_EQ(test::run_command(home.app, "desktop_reset_tor_identity"), (test::Reply{true, "null"}));
  EXPECT_TRUE(process_gone(first_pid));
  EXPECT_TRUE(home.logged("Tor: onion identity reset requested by user"));
  ASSERT_TRUE(eventually([&] { return home.ready(); }));
  const auto second = home.tor_state()->onion_address;
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(home.tor_starts(), 2);

  // Tor keeps its identity across a plain restart.
  stop_tor(*home.app.runtime);
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.ready(); }));
  EXPECT_EQ(home.tor_state()->onion_address, second);
}

TEST(TorService, AStopOrResetDuringAStartLeavesNoTorOfThatStart) {
  TorHome home;
  ::setenv("QELN_FAKE_TOR_PROGRESS", "50", 1);
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.tor_pid().has_value(); }));
  const pid_t starting = *home.tor_pid();
  stop_tor(*home.app.runtime);
  EXPECT_TRUE(process_gone(starting));
  ASSERT_TRUE(eventually([&] { return home.start_over(); }));
  EXPECT_FALSE(home.tor_state());  // the cancelled start stores nothing
  EXPECT_FALSE(home.tor_pid());
  EXPECT_TRUE(home.logged("Tor start cancelled: Tor was stopped or reset meanwhile"));

  // A reset during a start: the start gives up and one new start follows.
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.tor_pid().has_value(); }));
  const pid_t before_reset = *home.tor_pid();
  reset_tor_identity(home.app);
  EXPECT_TRUE(process_gone(before_reset));
  ASSERT_TRUE(eventually([&] { return home.tor_pid().has_value() && *home.tor_pid() != before_reset; }));
  EXPECT_EQ(home.tor_starts(), 3);
  stop_tor(*home.app.runtime);
  ASSERT_TRUE(eventually([&] { return home.start_over(); }));
  EXPECT_EQ(home.tor_starts(), 3);
  EXPECT_FALSE(home.tor_pid());
}

TEST(TorService, FailedStartsAreReportedAndKillTheirTor) {
  struct Case {
    const char* progress;
    const char* auth;
    std::string error;
    std::string hostname = "";  // left in the hidden-service folder before the start
  };
  const std::string kNotAnOnion =
      "the hidden service's hostname file holds no v3 onion address (56 base32 characters and .onion)";
  const Case cases[] = {
      {"50", "", "Tor did not finish bootstrapping within 1s (last response: 250-status/bootstrap-phase=NOTICE "
                 "BOOTSTRAP PROGRESS=50 TAG=done SUMMARY=\"Done\"\\x0D\\x0A250 OK)"},
      {"100", "refuse",
       "control port authentication failed: 515 Authentication failed: Safe cookie response did not match expected "
       "value."},
      // What the page would show raw: control characters, markup, 700 characters.
      {"100", "", kNotAnOnion, "\x1b[31m<img src=x onerror=alert(1)>" + std::string(700, 'a') + ".onion\n"},
  };
  for (const Case& c : cases) {
    TorHome home(1);
    ::setenv("QELN_FAKE_TOR_PROGRESS", c.progress, 1);
    ::setenv("QELN_FAKE_TOR_AUTH", c.auth, 1);
    if (!c.hostname.empty()) {
      const auto service = tor_paths(home.data_root).hidden_service;
      std::filesystem::create_directories(service);
      test::write_file(service / "hostname", c.hostname);
    }
    spawn_tor_thread(home.app);
    ASSERT_TRUE(eventually([&] { return home.tor_pid().has_value() || home.tor_state().has_value(); }));
    const auto pid = home.tor_pid();
    ASSERT_TRUE(eventually([&] { return home.tor_state().has_value(); }));
    const TorState state = home.tor_state().value_or(TorState{});
    EXPECT_EQ(state.last_error.value_or("<none>"), c.error);
    EXPECT_FALSE(state.bootstrapped || state.onion_address);
    EXPECT_TRUE(home.logged("Tor: setup failed: " + c.error));
    EXPECT_FALSE(home.tor_pid());
    if (pid) {
      EXPECT_TRUE(process_gone(*pid));
    }
    EXPECT_EQ(home.app.runtime->lock()->tor_socks_port, 0);
  }

  TorHome home;
  test::write_file(home.resources / "config" / "desktop-network.toml", "[tor]\nprogram_dirs = []\n");
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.tor_state().has_value(); }));
  EXPECT_EQ(home.tor_state()->last_error,
            "no Tor program found (looked for `tor` in no folder) and no Tor bundle is configured (tor.bundle_url)");
}

// A FIFO where Tor's hostname file belongs is never waited on: the start
// fails at once with what is wrong, and later starts (a seed run's, or Reset
// Onion Identity, which makes the service anew) run as ever.
TEST(TorService, AFifoAsTheHostnameFileFailsTheStartWithoutHoldingLaterOnes) {
  TorHome home(5);
  const auto service = tor_paths(home.data_root).hidden_service;
  std::filesystem::create_directories(service);
  ASSERT_EQ(::mkfifo((service / "hostname").c_str(), 0600), 0);
  const std::string error = "the hidden service's hostname file could not be read: not a regular file (FIFO)";
  for (int start = 1; start <= 2; ++start) {
    spawn_tor_thread(home.app);
    ASSERT_TRUE(eventually([&] { return home.log_count("Tor: setup failed: ") == start && home.start_over(); }, 20s))
        << "start " << start;
    EXPECT_EQ(home.tor_state().value_or(TorState{}).last_error, error);
    EXPECT_EQ(home.app.runtime->lock()->tor_phase, TorPhase::failed);
    EXPECT_FALSE(home.tor_pid());
    EXPECT_EQ(home.log_count("Tor: setup failed: " + error), start);
  }
  reset_tor_identity(home.app);
  ASSERT_TRUE(eventually([&] { return home.ready(); }, 20s)) << home.tor_state().value_or(TorState{}).last_error.value_or("");
  EXPECT_TRUE(home.tor_state()->onion_address);
  EXPECT_TRUE(std::filesystem::is_regular_file(service / "hostname"));
}

TEST(TorService, NoTorStartsWhileSeedModeIsOff) {
  TorHome home;
  home.app.runtime->lock()->seed_node_mode = false;
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.logged("Tor: not started: seed node mode is off"); }));
  reset_tor_identity(home.app);
  ASSERT_TRUE(eventually([&] { return home.log_count("Tor: not started: seed node mode is off") == 2; }));
  EXPECT_EQ(home.tor_starts(), 0);
  EXPECT_FALSE(home.tor_pid() || home.tor_state());
}

TEST(TorService, ATorThatEndsByItselfIsNoLongerReady) {
  TorHome home;
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.ready(); }));
  const pid_t pid = *home.tor_pid();
  // Seed mode off meanwhile, so Tor is not wanted and is not started again
  // by itself: the next start is the test's.
  home.app.runtime->lock()->seed_node_mode = false;
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !home.tor_pid(); }));
  EXPECT_FALSE(home.tor_state()->bootstrapped);
  EXPECT_TRUE(home.logged("Tor: process ended | status=signal: 9 (SIGKILL)"));
  EXPECT_EQ(home.node_tor_env(), "");
  EXPECT_FALSE(home.logged("Tor: ended by itself; starting it again"));
  // The next start brings it back.
  home.app.runtime->lock()->seed_node_mode = true;
  spawn_tor_thread(home.app);
  ASSERT_TRUE(eventually([&] { return home.ready(); }));
}

// Besides its folders and ports, the torrc bounds what one Tor client can
// open on the hidden service: the node cannot tell Tor clients apart.
TEST(TorManager, TorrcCarriesTheFoldersQuotedThePortsChosenAtStartAndTheLimitsOfOneClient) {
  const TorPaths paths = tor_paths("/home/u/data \"root\"\\x");
  auto text = torrc_text(paths, 28333, 4242);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "DataDirectory \"/home/u/data \\\"root\\\"\\\\x/tor/data\"\n"
            "SocksPort 127.0.0.1:auto\n"
            "ControlPort 127.0.0.1:auto\n"
            "ControlPortWriteToFile \"/home/u/data \\\"root\\\"\\\\x/tor/data/control_port\"\n"
            "CookieAuthentication 1\n"
            "HiddenServiceDir \"/home/u/data \\\"root\\\"\\\\x/tor/data/onion_service\"\n"
            "HiddenServicePort 28333 127.0.0.1:28333\n"
            "HiddenServiceMaxStreams 16\n"
            "HiddenServiceMaxStreamsCloseCircuit 1\n"
            "HiddenServiceEnableIntroDoSDefense 1\n"
            "HiddenServiceEnableIntroDoSRatePerSec 10\n"
            "HiddenServiceEnableIntroDoSBurstPerSec 20\n"
            "HiddenServicePoWDefensesEnabled 1\n"
            "HiddenServicePoWQueueRate 5\n"
            "HiddenServicePoWQueueBurst 10\n"
            "AvoidDiskWrites 1\n"
            "__OwningControllerProcess 4242\n");
  // A SOCKS port asked for.
  auto kept = torrc_text(paths, 28333, 4242, 39050);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_NE(kept->find("\nSocksPort 127.0.0.1:39050\n"), std::string::npos);
  // A line break in a folder name would add torrc lines of its own.
  auto refused = torrc_text(tor_paths("/home/u/x\nSocksPort 0.0.0.0:9050"), 28333, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the Tor folder path /home/u/x\\x0ASocksPort 0.0.0.0:9050/tor/data holds control characters");
}

TEST(TorManager, HostnameFileGivesAV3OnionNameNoneOrAFailure) {
  const std::string name = std::string(50, 'a') + "bcd237.onion";
  struct Case {
    std::optional<std::string> file;  // none: no hostname file
    std::optional<std::string> address;
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {name + "\n", name, false},
      {" \n\t", std::nullopt, false},
      {"", std::nullopt, false},
      {"abc.onion\n", std::nullopt, true},
      {std::string(55, 'a') + ".onion", std::nullopt, true},
      {std::string(57, 'a') + ".onion", std::nullopt, true},
      {std::string(56, 'A') + ".onion", std::nullopt, true},   // Tor writes lower case
      {std::string(55, 'a') + "1.onion", std::nullopt, true},  // 1 is no base32 digit
      {std::string(56, 'a') + ".onion.evil", std::nullopt, true},
      {name + "\n" + name + "\n", std::nullopt, true},
      {std::string(55, 'a') + "\x01.onion", std::nullopt, true},
      {std::string(4096, ' ') + name, std::nullopt, true},  // past the cap
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.file) test::write_file(dir.path() / "hostname", *c.file);
    const auto read = read_onion_hostname(dir.path());
    const std::string label = c.file ? c.file->substr(0, 70) : "<no file>";
    ASSERT_EQ(!read, c.fails) << label;
    if (read) EXPECT_EQ(*read, c.address) << label;
  }
}

}  // namespace
}  // namespace qeln::desktop
