/*
 * Checks how TOML text becomes a NodeConfig: which keys are required, what the others default to,
 * which shapes a section may take, and how errors are worded and placed. Most cases start from one
 * minimal text and change a single line, so that a failure has one cause. Parsing is tested on
 * strings, and load_node_config on real files, where the path and the kind of failure are added to
 * the message.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_dir.h"

namespace qeln {
namespace {

constexpr const char* kMinimal = R"(
[node]
network = "testnet"
[p2p]
listen_addr = "127.0.0.1:1"
max_peers = 8
[rpc]
listen_addr = "127.0.0.1:2"
[mining]
miner_address = "m"
difficulty = 3
[mempool]
)";

// A minimal file with one line appended to a table.
std::string with_line(const std::string& table, const std::string& line) {
  std::string text = kMinimal;
  const auto at = text.find("[" + table + "]\n");
  EXPECT_NE(at, std::string::npos);
  // Skips the name plus the two brackets and the line break, 3 + 3 = 6 characters for `p2p`, so
  // the new line lands directly under the header and before the table's own keys.
  text.insert(at + table.size() + 3, line + "\n");
  return text;
}

TEST(ConfigTest, SixRequiredKeysLoadWithEveryDefault) {
  auto config = parse_node_config_toml(kMinimal);
  ASSERT_TRUE(config) << config.error();
  // Starting from the built-in defaults means a key that the reader forgets to default shows up as
  // a difference. The network isn't set below because `testnet` is already its default.
  NodeConfig expected = default_node_config();
  expected.p2p.listen_addr = "127.0.0.1:1";
  expected.p2p.max_peers = 8;
  expected.rpc.listen_addr = "127.0.0.1:2";
  expected.mining.miner_address = "m";
  expected.mining.difficulty = 3;
  EXPECT_EQ(*config, expected);
}

TEST(ConfigTest, BuiltinConfigurationValues) {
  const NodeConfig c = default_node_config();
  EXPECT_EQ(c.node.network, "testnet");
  EXPECT_EQ(c.node.data_dir, "data/testnet");
  EXPECT_EQ(c.node.network_magic, 1363496014u);
  EXPECT_EQ(c.p2p.listen_addr, "127.0.0.1:28333");
  EXPECT_EQ(c.p2p.max_peers, 32u);
  EXPECT_EQ(c.rpc.listen_addr, "127.0.0.1:28332");
  EXPECT_EQ(c.mining.miner_address, "qeln1testminer0000000000000000000000000");
  EXPECT_EQ(c.mining.difficulty, 4u);
  // 32 * 1024 * 1024 bytes.
  EXPECT_EQ(c.mempool.max_size_bytes, 33554432u);
  EXPECT_TRUE(c.node.update_check_enabled);
  // Only the scheme and the file name are pinned, which leaves the host free to change.
  EXPECT_TRUE(c.node.update_check_url.starts_with("https://"));
  EXPECT_TRUE(c.node.update_check_url.ends_with("/update.json"));
}

TEST(ConfigTest, ShippedTestnetFileLoads) {
  // Reads the file kept in the repository, so an edit there that the reader can't take fails this
  // test.
  auto config = load_node_config((repo_root() / "config/testnet.toml").string());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->node.network, "testnet");
  EXPECT_EQ(config->node.network_magic, 0x51454C4Eu);
  EXPECT_EQ(config->node.update_check_url, default_update_check_url());
}

// The message is matched as a part of the error, because the reader puts the position and the
// source line in front of it.
struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // must appear in the error
};

TEST(ConfigTest, RejectsWithTheReadersMessage) {
  // The number cases sit one past the limit: 4294967296 is 2^32 for a u32 and 2147483648 is 2^31
  // for an i32. When two keys are missing, the error names `listen_addr`, not `max_peers`. A
  // date-time passes as a table without known keys, so `node` fails on its missing field and not
  // on its type.
  const BadCase cases[] = {
      {"no mining table",
       "[node]\nnetwork=\"t\"\n[p2p]\nlisten_addr=\"a\"\nmax_peers=1\n[rpc]\nlisten_addr=\"b\"\n[mempool]\n",
       "missing field `mining`"},
      {"p2p lacks both required keys",
       "[node]\nnetwork=\"t\"\n[p2p]\n[rpc]\nlisten_addr=\"b\"\n[mining]\nminer_address=\"m\"\ndifficulty=1\n[mempool]\n",
       "missing field `listen_addr`"},
      {"text for max_peers", with_line("p2p", "max_orphans = \"many\""),
       "invalid type: string \"many\", expected u64"},
      {"negative u64", with_line("p2p", "read_timeout_ms = -1"), "invalid value: integer `-1`, expected u64"},
      {"u32 overflow", with_line("node", "network_magic = 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"i32 overflow", with_line("p2p", "bad_peer_ban_threshold = 2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"float for integer", with_line("mempool", "min_fee_satoshi = 1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"bool for text", with_line("node", "chain_path = true"), "invalid type: boolean `true`, expected a string"},
      {"text for bool", with_line("rpc", "public_read_only = \"yes\""),
       "invalid type: string \"yes\", expected a boolean"},
      {"list of numbers", with_line("node", "bootstrap_peers = [1]"), "invalid type: integer `1`, expected a string"},
      {"text for list", with_line("node", "bootstrap_peers = \"a\""),
       "invalid type: string \"a\", expected a sequence"},
      {"duplicate key", with_line("node", "network = \"again\""), "TOML parse error at line"},
      {"section as text", "node = \"x\"\n", "invalid type: string \"x\", expected struct NodeSection"},
      {"section as number", "mempool = 5\n", "invalid type: integer `5`, expected struct MempoolSection"},
      {"node as date-time", "node = 1979-05-27T07:32:00Z\n", "missing field `network`"},
      {"syntax error", "[node\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto config = parse_node_config_toml(c.text);
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(config.error().find(c.message), std::string::npos) << c.name << ": " << config.error();
  }
}

TEST(ConfigTest, ErrorPointsAtLineAndColumn) {
  // `max_orphans = ` takes 14 characters, so the value's opening quote is in column 15, counted
  // from 1.
  auto config = parse_node_config_toml(with_line("p2p", "max_orphans = \"many\""));
  ASSERT_FALSE(config);
  // Line 5 of the text ("[p2p]" is line 4), value at column 15.
  EXPECT_TRUE(config.error().starts_with("TOML parse error at line 5, column 15\n")) << config.error();
  EXPECT_NE(config.error().find("5 | max_orphans = \"many\""), std::string::npos) << config.error();
}

TEST(ConfigTest, FirstProblemInFileOrderWins) {
  // The bad mining value stands before the node table that lacks its key.
  const std::string text =
      "[mining]\nminer_address=1\ndifficulty=1\n[node]\n[p2p]\nlisten_addr=\"a\"\nmax_peers=1\n[rpc]\n"
      "listen_addr=\"b\"\n[mempool]\n";
  auto config = parse_node_config_toml(text);
  ASSERT_FALSE(config);
  // Going through the sections in a fixed order with node first would report the missing `network`
  // here instead.
  EXPECT_NE(config.error().find("invalid type: integer `1`, expected a string"), std::string::npos)
      << config.error();
}

TEST(ConfigTest, AcceptedForms) {
  {  // Unknown keys and tables change nothing.
    // The extra table goes at the very end, since a table header closes the one before it.
    std::string text = with_line("node", "colour = [1, \"x\"]") + "[extra]\nz = 1\n";
    auto config = parse_node_config_toml(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, *parse_node_config_toml(kMinimal));
  }
  {  // Hexadecimal magic, clamps are not applied by the reader.
    auto config = parse_node_config_toml(with_line("node", "network_magic = 0x51454C4E"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->node.network_magic, 1363496014u);
    // One call can add two keys, as the text is inserted as it is. Both values come back
    // unchanged: 0 isn't raised to some least timeout.
    config = parse_node_config_toml(with_line("p2p", "read_timeout_ms = 0\nbad_peer_ban_threshold = 5"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->p2p.read_timeout_ms, 0u);
    EXPECT_EQ(config->p2p.bad_peer_ban_threshold, 5);
  }
  {  // Positional sections, inline tables and dotted keys.
    // An array fills a section's fields in order, and fields past its end take their defaults. So
    // `p2p` gets its address and 7 peers, while `max_orphans` stays at 2048. An empty array is
    // enough for `mempool`, which has no required key.
    const std::string text =
        "node = { network = \"n\", bootstrap_peers = [\"a:1\", \"b:2\"] }\n"
        "p2p = [\"p:1\", 7]\n"
        "rpc = [\"r:1\"]\n"
        "mining.miner_address = \"m\"\nmining.difficulty = 2\n"
        "mempool = []\n";
    auto config = parse_node_config_toml(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->node.network, "n");
    EXPECT_EQ(config->node.bootstrap_peers, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(config->p2p.listen_addr, "p:1");
    EXPECT_EQ(config->p2p.max_peers, 7u);
    EXPECT_EQ(config->p2p.max_orphans, 2048u);
    EXPECT_EQ(config->rpc.listen_addr, "r:1");
    EXPECT_FALSE(config->rpc.public_read_only);
    EXPECT_EQ(config->mining.difficulty, 2u);
    EXPECT_EQ(config->mempool, MempoolSection{});
  }
  {  // The miner's thread count: by name only; an array keeps its two values.
    std::string text = kMinimal;
    auto config = parse_node_config_toml(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->mining.threads, 0u);  // the usable cores minus one
    // 9 is the length of `[mining]` with its line break, so the header is replaced by itself plus
    // the new key.
    text.replace(text.find("[mining]\n"), 9, "[mining]\nthreads = 3\n");
    config = parse_node_config_toml(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->mining.threads, 3u);
    std::string array = kMinimal;
    const std::size_t at = array.find("[mining]");
    // The table has to go before the array form is added, as TOML rejects a key defined twice.
    array.erase(at, array.find("[mempool]") - at);
    // Placed in front because a bare key after a table header would belong to that table. The
    // third value, 9, is surplus: it's accepted without an error and must not end up in `threads`.
    array = "mining = [\"m\", 2, 9]\n" + array;
    config = parse_node_config_toml(array);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->mining.difficulty, 2u);
    EXPECT_EQ(config->mining.threads, 0u);
  }
  {  // The session limits: by name only, with their defaults.
    auto config = parse_node_config_toml(kMinimal);
    ASSERT_TRUE(config) << config.error();
    // The cast compares just the limits and leaves out the other rpc fields. The order is total
    // sessions, sessions per profile and idle seconds; 86400 seconds are 24 hours.
    EXPECT_EQ(static_cast<const SessionLimits&>(config->rpc), (SessionLimits{10000, 100, 86400}));
    config = parse_node_config_toml(
        with_line("rpc", "max_sessions = 5\nmax_sessions_per_profile = 2\nsession_idle_timeout_seconds = 0"));
    ASSERT_TRUE(config) << config.error();
    // A timeout of 0 is kept as given and isn't taken for a missing key that needs its default.
    EXPECT_EQ(static_cast<const SessionLimits&>(config->rpc), (SessionLimits{5, 2, 0}));
    config = parse_node_config_toml(with_line("rpc", "max_sessions = -1"));
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("invalid value: integer `-1`, expected u64"), std::string::npos) << config.error();
  }
  {  // The sync's least pace: by name only, with its default; 0 lets any pace do.
    auto config = parse_node_config_toml(kMinimal);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->p2p.min_sync_bytes_per_second, 512u);
    config = parse_node_config_toml(with_line("p2p", "min_sync_bytes_per_second = 0"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->p2p.min_sync_bytes_per_second, 0u);
    // Gives `p2p` all 16 positional values: the address, 7, then 1 to 14. The last one, 14, lands
    // in `max_sync_memory_bytes`, which shows that the pace field has no place in the array and
    // keeps 512.
    config = parse_node_config_toml(
        "node = [\"n\"]\np2p = [\"p:1\", 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]\nrpc = [\"r:1\"]\n"
        "mining = [\"m\", 2]\nmempool = []\n");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->p2p.max_sync_memory_bytes, 14u);
    EXPECT_EQ(config->p2p.min_sync_bytes_per_second, 512u);
    config = parse_node_config_toml(with_line("p2p", "min_sync_bytes_per_second = -1"));
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("invalid value: integer `-1`, expected u64"), std::string::npos) << config.error();
  }
  {  // Mempool as a date-time value takes every default.
    std::string text = kMinimal;
    // 10 is the length of `[mempool]` with its line break. The header is removed and the key put
    // in front, for the same reasons as with the mining array.
    text.replace(text.find("[mempool]\n"), 10, "");
    text = "mempool = 1979-05-27\n" + text;
    auto config = parse_node_config_toml(text);
    ASSERT_TRUE(config) << config.error();
    // The date-time brings no known key, and since none is required here the section loads, unlike
    // `node` given in the same form.
    EXPECT_EQ(config->mempool, MempoolSection{});
  }
}

TEST(ConfigTest, PositionalLengthErrors) {
  // The message names the full number of positional fields, not the least that would do: `p2p` is
  // accepted with 2 values but the text says 16. Each case holds a single section, so the length
  // error must also come before any complaint about the absent ones.
  const std::pair<std::string, std::string> cases[] = {
      {"mining = [\"m\"]", "invalid length 1, expected struct MiningSection with 2 elements"},
      {"p2p = [\"a\"]", "invalid length 1, expected struct P2PSection with 16 elements"},
      {"rpc = []", "invalid length 0, expected struct RpcSection with 2 elements"},
      {"node = []", "invalid length 0, expected struct NodeSection with 16 elements"},
  };
  for (const auto& [line, message] : cases) {
    auto config = parse_node_config_toml(line + "\n");
    ASSERT_FALSE(config) << line;
    EXPECT_NE(config.error().find(message), std::string::npos) << line << ": " << config.error();
  }
}

TEST(ConfigTest, LoadNamesThePathAndTheReason) {
  TestDir dir;
  const std::string missing = (dir.path() / "none.toml").string();
  auto config = load_node_config(missing);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "config read failed (" + missing + "): No such file or directory (os error 2)");

  // On Linux a directory can be opened for reading and fails only at the read, so this covers a
  // different step from the missing file above.
  config = load_node_config(dir.path().string());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "config read failed (" + dir.path().string() + "): Is a directory (os error 21)");

  const std::string latin1 = (dir.path() / "latin1.toml").string();
  // The byte E9 followed by a quote isn't valid UTF-8. This counts as a failed read, not a failed
  // parse. The stream is a temporary, so the file is written out and closed before it's loaded.
  std::ofstream(latin1) << "[node]\nnetwork = \"caf\xE9\"\n";
  config = load_node_config(latin1);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("config read failed (" + latin1 + "): ")) << config.error();

  const std::string broken = (dir.path() / "broken.toml").string();
  // Readable text with a required key missing moves the failure to the parse stage, and the path
  // now stands in front of the reader's own message.
  std::ofstream(broken) << "[node]\n";
  config = load_node_config(broken);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("config parse failed (" + broken + "): TOML parse error at line"))
      << config.error();
  EXPECT_NE(config.error().find("missing field `network`"), std::string::npos);
}

TEST(ConfigTest, MainnetNameInAnyCase) {
  // The whole name has to match apart from case, so a trailing space or a missing last letter is
  // enough to make it another network.
  const std::pair<const char*, bool> cases[] = {
      {"mainnet", true}, {"MainNet", true}, {"MAINNET", true}, {"mainnet ", false},
      {"mainne", false}, {"testnet", false}, {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_mainnet_network(name), expected) << name;
}

}  // namespace
}  // namespace qeln
