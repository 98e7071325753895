// Finding the node program and its configuration, the bind address, and the
// first chain file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop_fixture.h"
#include "ledger/chain_file.h"
#include "node/resources.h"
#include "test_dir.h"

namespace qeln::desktop {
namespace {

// Walks one search through its stages: nothing found, two unusable candidates, a usable one beside
// the desktop program, then one in the resource folder that takes precedence. Each stage changes
// the files left by the one before, so the order matters.
TEST(NodeResources, OnlyARegularExecutableCountsAndTheResourceFolderWins) {
  test::DesktopHome home;
  // A separate AppPaths lets this test move the executable without touching the one home.app
  // holds.
  auto paths = std::make_shared<AppPaths>(*home.app.paths);
  const auto exe_dir = home.dir.path() / "app";
  paths->executable = exe_dir / "qeln-desktop";
  AppHandle app = home.app;
  app.paths = paths;
  DesktopRuntimeState state;

  EXPECT_EQ(resolve_node_binary(app, state).error(),
            "QELN node binary bulunamadi. scripts/build_desktop ile release binary hazirlayin.");
  // A folder and a file without execute permission do not count.
  std::filesystem::create_directories(home.node_path());
  // At this point a folder sits at the resource path and a plain file beside the program, so an
  // existence check alone would wrongly accept either.
  test::write_file(exe_dir / "qeln-node", "not executable");
  EXPECT_FALSE(resolve_node_binary(app, state));
  std::filesystem::permissions(exe_dir / "qeln-node", std::filesystem::perms::owner_all);
  EXPECT_EQ(resolve_node_binary(app, state).value(), exe_dir / "qeln-node");
  // The folder made above has to go first, as the script is written to that same path. The copy
  // beside the program stays, which makes the next lookup a real choice between two candidates.
  std::filesystem::remove(home.node_path());
  home.install_node_script("exit 0\n");
  EXPECT_EQ(resolve_node_binary(app, state).value(), home.node_path());
  EXPECT_TRUE(state.log_lines.back().ends_with("node binary resolved: " + home.node_path().string()));

  EXPECT_EQ(resolve_testnet_config(app, state).error(), "Desktop testnet config bulunamadi (config/testnet.toml).");
  // An empty file is enough, as the lookup returns the path and does not judge the content.
  home.write_config("");
  EXPECT_EQ(resolve_testnet_config(app, state).value(), home.config_path());
}

// The missing-program text names the script that builds the release
// programs: it is there, is a bash script, and lays the node and its
// configuration out where the resolver looks first.
TEST(NodeResources, TheBuildScriptTheMissingProgramTextNamesExists) {
  const std::filesystem::path script = repo_root() / "scripts" / "build_desktop";
  ASSERT_TRUE(std::filesystem::is_regular_file(script)) << script;
  // Checks the execute bit for the user running the tests, since the script is meant to be started
  // directly.
  EXPECT_EQ(::access(script.c_str(), X_OK), 0) << script;
  // With -n bash only parses the script and runs none of it, so this catches syntax errors without
  // starting a build.
  EXPECT_EQ(std::system(("bash -n '" + script.string() + "'").c_str()), 0);
  const std::string text = test::read_file(script);
  EXPECT_NE(text.find("resources/bin/qeln-node"), std::string::npos) << text;
  EXPECT_NE(text.find("resources/config/testnet.toml"), std::string::npos) << text;
}

TEST(NodeResources, TheSourceCheckoutIsTheLastResort) {
  test::TempDir checkout;
  test::write_file(checkout.path() / "CMakeLists.txt", "");
  test::write_file(checkout.path() / "qeln-node" / "src" / "main.cpp", "");
  test::write_file(checkout.path() / "config" / "testnet.toml", "");
  test::write_file(checkout.path() / "build" / "qeln-node" / "qeln-node", "#!/bin/sh\n");
  // Without execute permission the resolver would pass over the file, as the first test shows.
  std::filesystem::permissions(checkout.path() / "build" / "qeln-node" / "qeln-node", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(checkout.path() / "apps" / "deep");
  auto paths = std::make_shared<AppPaths>();
  // The start lies two levels below the checkout root while the expected paths hang off the root,
  // so the resolvers have to climb to find it.
  paths->workspace_start = checkout.path() / "apps" / "deep";
  AppHandle app{std::make_shared<DesktopRuntime>(), paths, std::make_shared<WindowPort>()};
  DesktopRuntimeState state;
  EXPECT_EQ(resolve_data_root(app, state).value(), checkout.path() / "apps" / "qeln-desktop" / "data");
  EXPECT_TRUE(state.log_lines.back().ends_with(
      "desktop data root fallback: " + (checkout.path() / "apps" / "qeln-desktop" / "data").string()));
  EXPECT_EQ(resolve_node_binary(app, state).value(), checkout.path() / "build" / "qeln-node" / "qeln-node");
  EXPECT_EQ(resolve_testnet_config(app, state).value(), checkout.path() / "config" / "testnet.toml");

  // The app holds this same AppPaths object, so changes made through paths reach the later calls.
  // The checkout can still be found here, which shows that a known local data folder is preferred
  // to it.
  paths->local_data_dir = checkout.path() / "xdg" / "org.qeln.desktop";
  EXPECT_EQ(resolve_data_root(app, state).value(), checkout.path() / "xdg" / "org.qeln.desktop" / "node-runtime");
  // Starting at the root folder leaves nothing above to climb to, and with the data folder reset
  // as well both sources are gone, so an error is the only answer left.
  paths->workspace_start = std::filesystem::path("/");
  paths->local_data_dir.reset();
  EXPECT_EQ(resolve_data_root(app, state).error(), "Desktop data klasoru belirlenemedi.");
}

TEST(NodeResources, TheBindAddressFollowsTheConfigOnlyOnTheSamePortAndOnLoopback) {
  const std::string rpc = "127.0.0.1:28332";
  auto facts = [](std::string listen) {
    NodeConfigFacts f;
    f.loaded = true;
    f.rpc_listen_addr = std::move(listen);
    return f;
  };
  const struct {
    std::string listen;
    std::string bind;
    bool refused;
  } cases[] = {
      {"127.0.0.2:28332", "127.0.0.2:28332", false},
      {"localhost:28332", "localhost:28332", false},
      {"[::1]:28332", "[::1]:28332", false},
      {"127.0.0.1:28400", rpc, false},
      {"", rpc, false},
      {"0.0.0.0:28332", rpc, true},
      {"192.168.1.5:28332", rpc, true},
      {"[::]:28332", rpc, true},
  };
  for (const auto& c : cases) {
    const RpcBind bind = rpc_bind_from_config(facts(c.listen), rpc);
    EXPECT_EQ(bind.address, c.bind) << c.listen;
    EXPECT_EQ(bind.refused_listen_addr.has_value(), c.refused) << c.listen;
  }
  test::TempDir dir;
  EXPECT_FALSE(read_node_config_facts(dir.path() / "missing.toml").loaded);
  test::write_file(dir.path() / "bad.toml", "[rpc\n");
  // The table header is not closed, so the file does not parse, yet the facts still carry the
  // default data folder.
  EXPECT_EQ(read_node_config_facts(dir.path() / "bad.toml").data_dir, "data/testnet");

  DesktopRuntimeState state;
  // Blanks alone count as no address. The default is then written back to the state as well as
  // returned, so later readers of the field see it too.
  state.rpc_addr = "  \t";
  EXPECT_EQ(rpc_address_or_default(state), "127.0.0.1:28332");
  EXPECT_EQ(state.rpc_addr, "127.0.0.1:28332");
  // An address with any content is handed back as it stands, surrounding spaces included.
  state.rpc_addr = " 127.0.0.1:1 ";
  EXPECT_EQ(rpc_address_or_default(state), " 127.0.0.1:1 ");
}

TEST(NodeResources, TheFirstChainIsWrittenOnceAndNeverOverAnything) {
  test::TempDir dir;
  // The data folder is given relative to the root, and both of its levels have to be created on
  // the way.
  auto chain = ensure_initial_chain(dir.path(), "custom/dir");
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->path, dir.path() / "custom/dir/chain.json");
  EXPECT_EQ(chain->outcome, InitialChain::Outcome::created);
  EXPECT_TRUE(load_chain(chain->path));

  // The second call goes by the file's presence and not its content, so even a file that is no
  // chain is kept byte for byte.
  test::write_file(chain->path, "not a chain");
  EXPECT_EQ(ensure_initial_chain(dir.path(), "custom/dir")->outcome, InitialChain::Outcome::existing);
  EXPECT_EQ(test::read_file(chain->path), "not a chain");

  const auto link_dir = dir.path() / "linked";
  std::filesystem::create_directories(link_dir);
  // A check that follows links would report this path as absent, and writing through it would
  // create gone.json somewhere the user did not choose. The link therefore has an outcome of its
  // own, and both ends are checked afterwards.
  std::filesystem::create_symlink(dir.path() / "gone.json", link_dir / "chain.json");
  auto linked = ensure_initial_chain(dir.path(), "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->outcome, InitialChain::Outcome::dangling_link);
  EXPECT_TRUE(std::filesystem::is_symlink(link_dir / "chain.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.json"));

  // A plain file where a parent folder is needed makes the folder creation fail. Only the start of
  // the message is compared, as the rest is the reason for the failure.
  test::write_file(dir.path() / "blocked", "");
  const auto blocked = ensure_initial_chain(dir.path(), "blocked/testnet");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("testnet data dizini olusturulamadi (" +
                                          (dir.path() / "blocked/testnet").string() + "): "))
      << blocked.error();
}

}  // namespace
}  // namespace qeln::desktop
