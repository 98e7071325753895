// Whole-program tests: the real qeln-node (or a stand-in script) started,
// attached to and stopped through the real dispatcher, under a temporary
// data home on free loopback ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "commands/dispatcher.h"
#include "desktop_fixture.h"
#include "ledger/block.h"
#include "ledger/consensus.h"
#include "ledger/descriptor.h"
#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "node/node_child.h"
#include "node/probe.h"
#include "runtime/config.h"
#include "node_home.h"
#include "test_http_server.h"

namespace qeln::desktop {
namespace {

using test::bootstrap_json;
using test::DesktopHome;
using test::NodeHome;
using test::process_gone;
using test::Reply;
using test::run_command;

class NodeChild : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QELN_TOR_SOCKS_ADDR", "192.0.2.1:9050", 1); }
  void TearDown() override { ::unsetenv("QELN_TOR_SOCKS_ADDR"); }
};

TEST_F(NodeChild, BootstrapStartsTheNodeReportsItAndShutdownLeavesNoProcess) {
  NodeHome home;
  const int port = home.rpc_port;
  EXPECT_EQ(run_command(home.app, "desktop_bootstrap"),
            (Reply{true, bootstrap_json(port, true, "QELN node started.", true)}));
  const auto pid = home.child_pid();
  ASSERT_TRUE(pid);

  // Command line, working directory, environment and standard streams.
  const std::string record = test::read_file(home.record);
  const std::string root = home.data_root.string();
  EXPECT_NE(record.find(fmt::format("args=--config {} --serve 127.0.0.1:{} chain.json\n",
                                    home.config_path().string(), port)),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("cwd=" + root + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("stdin=/dev/null\n"), std::string::npos) << record;
  // Its output goes through the desktop, which keeps its files within bound.
  EXPECT_NE(record.find("stdout=pipe:["), std::string::npos) << record;
  EXPECT_NE(record.find(fmt::format("QELN_DESKTOP_PARENT_PID={}\nQELN_LOG_DIR={}\nend\n", ::getpid(), root)),
            std::string::npos)
      << record;
  EXPECT_EQ(record.find("QELN_TOR_SOCKS_ADDR"), std::string::npos) << record;
  EXPECT_TRUE(std::filesystem::exists(home.data_root / "data" / "testnet" / "chain.json"));
  EXPECT_EQ(std::filesystem::status(home.data_root).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  EXPECT_EQ(run_command(home.app, "desktop_status"),
            (Reply{true, fmt::format(R"j({{"rpc_ready":true,"rpc_url":"http://127.0.0.1:{}/api/status","dashboard_url":"http://127.0.0.1:{}/","started_by_app":true,"last_error":null}})j",
                                     port, port)}));
  const Reply diagnostics = run_command(home.app, "desktop_diagnostics");
  ASSERT_TRUE(diagnostics.ok) << diagnostics;
  EXPECT_NE(diagnostics.json.find(fmt::format(
                R"j("node_binary_path":"{}","rpc_url":"http://127.0.0.1:{}","dashboard_url":"http://127.0.0.1:{}/","data_dir":"{}","config_path":"{}","desktop_log_path":"{}/desktop.log","node_log_path":"{}/node.log","crash_log_path":"{}/crash.log","last_error":null,"started_by_app":true,"warnings":[],"update_required":false,"update_download_url":null,"restart_count":0,"last_crash_error":null,"rpc_ready":true,"restart_in_seconds":null,"restart_attempt":null,"start_failure":null,"start_failure_repeats":null,"rpc_silent":false,"waiting_for_port":false,"node_stopped_for_update":false}})j",
                home.node_path().string(), port, port, root, home.config_path().string(), root, root, root)),
            std::string::npos)
      << diagnostics;
  const Reply seed = run_command(home.app, "desktop_seed_status");
  ASSERT_TRUE(seed.ok) << seed;
  EXPECT_TRUE(seed.json.starts_with(R"j({"running":true,"height":0,"tip_hash":")j")) << seed;
  EXPECT_NE(seed.json.find(R"j(","peer_count":0,"last_peer":null,"sync_status":"Online (No Peers)","uptime_seconds":)j"),
            std::string::npos)
      << seed;

  // A second start (the page's, after the start-up thread's) finds the
  // desktop's own child answering: no outside node, no second process.
  const std::size_t before_second = home.app.runtime->lock()->log_lines.size();
  EXPECT_EQ(run_command(home.app, "desktop_bootstrap"),
            (Reply{true, bootstrap_json(port, true, "QELN node is ready.", true)}));
  EXPECT_EQ(home.spawns(), 1);
  const auto second_lines = test::log_messages(*home.app.runtime, before_second);
  EXPECT_EQ(std::count(second_lines.begin(), second_lines.end(), "external QELN node already reachable; reusing it"),
            0);
  const Reply own = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(own.json.find(R"j("started_by_app":true,"warnings":[],)j"), std::string::npos) << own;

  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_FALSE(home.child_pid());
  const Reply status = run_command(home.app, "desktop_status");
  EXPECT_TRUE(status.json.starts_with(R"j({"rpc_ready":false,)j")) << status;
  const Reply down = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(down.json.find(R"j("warnings":["Node RPC is not reachable on configured localhost port."])j"),
            std::string::npos)
      << down;
  EXPECT_EQ(run_command(home.app, "desktop_seed_status"),
            (Reply{true, R"j({"running":false,"height":null,"tip_hash":null,"cumulative_work":null,"peer_count":null,"last_peer":null,"sync_status":"Offline","uptime_seconds":null,"public_reachability":"Unknown (not checked)","last_error":null,"restart_count":0})j"}));
  const std::string log = test::read_file(home.data_root / "desktop.log");
  for (const char* line : {"] [desktop] bootstrap requested | rpc=", "] [desktop] initial chain created: ",
                           "] [desktop] desktop version | app=0.4.5 node=0.4.5 commit=",
                           "] [desktop] QELN node ready and dashboard reachable\n",
                           "] [desktop] shutting down child QELN node\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// What each descriptor of a process refers to, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  const std::filesystem::path dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// Descriptors the desktop holds without close-on-exec (a library's, or a
// pipe its launcher handed it) never reach the node: it has its standard
// streams, and what it opened itself.
TEST_F(NodeChild, TheChildGetsOnlyItsStandardStreams) {
  NodeHome home;
  int launcher_pipe[2];
  ASSERT_EQ(::pipe(launcher_pipe), 0);
  const std::filesystem::path marker = home.dir.path() / "desktop-only.txt";
  test::write_file(marker, "the desktop's own file\n");
  const int file = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const auto ours = descriptors_of(::getpid());
  const std::string pipe_name = ours.at(launcher_pipe[1]);

  ASSERT_TRUE(run_command(home.app, "desktop_bootstrap").ok);
  const auto pid = home.child_pid();
  ASSERT_TRUE(pid);
  const auto theirs = descriptors_of(*pid);
  EXPECT_EQ(theirs.at(0), "/dev/null");
  // Pipes to the desktop, which writes them to their files.
  EXPECT_TRUE(theirs.at(1).starts_with("pipe:") && theirs.at(1) != pipe_name) << theirs.at(1);
  EXPECT_TRUE(theirs.at(2).starts_with("pipe:") && theirs.at(2) != theirs.at(1)) << theirs.at(2);
  for (const auto& [fd, target] : theirs) {
    if (fd <= 2) continue;
    // The node's own: sockets, event and poll descriptors, its pipes, its files.
    const bool own = target.starts_with("socket:") || target.starts_with("anon_inode:") ||
                     (target.starts_with("pipe:") && target != pipe_name) ||
                     target.starts_with(home.data_root.string() + "/");
    EXPECT_TRUE(own) << "fd " << fd << " -> " << target;
    EXPECT_NE(target, marker.string()) << fd;
  }
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  ::close(launcher_pipe[0]);
  ::close(launcher_pipe[1]);
  ::close(file);
}

TEST_F(NodeChild, TwoStartsAtOnceStartOneNode) {
  NodeHome home;
  Reply first;
  Reply second;
  std::thread a([&] { first = run_command(home.app, "desktop_bootstrap"); });
  std::thread b([&] { second = run_command(home.app, "desktop_bootstrap"); });
  a.join();
  b.join();
  EXPECT_TRUE(first.ok && second.ok) << first << "\n" << second;
  EXPECT_NE(first.json.find(R"j("success":true)j"), std::string::npos) << first;
  EXPECT_NE(second.json.find(R"("success":true)"), std::string::npos) << second;
  EXPECT_EQ(home.spawns(), 1);
  const auto pid = home.child_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  EXPECT_TRUE(process_gone(*pid));
}

// The desktop knows that no node holds the port: that is the cause it
// gives, kept and counted like any other start failure.
TEST_F(NodeChild, APortHeldByAnotherServerIsNamedAsTheCauseWithoutAStart) {
  NodeHome home;
  TestHttpServer holder;
  home.set_rpc_port(holder.port());
  holder.raw("/api/status", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!");
  const std::string cause = fmt::format("something other than a QELN node answers on 127.0.0.1:{}", holder.port());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), (Reply{false, "\"" + cause + "\""}));
  EXPECT_EQ(home.spawns(), 0);
  RuntimeLock state = home.app.runtime->lock();
  EXPECT_EQ(state->last_error, cause);
  EXPECT_EQ(state->start_failure, cause);
  EXPECT_EQ(state->start_failure_repeats, 2u);
  EXPECT_TRUE(state->rpc_port_held_by_other);
  EXPECT_FALSE(state->start_in_progress);
}

// The desktop's own node that runs but answers slower than the probe is no
// other program and not "not running": a start waits for it, then says so.
TEST_F(NodeChild, ItsOwnNodeThatStallsIsWaitedForAndNamedNotAnotherProgram) {
  NodeHome home;
  // A stand-in that takes connections on the RPC port (as a node's acceptor
  // does) and never answers.
  home.install_wrapped_node(fmt::format(
      "exec python3 -c 'import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, "
      "socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", {})); s.listen(16); held=[]\n"
      "while True: held.append(s.accept())'\n",
      home.rpc_port));
  const std::string stalled = fmt::format("QELN node runs but does not answer on 127.0.0.1:{} within 2 s", home.rpc_port);
  // Recorded as the desktop's child (a start's own wait would end it at its
  // readiness limit).
  home.app.runtime->lock()->node_child.reset();
  SpawnSpec spec;
  spec.program = home.node_path();
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  {
    RuntimeLock state = home.app.runtime->lock();
    state->node_child = std::move(*child);
    state->started_by_app = true;
  }
  ASSERT_TRUE(test::eventually([&] { return probe_node_rpc(fmt::format("127.0.0.1:{}", home.rpc_port)) ==
                                            ProbeOutcome::silent; }));
  const Reply diagnostics = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(diagnostics.json.find(R"j("rpc_ready":false,)j"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.json.find(R"j("rpc_silent":true,"waiting_for_port":false,)j"), std::string::npos) << diagnostics;
  EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), (Reply{false, "\"" + stalled + "\""}));
  {
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_EQ(state->last_error, stalled);
    EXPECT_FALSE(state->rpc_port_held_by_other);
    ASSERT_TRUE(state->node_child);
    EXPECT_EQ(state->node_child->pid(), pid);  // left running
  }
  const auto lines = test::log_messages(*home.app.runtime, 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "node process already spawned by desktop app, waiting"), lines.end());
  EXPECT_TRUE(stop_managed_node(*home.app.runtime));
}

// A FIFO where the child's output file goes would hold the start in open()
// for good (and the page would call it a busy port): the start fails at
// once, naming the file.
TEST_F(NodeChild, AFifoAtTheChildsOutputFileFailsTheStartAtOnce) {
  NodeHome home;
  std::filesystem::create_directories(home.data_root);
  const auto out = node_stdout_path(home.data_root);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  const std::string error = fmt::format("stdout log dosyasi acilamadi: {} is not a regular file", out.string());
  auto started = std::async(std::launch::async, [&] { return run_command(home.app, "desktop_bootstrap"); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start hangs";
  EXPECT_EQ(started.get(), (Reply{false, "\"" + error + "\""}));
  EXPECT_EQ(home.spawns(), 0);
  RuntimeLock state = home.app.runtime->lock();
  EXPECT_EQ(state->start_failure, error);
  EXPECT_FALSE(state->start_in_progress);
}

TEST_F(NodeChild, ANodeThatDiesDuringStartIsReportedAtOnceWithItsExitText) {
  const struct {
    const char* script;
    const char* expected;
    const char* crash;  // what the diagnostics' Last Crash shows
  } cases[] = {
      {"echo 'chain broken' >&2\nexit 3\n",
       "QELN node exited during start-up (exit code: 3); last output: chain broken",
       "node process exited unexpectedly: exit code: 3"},
      {"echo starting\nkill -9 $$\n", "QELN node exited during start-up (signal: 9 (SIGKILL)); last output: starting",
       "node process exited unexpectedly: signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    NodeHome home;
    home.install_node_script(c.script);
    EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), (Reply{false, "\"" + std::string(c.expected) + "\""}));
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_EQ(state->last_error, c.expected);
    EXPECT_EQ(state->last_crash_error, c.crash);
    EXPECT_FALSE(state->node_child);
    EXPECT_FALSE(state->started_by_app);
  }
}

// Why starts fail is kept while they keep failing, counted while the cause
// repeats, replaced by another cause, left by a cancelled start and cleared
// by a start that brings a node; the diagnostics report it while no node
// answers.
TEST_F(NodeChild, AFailedStartsCauseIsKeptAndCountedUntilAStartBringsANode) {
  NodeHome home;
  const std::string missing = "QELN node binary bulunamadi. scripts/build_desktop ile release binary hazirlayin.";
  const std::string dying = "QELN node exited during start-up (exit code: 3); last output: chain broken";
  const auto failure = [&] {
    RuntimeLock state = home.app.runtime->lock();
    return std::pair(state->start_failure, state->start_failure_repeats);
  };
  std::filesystem::remove(home.node_path());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run_command(home.app, "desktop_bootstrap"), (Reply{false, "\"" + missing + "\""}));
  EXPECT_EQ(failure(), std::pair(std::optional(missing), 2u));
  const Reply diagnostics = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(diagnostics.json.find(fmt::format(R"j("start_failure":"{}","start_failure_repeats":2)j", missing)),
            std::string::npos)
      << diagnostics.json;
  {
    RuntimeLock state = home.app.runtime->lock();
    note_start_outcome(*state, std::unexpected(std::string(kStartCancelledText)));
  }
  EXPECT_EQ(failure(), std::pair(std::optional(missing), 2u));

  home.install_node_script("echo 'chain broken' >&2\nexit 3\n");
  EXPECT_FALSE(run_command(home.app, "desktop_bootstrap").ok);
  EXPECT_EQ(failure(), std::pair(std::optional(dying), 1u));

  home.install_wrapped_node();
  EXPECT_TRUE(run_command(home.app, "desktop_bootstrap").ok);
  EXPECT_EQ(failure(), std::pair(std::optional<std::string>(), 0u));
  EXPECT_NE(run_command(home.app, "desktop_diagnostics").json.find(R"j("start_failure":null,"start_failure_repeats":null)j"),
            std::string::npos);
  EXPECT_TRUE(stop_managed_node(*home.app.runtime));
}

// The home's node configuration with its RPC listen address on `host`, the
// port kept.
void write_config_serving_rpc_on(NodeHome& home, const std::string& host) {
  std::string config = test::node_config_text(home.rpc_port, home.p2p_port);
  const std::string rpc_line = "[rpc]\nlisten_addr = \"127.0.0.1:";
  config.replace(config.find(rpc_line), rpc_line.size(), "[rpc]\nlisten_addr = \"" + host + ":");
  home.write_config(config);
}

TEST_F(NodeChild, TorSocksAddressOnlyWhenTorIsReadyAndRpcBindStaysOnLoopback) {
  NodeHome home;
  write_config_serving_rpc_on(home, "0.0.0.0");
  home.install_node_script(fmt::format("env | grep '^QELN_TOR' > '{}'\necho \"$*\" >> '{}'\nexit 0\n",
                                       home.record.string(), home.record.string()));
  {
    RuntimeLock state = home.app.runtime->lock();
    state->tor_state = TorState{std::nullopt, std::nullopt, true};
    state->tor_socks_port = 9150;
  }
  const Reply reply = run_command(home.app, "desktop_bootstrap");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(test::read_file(home.record),
            fmt::format("QELN_TOR_SOCKS_ADDR=127.0.0.1:9150\n--config {} --serve 127.0.0.1:{} chain.json\n",
                        home.config_path().string(), home.rpc_port));
  const std::string log = test::read_file(home.data_root / "desktop.log");
  EXPECT_NE(log.find(fmt::format("node config rpc.listen_addr 0.0.0.0:{} is not a loopback address; ignored",
                                 home.rpc_port)),
            std::string::npos)
      << log;
}

// A loopback RPC address of the node configuration other than 127.0.0.1:
// the node is given it, and the desktop probes and shows the same address.
TEST_F(NodeChild, TheNodeIsProbedWhereItsConfigurationHasItServe) {
  NodeHome home;
  write_config_serving_rpc_on(home, "127.0.0.2");
  const std::string addr = fmt::format("127.0.0.2:{}", home.rpc_port);
  const Reply started = run_command(home.app, "desktop_bootstrap");
  EXPECT_EQ(started, (Reply{true, fmt::format(R"j({{"success":true,"message":"QELN node started.","rpc_url":"http://{}/api/status","dashboard_url":"http://{}/","started_by_app":true,"update_required":false,"update_download_url":null}})j",
                                              addr, addr)}));
  EXPECT_NE(test::read_file(home.record).find(fmt::format("--serve {} chain.json\n", addr)), std::string::npos);
  EXPECT_EQ(home.app.runtime->lock()->rpc_addr, addr);
  const Reply status = run_command(home.app, "desktop_status");
  EXPECT_TRUE(status.json.starts_with(fmt::format(R"j({{"rpc_ready":true,"rpc_url":"http://{}/api/status",)j", addr)))
      << status;
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
}

TEST_F(NodeChild, AStopDuringAStartWins) {
  NodeHome home;
  home.install_node_script("exec sleep 60\n");
  Reply start;
  std::thread starter([&] { start = run_command(home.app, "desktop_bootstrap"); });
  std::optional<pid_t> pid;
  ASSERT_TRUE(test::eventually([&] { return (pid = home.child_pid()).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
  starter.join();
  EXPECT_EQ(start, (Reply{false, "\"QELN node start cancelled: a stop was requested.\""}));
  EXPECT_TRUE(process_gone(*pid));
  RuntimeLock state = home.app.runtime->lock();
  EXPECT_FALSE(state->node_wanted);
  EXPECT_FALSE(state->start_in_progress);
}

// Stopping the desktop's own node (Stop, and the program's exit) asks it to
// end with SIGTERM, so it can write what it holds, and waits for it; only a
// node that has not ended within the grace (the node's own exit wait and a
// margin) is killed. The cases run side by side, so the grace is waited out
// once.
TEST_F(NodeChild, AStopAsksTheNodeToEndAndKillsItOnlyAfterTheGrace) {
  static_assert(kNodeStopGrace > kExitWriteWait);
  const struct {
    const char* what;
    const char* on_term;
    bool exit_path;  // the program's exit rather than desktop_shutdown
    bool ends_itself;
  } cases[] = {
      {"Stop, a node that ends", "echo TERM >> got; echo flushed >> got; exit 0", false, true},
      {"Stop, a node that ignores it", "echo TERM >> got", false, false},
      {"exit, a node that ends", "echo TERM >> got; echo flushed >> got; exit 0", true, true},
      {"exit, a node that ignores it", "echo TERM >> got", true, false},
  };
  std::vector<std::thread> runs;
  for (const auto& c : cases) {
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.what);
      DesktopHome home;
      SpawnSpec spec;
      spec.program = "/bin/sh";
      spec.working_dir = home.dir.path();
      spec.args = {"-c", std::string("trap '") + c.on_term + "' TERM; touch ready; while :; do sleep 0.05; done"};
      auto child = spawn_child(spec);
      ASSERT_TRUE(child) << child.error();
      const pid_t pid = child->pid();
      ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(home.dir.path() / "ready"); }));
      {
        RuntimeLock state = home.app.runtime->lock();
        state->node_child = std::move(*child);
        state->started_by_app = true;
        state->node_wanted = true;
      }
      const auto begun = std::chrono::steady_clock::now();
      if (c.exit_path) {
        stop_children_for_exit(*home.app.runtime);
      } else {
        EXPECT_EQ(run_command(home.app, "desktop_shutdown"), (Reply{true, "null"}));
      }
      const auto took = std::chrono::steady_clock::now() - begun;
      EXPECT_TRUE(process_gone(pid));  // ended and reaped before the stop returned
      EXPECT_EQ(test::read_file(home.dir.path() / "got"), c.ends_itself ? "TERM\nflushed\n" : "TERM\n");
      if (!c.ends_itself) {
        EXPECT_GE(took, kNodeStopGrace);
      }
      RuntimeLock state = home.app.runtime->lock();
      EXPECT_FALSE(state->node_child);
      EXPECT_FALSE(state->node_wanted);
    });
  }
  for (auto& run : runs) run.join();
}

// A block whose parent no chain holds (so the node parks it and writes it
// behind), meeting its own difficulty of 1.
Block orphan_block() {
  Block block = build_genesis_block();
  block.header.prev_hash = std::string(64, 'a');
  block.header.height = 1;
  block.header.timestamp += 300;
  block.header.difficulty = 1;
  mine_nonce(block.header);
  return block;
}

// A peer's push of `block` to the node's P2P port, with the node's reply
// (empty when none came).
std::string push_block(int port, const Block& block) {
  std::string data;
  serialize_block_compact(block, data);
  const std::string payload =
      fmt::format(R"({{"Block":{{"network_magic":{},"height":{},"hash":"{}","tx_count":{},"data":{}}}}})",
                  kDefaultNetworkMagic, block.header.height, block_hash_hex(block.header), block.transactions.size(),
                  json::to_json(data));
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<char>(kDefaultNetworkMagic >> (24 - 8 * i));
    frame[4 + i] = static_cast<char>(payload.size() >> (24 - 8 * i));
  }
  frame += payload;
  const Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval wait{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return {};
  std::string reply;
  char buffer[4096];
  for (ssize_t n; reply.size() < 8 && (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// The node's own exit waits (up to its exit wait) for what it writes behind
// and for the state files' locks. A node whose exit takes 3 s, because
// another process holds the lock of the orphan file it flushes (a real
// flock, as another program writing it would hold), is not killed: it ends
// by itself with code 0, and the orphan it held lands in the file.
TEST_F(NodeChild, ANodeWhoseExitWaitsForAStateFileLockEndsByItselfWithItsFlush) {
  NodeHome home;
  ASSERT_TRUE(run_command(home.app, "desktop_bootstrap").ok);
  const Block orphan = orphan_block();
  const std::string hash = block_hash_hex(orphan.header);
  ASSERT_FALSE(push_block(home.p2p_port, orphan).empty());
  // The node's state files lie in its data folder.
  const auto folder = home.data_root / "data" / "testnet";
  const auto orphans = folder / "orphans.json";
  // From here the write behind the park, and the exit's flush, wait for us.
  const Descriptor lock(::open((folder / ".orphans.json.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const bool written_before = test::read_file(orphans).find(hash) != std::string::npos;
  std::optional<ChildProcess> child;
  {
    RuntimeLock state = home.app.runtime->lock();
    child = begin_stop_managed_node(*state);
  }
  ASSERT_TRUE(child);
  constexpr auto kHeld = std::chrono::seconds(3);
  std::thread holder([&] {
    std::this_thread::sleep_for(kHeld);
    ::flock(lock.get(), LOCK_UN);
  });
  const auto begun = std::chrono::steady_clock::now();
  const Status stopped = kill_and_wait(*child);
  const auto took = std::chrono::steady_clock::now() - begun;
  holder.join();
  EXPECT_TRUE(stopped) << stopped.error();
  const auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(exit_status_text(*status), "exit code: 0");
  EXPECT_GE(took, kHeld);
  EXPECT_NE(test::read_file(orphans).find(hash), std::string::npos) << "written before the stop: " << written_before;
}

TEST_F(NodeChild, TheUpdateGateRefusesAndStopsAnOutdatedNode) {
  TestHttpServer updates;
  updates.json("/update.json", R"j({"latest_version":"0.4.5","download_url":"https://example.invalid/old"})j");
  NodeHome home(updates.url("/update.json"));
  const int port = home.rpc_port;
  EXPECT_EQ(run_command(home.app, "desktop_bootstrap"),
            (Reply{true, bootstrap_json(port, true, "QELN node started.", true)}));
  const auto pid = home.child_pid();
  ASSERT_TRUE(pid);

  // A newer release appears; the cache is 30 minutes, so pretend it ran out.
  updates.json("/update.json", R"j({"latest_version":"v0.5.0","download_url":"https://example.invalid/new"})j");
  home.app.runtime->lock()->last_update_check.reset();
  const Reply diagnostics = run_command(home.app, "desktop_diagnostics");
  EXPECT_NE(diagnostics.json.find(
                R"j("started_by_app":false,"warnings":[],"update_required":true,"update_download_url":"https://example.invalid/new")j"),
            std::string::npos)
      << diagnostics;
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_FALSE(home.child_pid());

  EXPECT_EQ(run_command(home.app, "desktop_bootstrap"),
            (Reply{true, bootstrap_json(port, false, "Yeni bir QELN sürümü yayınlandı. Devam etmek için güncelleyin.",
                                        false, "https://example.invalid/new")}));
  EXPECT_EQ(home.spawns(), 1);
  {
    RuntimeLock state = home.app.runtime->lock();
    EXPECT_FALSE(state->node_wanted);
    EXPECT_TRUE(state->stop_requested);
  }

  // The page polls the diagnostics in the update state: each poll stops the
  // (absent) node, and the log says so once.
  const std::size_t from = home.app.runtime->lock()->log_lines.size();
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_NE(run_command(home.app, "desktop_diagnostics").json.find(R"j("update_required":true)j"),
              std::string::npos);
  }
  const auto polled = test::log_messages(*home.app.runtime, from);
  EXPECT_EQ(std::count(polled.begin(), polled.end(), "shutdown requested but no managed child process exists"), 1);
  // A node ran and was stopped for the release: the update screen says so.
  EXPECT_NE(run_command(home.app, "desktop_diagnostics").json.find(R"j("node_stopped_for_update":true})j"),
            std::string::npos);

  // Announced before any node ran: none was stopped.
  NodeHome fresh(updates.url("/update.json"));
  EXPECT_FALSE(run_command(fresh.app, "desktop_bootstrap").json.find(R"j("update_required":true)j") ==
               std::string::npos);
  EXPECT_EQ(fresh.spawns(), 0);
  const Reply refused = run_command(fresh.app, "desktop_diagnostics");
  EXPECT_NE(refused.json.find(R"j("update_required":true,)j"), std::string::npos) << refused;
  EXPECT_NE(refused.json.find(R"j("node_stopped_for_update":false})j"), std::string::npos) << refused;
}

}  // namespace
}  // namespace qeln::desktop
