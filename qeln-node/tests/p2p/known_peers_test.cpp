/*
 * Pins how the node's list of peer addresses behaves, from the bytes of its JSON file to the
 * decision to store an address another peer announces. The list is a plain vector of strings: some
 * tests work on it in memory, others save it, load it back and compare. Announced addresses face
 * stricter tests, on their form, their host and an hourly share per source. Tests that touch the
 * disk each use a scratch directory of their own, so no state passes between them.
 */
#include "p2p/known_peers.h"

#include <gtest/gtest.h>

#include "../ledger/chain_fixture.h"
#include "fake_peer.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::put_file_bytes;
using qeln::testing::ScratchDir;

TEST(KnownPeersTest, FileFormIsPrettyWithoutFinalLineFeed) {
  ScratchDir dir;
  const auto path = dir / "known_peers.json";
  struct Case {
    std::vector<std::string> peers;
    std::string text;
  };
  // The text is compared byte for byte: an empty list stays on one line, and the last entry shows
  // a quote and a backslash being escaped on save and restored on load.
  const Case cases[] = {
      {{}, "{\n  \"peers\": []\n}"},
      {{"a:1"}, "{\n  \"peers\": [\n    \"a:1\"\n  ]\n}"},
      {{"a:1", "b.onion:2", "q\"\\"}, "{\n  \"peers\": [\n    \"a:1\",\n    \"b.onion:2\",\n    \"q\\\"\\\\\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_known_peers(c.peers, path));
    EXPECT_EQ(file_bytes(path), c.text);
    EXPECT_EQ(load_known_peers(path), c.peers);
  }
}

TEST(KnownPeersTest, LoadingIsLenientAboutExtraKeysOnly) {
  ScratchDir dir;
  const auto path = dir / "known_peers.json";
  // Loading takes entries as they stand: the repeated "x:1" and the empty string both come back,
  // so a loaded list may hold duplicates and malformed addresses.
  put_file_bytes(path, R"({"other": 5, "peers": ["x:1", "x:1", ""], "more": {"a": [1]}})");
  EXPECT_EQ(load_known_peers(path), (std::vector<std::string>{"x:1", "x:1", ""}));

  struct Case {
    std::string text;
    std::string error;  // after the prefix
  };
  const Case cases[] = {
      {"{}", "missing field `peers`"},
      {R"({"peers":[],"peers":[]})", "duplicate field `peers`"},
      {R"({"peers":[]} x)", "trailing characters"},
      {R"({"peers":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    put_file_bytes(path, c.text);
    auto loaded = load_known_peers(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind, IoErrorKind::invalid_data);
    // rfind with position 0 is a starts-with test, so whatever the parser adds after these words
    // is left open.
    EXPECT_EQ(loaded.error().message.rfind("peer store parse failed: " + c.error, 0), 0u) << loaded.error().message;
  }
  // A missing file is an error of its own kind, not an empty list, so callers can tell it from a
  // damaged one.
  auto missing = load_known_peers(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

TEST(KnownPeersTest, AddAndRemoveCompareExactBytes) {
  std::vector<std::string> peers = {"a:1", "b:2", "a:1"};
  EXPECT_FALSE(add_known_peer(peers, "a:1"));
  EXPECT_TRUE(add_known_peer(peers, "a:1 "));
  EXPECT_EQ(peers, (std::vector<std::string>{"a:1", "b:2", "a:1", "a:1 "}));  // loaded duplicates stay
  EXPECT_FALSE(remove_known_peer(peers, "c:3"));
  // Removal takes out both copies of "a:1" but leaves "a:1 ", whose trailing space makes it a
  // different entry.
  EXPECT_TRUE(remove_known_peer(peers, "a:1"));
  EXPECT_EQ(peers, (std::vector<std::string>{"b:2", "a:1 "}));

  std::vector<std::string> full;
  // Each entry gets its own port number, and the address added next is not among them, so the
  // refusal comes from the cap and not from a duplicate.
  for (std::size_t i = 0; i < kMaxKnownPeers; ++i) full.push_back("10.0.0.1:" + std::to_string(i + 1));
  EXPECT_FALSE(add_known_peer(full, "10.0.0.2:1"));
  EXPECT_EQ(full.size(), kMaxKnownPeers);
}

TEST(KnownPeersTest, AnnouncedAddressForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Ports run from 1 to 65535 in digits alone, without a sign. The two long hosts mark the length
  // limit: 250 characters plus ":8080" make 255 and pass, 251 make 256 and fail.
  const Case cases[] = {
      {"192.0.2.10:28333", true}, {"[::1]:1", true},          {"abc.onion:65535", true}, {"host:0", false},
      {"host:65536", false},      {"host:+80", false},        {"host:", false},          {":80", false},
      {"host", false},            {"ho st:80", false},        {"host:80\n", false},      {"h\x7f:80", false},
      {"", false},                {std::string(250, 'a') + ":8080", true}, {std::string(251, 'a') + ":8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_peer_address(c.text), c.ok) << c.text;
}

TEST(KnownPeersTest, AnnouncedHostsThatNameNoPeerAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      // Unspecified, multicast, broadcast, in the forms the resolver reads.
      {"0.0.0.0:28333", false},   {"0:28333", false},            {"0x0:1", false},
      {"224.0.0.1:1", false},     {"239.255.255.250:1900", false}, {"0xe0000001:1", false},
      {"255.255.255.255:1", false}, {"4294967295:1", false},     {"[::]:1", false},
      {"[ff02::1]:1", false},     {"[::ffff:0.0.0.0]:1", false}, {"[::ffff:224.0.0.9]:1", false},
      // Ordinary addresses and names, a dynamic-DNS name included.
      {"192.0.2.10:28333", true}, {"223.255.255.255:1", true},   {"240.0.0.1:1", true},
      {"[2001:db8::1]:1", true},  {"[::1]:1", true},             {"node.example.org:28333", true},
      {"abc.onion:9", true},      {"0.0.0.0.example:1", true},   {"host:0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storable_announced_address(c.text), c.ok) << c.text;
}

TEST(KnownPeersTest, EachSourceAddsAFewNewPeersAnHour) {
  AnnouncementQuota quota;
  const AnnouncementQuota shared = quota;  // copies count together
  constexpr std::uint64_t t = 1'000'000;
  // The four takes fall at t to t+3 and each ages out by itself. At t+3600 only the first has
  // expired, which frees one place; the next take at that second meets t+1, t+2, t+3 and the new
  // one, and is refused. The refusals at t+10 and t+3599 used up nothing, or that place would be
  // gone.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(quota.take("10.0.0.1", 4, t + i)) << i;
  EXPECT_FALSE(quota.take("10.0.0.1", 4, t + 10));
  EXPECT_TRUE(quota.take("10.0.0.2", 4, t + 10));  // another source has its own share
  EXPECT_FALSE(AnnouncementQuota(shared).take("10.0.0.1", 4, t + 3599));
  EXPECT_TRUE(quota.take("10.0.0.1", 4, t + 3600));  // the first one's hour has passed
  EXPECT_FALSE(quota.take("10.0.0.1", 4, t + 3600));
  EXPECT_FALSE(quota.take("10.0.0.3", 0, t));  // a share of 0 refuses all

  ScratchDir dir;
  const auto path = dir / "known_peers.json";
  int asked = 0;
  // Stands in for the quota and counts how often it is consulted. `ok` is captured by value
  // because the parameter is gone by the time the returned lambda runs.
  const auto allow = [&](bool ok) {
    return [&asked, ok] {
      ++asked;
      return ok;
    };
  };
  EXPECT_EQ(add_announced_peer(path, "a:1", allow(false)), Announced::over_quota);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(add_announced_peer(path, "a:1", allow(true)), Announced::added);
  EXPECT_EQ(add_announced_peer(path, "a:1", allow(true)), Announced::known);  // costs no share
  EXPECT_EQ(asked, 2);
  std::vector<std::string> full;
  for (std::size_t i = 0; i < kMaxKnownPeers; ++i) full.push_back("10.0.0.1:" + std::to_string(i + 1));
  ASSERT_TRUE(save_known_peers(full, path));
  EXPECT_EQ(add_announced_peer(path, "b:2", allow(true)), Announced::list_full);
  // Still 2: a full list is noticed before the quota is asked, so an address that cannot be stored
  // costs its source nothing.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(load_known_peers(path), full);
}

TEST(KnownPeersTest, LockedAddCreatesKeepsAndSetsAsideUnreadableFiles) {
  ScratchDir dir;
  // Sends the log into the scratch directory, where node.log is read below.
  testing::ScopedEnv log_dir("QELN_LOG_DIR", dir.path().c_str());
  const auto path = dir / "known_peers.json";
  const std::vector<std::string> two = {"a:1", "b:2"};
  // Compared with true rather than tested as a condition: the result holds a bool for whether
  // anything was added, or an error, and a held false would still count as success.
  EXPECT_EQ(add_known_peers_to_file(path, two), true);
  EXPECT_EQ(load_known_peers(path), two);
  EXPECT_EQ(add_known_peers_to_file(path, std::vector<std::string>{"b:2"}), false);

  // The unparsable file does not block the add: its bytes are kept aside and a new list starts
  // with c:3 alone.
  put_file_bytes(path, "{not json");
  EXPECT_EQ(add_known_peers_to_file(path, std::vector<std::string>{"c:3"}), true);
  EXPECT_EQ(load_known_peers(path), std::vector<std::string>{"c:3"});
  EXPECT_EQ(testing::set_aside_contents(path), std::vector<std::string>{"{not json"});
  EXPECT_NE(file_bytes(dir / "node.log").find("[p2p] state file moved aside | file=" + path.string()), std::string::npos);

  // A folder where the file should be: the error comes back, nothing moves.
  const auto folder = dir / "folder.json";
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(add_known_peers_to_file(folder, std::vector<std::string>{"d:4"}));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace qeln::p2p
