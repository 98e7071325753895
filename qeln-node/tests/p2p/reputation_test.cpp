/*
 * Checks how peers gain and lose score, how a low score turns into a timed ban, and how both
 * survive on disk. The first tests call plain functions on a local store and pass the time in, so
 * ban ends are exact. The file tests go through save, load and open, where loading reads the real
 * clock. The last tests drive coroutines over a shared store, whose copies see the same scores,
 * and then read the file back to compare it with memory.
 */
#include "p2p/reputation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>

#include "../ledger/chain_fixture.h"
#include "fake_peer.h"
#include "p2p/settings.h"

namespace qeln::p2p {
namespace {

using qeln::testing::file_bytes;
using qeln::testing::put_file_bytes;
using qeln::testing::ScratchDir;

// A fixed time in seconds, so that every ban end below can be written as an offset from it.
constexpr std::uint64_t kNow = 1'000'000;

// With the default threshold of -3 and duration of 300 seconds, the third penalty reaches the
// threshold and sets the end to 1'000'300.
TEST(ReputationTest, ThreePenaltiesBanThenTheBanRunsOut) {
  PeerReputationStore store;
  EXPECT_EQ(decrease_peer_score(store, "p", kNow), -1);
  EXPECT_EQ(decrease_peer_score(store, "p", kNow), -2);
  EXPECT_FALSE(is_peer_banned(store, "p", kNow));
  EXPECT_EQ(decrease_peer_score(store, "p", kNow), -3);
  EXPECT_TRUE(store.banned.contains("p"));
  EXPECT_EQ(store.banned_until.at("p"), kNow + 300);
  EXPECT_TRUE(is_peer_banned(store, "p", kNow + 299));
  EXPECT_FALSE(is_peer_banned(store, "p", kNow + 300));  // the end itself is past

  // Expiry must clear the set entry and its end together, since either one left alone can still
  // count as a ban.
  expire_peer_bans(store, kNow + 300);
  EXPECT_TRUE(store.banned.empty());
  EXPECT_TRUE(store.banned_until.empty());
  EXPECT_EQ(store.scores.at("p"), -3);  // expiry keeps the score
  // Because the score stayed at -3, one more penalty is enough for a new ban: -4 is below the
  // threshold, and the end becomes kNow + 400 + 300.
  EXPECT_EQ(decrease_peer_score(store, "p", kNow + 400), -4);
  EXPECT_TRUE(is_peer_banned(store, "p", kNow + 400));
  EXPECT_EQ(store.banned_until.at("p"), kNow + 700);
}

TEST(ReputationTest, RewardAboveTheThresholdLiftsABan) {
  PeerReputationStore store;
  for (int i = 0; i < 3; ++i) decrease_peer_score(store, "p", kNow);
  // The reward moves -3 to -2, above the threshold, so the ban goes at once although its 300
  // seconds have not passed.
  EXPECT_EQ(increase_peer_score(store, "p"), -2);
  EXPECT_FALSE(is_peer_banned(store, "p", kNow));
  EXPECT_FALSE(store.banned.contains("p"));

  PeerReputationStore deep;
  // Planted far below the threshold: the penalty gives -11 and the reward -10, so a single reward
  // does not buy this peer free.
  deep.scores["q"] = -10;
  decrease_peer_score(deep, "q", kNow);
  EXPECT_EQ(increase_peer_score(deep, "q"), -10);  // still at or below -3
  EXPECT_TRUE(is_peer_banned(deep, "q", kNow));
}

TEST(ReputationTest, ScoresAndEndsSaturate) {
  PeerReputationStore store;
  // Both extremes are planted directly, since stepping there is impractical. One more step in
  // either direction must not overflow the signed score.
  store.scores["hi"] = INT32_MAX;
  store.scores["lo"] = INT32_MIN;
  EXPECT_EQ(increase_peer_score(store, "hi"), 3);  // above the ceiling: brought down to it
  EXPECT_EQ(decrease_peer_score(store, "lo", kNow), INT32_MIN);

  // The fields are message size, read and write time-outs, ban duration and ban threshold. The new
  // duration comes after the first penalty on "lo", so that ban keeps its end of kNow + 300.
  testing::ScopedP2PLimits limits({4194304, 8000, 8000, UINT64_MAX, -3});
  EXPECT_EQ(store.banned_until.at("lo"), kNow + 300);
  decrease_peer_score(store, "lo", kNow);
  // Plain addition would wrap kNow + UINT64_MAX round to kNow - 1, an end already past; the sum
  // stays at the maximum instead.
  EXPECT_EQ(store.banned_until.at("lo"), UINT64_MAX);
}

TEST(ReputationTest, PositiveScoresStopAtTheThresholdsSize) {
  struct Case {
    std::int32_t threshold;
    std::int32_t ceiling;
  };
  // The ceiling is the threshold with its sign turned. INT32_MIN has no positive counterpart in 32
  // bits, so its ceiling is INT32_MAX.
  for (const Case c : {Case{-3, 3}, Case{-1, 1}, Case{-10, 10}, Case{INT32_MIN, INT32_MAX}}) {
    testing::ScopedP2PLimits limits({4194304, 8000, 8000, 300, c.threshold});
    EXPECT_EQ(max_peer_score(), c.ceiling);
    PeerReputationStore store;
    // Twelve rewards overshoot the ceilings 3, 1 and 10, but not INT32_MAX, where the score simply
    // reaches 12.
    for (int i = 0; i < 12; ++i) increase_peer_score(store, "p");
    EXPECT_EQ(store.scores.at("p"), std::min(12, c.ceiling)) << c.threshold;
  }
  // Earned credit buys no more penalties than a ban takes: from the ceiling,
  // six penalties ban with the default threshold.
  PeerReputationStore store;
  for (int i = 0; i < 100; ++i) increase_peer_score(store, "p");
  // From 3, five penalties lead to -2, one step short of the ban.
  for (int i = 0; i < 5; ++i) decrease_peer_score(store, "p", kNow);
  EXPECT_FALSE(is_peer_banned(store, "p", kNow));
  decrease_peer_score(store, "p", kNow);
  EXPECT_TRUE(is_peer_banned(store, "p", kNow));

  // A file written before the ceiling keeps no more credit than it allows.
  PeerReputationStore loaded;
  loaded.scores = {{"rich", 35'027}, {"poor", -2}, {"even", 3}};
  normalize_peer_reputation(loaded, kNow);
  EXPECT_EQ(loaded.scores, (std::unordered_map<std::string, std::int32_t>{{"rich", 3}, {"poor", -2}, {"even", 3}}));
}

TEST(ReputationTest, ThresholdSettingApplies) {
  // A threshold of zero or more would ban peers with no bad mark, so 5 is stored as -1 and the
  // first penalty bans.
  testing::ScopedP2PLimits limits({4194304, 8000, 8000, 300, 5});  // acts as -1
  PeerReputationStore store;
  decrease_peer_score(store, "p", kNow);
  EXPECT_TRUE(is_peer_banned(store, "p", kNow));
}

// An end decides the ban when there is one, even for a peer not in the set; a listed peer without
// an end counts as banned.
TEST(ReputationTest, BanChecksWithAndWithoutEnds) {
  PeerReputationStore store;
  store.banned_until["future"] = kNow + 5;  // not listed in banned
  store.banned.insert("listed");            // no end
  store.banned_until["past"] = kNow - 1;
  store.banned.insert("past");
  EXPECT_TRUE(is_peer_banned(store, "future", kNow));
  EXPECT_TRUE(is_peer_banned(store, "listed", kNow));
  EXPECT_FALSE(is_peer_banned(store, "past", kNow));
  EXPECT_FALSE(is_peer_banned(store, "stranger", kNow));

  // Expiry drops "past" but has no end to judge "listed" by, so that entry stays. Normalising then
  // gives it a full duration from now and leaves the existing end of "future" alone.
  expire_peer_bans(store, kNow);
  EXPECT_EQ(store.banned, (std::unordered_set<std::string>{"listed"}));
  normalize_peer_reputation(store, kNow);
  EXPECT_EQ(store.banned_until.at("listed"), kNow + 300);
  EXPECT_EQ(store.banned_until.at("future"), kNow + 5);
}

// An IPv4 peer seen through an IPv6 socket appears as ::ffff:10.1.2.3. Mapping it back gives both
// forms one key, so they share one score and one ban.
TEST(ReputationTest, PeerKeysAreIpsWithMappedV4Normalised) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(reputation_peer_key(ip::make_address("127.0.0.2")), "127.0.0.2");
  EXPECT_EQ(reputation_peer_key(ip::make_address("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(reputation_peer_key(ip::make_address("::1")), "::1");
  EXPECT_EQ(reputation_peer_key(ip::make_address("2001:db8::1")), "2001:db8::1");
}

TEST(ReputationFileTest, PrettyFormAndReading) {
  ScratchDir dir;
  const auto path = dir / "peer_reputation.json";
  // An empty store still writes all three sections, with no newline at the end.
  ASSERT_TRUE(save_peer_reputation({}, path));
  EXPECT_EQ(file_bytes(path), "{\n  \"scores\": {},\n  \"banned\": [],\n  \"banned_until\": {}\n}");

  PeerReputationStore one;
  one.scores["10.0.0.1"] = -3;
  one.banned.insert("10.0.0.1");
  // The largest end keeps the ban in the future whatever the real clock says at load, and shows
  // that the full unsigned range survives the JSON.
  one.banned_until["10.0.0.1"] = UINT64_MAX;
  ASSERT_TRUE(save_peer_reputation(one, path));
  EXPECT_EQ(file_bytes(path),
            "{\n  \"scores\": {\n    \"10.0.0.1\": -3\n  },\n  \"banned\": [\n    \"10.0.0.1\"\n  ],\n"
            "  \"banned_until\": {\n    \"10.0.0.1\": 18446744073709551615\n  }\n}");
  EXPECT_EQ(load_peer_reputation(path), one);

  PeerReputationStore many;
  for (int i = 0; i < 20; ++i) {
    // Scores run from -16 to 3, so loading has nothing to cut. Banned "p18" has a score of 2 and
    // must still come back banned.
    many.scores["p" + std::to_string(i)] = i - 16;  // up to the ceiling of 3
    if (i % 3 == 0) many.banned.insert("p" + std::to_string(i));
    if (i % 3 == 0) many.banned_until["p" + std::to_string(i)] = UINT64_MAX - static_cast<std::uint64_t>(i);
  }
  ASSERT_TRUE(save_peer_reputation(many, path));
  EXPECT_EQ(load_peer_reputation(path), many);

  // Only scores: no bans. A banned peer without an end gets now + duration.
  put_file_bytes(path, R"({"x":[1],"scores":{"a":1,"a":-2},"banned":["b","b"]})");
  // Loading takes its own reading of the clock, so the end is checked against readings from before
  // and after it.
  const std::uint64_t before = unix_now();
  auto loaded = load_peer_reputation(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Unknown field "x" is skipped, the later of two entries for one peer wins, and the repeated "b"
  // collapses into one.
  EXPECT_EQ(loaded->scores.at("a"), -2);
  EXPECT_EQ(loaded->banned, (std::unordered_set<std::string>{"b"}));
  EXPECT_GE(loaded->banned_until.at("b"), before + 300);
  EXPECT_LE(loaded->banned_until.at("b"), unix_now() + 300);

  struct Case {
    std::string text;
    std::string error;
  };
  // A repeated top-level field is an error, unlike a repeated peer. 2147483648 is one more than a
  // 32-bit score can hold, and an end cannot be negative.
  const Case cases[] = {
      {R"({"banned":[]})", "missing field `scores`"},
      {R"({"scores":{},"scores":{}})", "duplicate field `scores`"},
      {R"({"scores":{"a":2147483648}})", "invalid value"},
      {R"({"scores":{},"banned_until":{"a":-1}})", "invalid value"},
  };
  for (const auto& c : cases) {
    put_file_bytes(path, c.text);
    auto bad = load_peer_reputation(path);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_data);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that allows further detail after the error.
    EXPECT_EQ(bad.error().message.rfind("peer reputation parse failed: " + c.error, 0), 0u) << bad.error().message;
  }
}

TEST(ReputationFileTest, ListenerOpeningSetsAnUnreadableFileAside) {
  ScratchDir dir;
  testing::ScopedEnv log_dir("QELN_LOG_DIR", dir.path().c_str());
  const auto path = dir / "peer_reputation.json";
  // A missing file is a normal first start and gives an empty store.
  EXPECT_EQ(open_peer_reputation(path), PeerReputationStore{});
  put_file_bytes(path, "{garbage");
  EXPECT_EQ(open_peer_reputation(path), PeerReputationStore{});
  EXPECT_FALSE(std::filesystem::exists(path));
  // The bad bytes are kept under another name, so a later save to the path cannot overwrite them.
  EXPECT_EQ(testing::set_aside_contents(path), std::vector<std::string>{"{garbage"});
}

// A score file that is a link to a FIFO (a device is the same to the
// writer) is read as nothing and never written through: the FIFO stays a
// FIFO, and each save is refused as the other stores refuse such a file.
TEST(ReputationFileTest, ALinkToAFifoIsNeitherReadNorWrittenThrough) {
  ScratchDir dir;
  const auto fifo = dir / "scores.fifo";
  // An ordinary blocking open of a FIFO waits for the other end, so code that did not check the
  // file type first could hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto path = dir / "peer_reputation.json";
  std::filesystem::create_symlink(fifo, path);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  SharedPeerReputation shared(open_peer_reputation(path));
  testing::run_async(penalize_peer(shared, path, "10.1.1.1", "bad frame"));  // written behind, as a node does
  penalize_peer_in_file(path, "10.1.1.2", "bad frame");                     // at once, as a command does
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("peer reputation load failed: not a regular file (FIFO)\n"), std::string::npos) << err;
  const std::string refused = "peer reputation save failed: not a regular file (FIFO)\n";
  // Each of the two penalties must report its own refusal, so the second search starts just after
  // the first match.
  const std::size_t first = err.find(refused);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(refused, first + 1), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // The change still counts in memory.
  EXPECT_EQ(shared.with_store([](PeerReputationStore& store) { return store.scores.at("10.1.1.1"); }), -1);
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// suspension.
boost::asio::awaitable<void> penalize_three_times_then_reward(SharedPeerReputation shared, std::filesystem::path path) {
  for (int i = 0; i < 3; ++i) {
    // The line break in the reason tests the printed form: it must come out as \x0A, keeping each
    // penalty on one line.
    std::string reason = "bad frame\n#" + std::to_string(i);
    co_await penalize_peer(shared, path, "10.9.9.9", std::move(reason));
  }
  co_await reward_peer(shared, path, "10.0.0.1");
}

TEST(SharedReputationTest, ChangesAreSavedAndPenaltiesPrinted) {
  ScratchDir dir;
  const auto path = dir / "peer_reputation.json";
  SharedPeerReputation shared;
  ::testing::internal::CaptureStdout();
  testing::run_async(penalize_three_times_then_reward(shared, path));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Awaiting the penalties one by one fixes the order of the lines. The reward prints nothing.
  EXPECT_EQ(out,
            "peer penalized | peer=10.9.9.9 score=-1 reason=bad frame\\x0A#0\n"
            "peer penalized | peer=10.9.9.9 score=-2 reason=bad frame\\x0A#1\n"
            "peer penalized | peer=10.9.9.9 score=-3 reason=bad frame\\x0A#2\n");
  EXPECT_TRUE(shared.check_banned("10.9.9.9"));
  EXPECT_FALSE(shared.check_banned("10.0.0.1"));
  auto saved = load_peer_reputation(path);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->scores.at("10.9.9.9"), -3);
  EXPECT_EQ(saved->scores.at("10.0.0.1"), 1);
  EXPECT_TRUE(is_peer_banned(*saved, "10.9.9.9"));
}

boost::asio::awaitable<void> reward_many(SharedPeerReputation shared, std::filesystem::path path, int n) {
  for (int i = 0; i < n; ++i) co_await reward_peer(shared, path, "p");
}

TEST(SharedReputationTest, ConcurrentChangesLeaveTheNewestOnDisk) {
  // The threshold of -1000 raises the ceiling to 1000; with the default, the score would stop at
  // 3.
  testing::ScopedP2PLimits limits({4194304, 8000, 8000, 300, -1000});  // room for 40 rewards
  ScratchDir dir;
  const auto path = dir / "peer_reputation.json";
  SharedPeerReputation shared;
  AsyncRuntime runtime(4, 4);
  // The lambda captures nothing and takes its values as parameters, since a coroutine's captures
  // live in the lambda object and not in its frame.
  auto main = [](SharedPeerReputation shared, std::filesystem::path path) -> boost::asio::awaitable<int> {
    for (int t = 0; t < 4; ++t) spawn_detached(reward_many(shared, path, 10));
    // Wait for all 40 rewards.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Detached tasks cannot be awaited, so memory is polled for up to about five seconds. The
    // lookup creates the entry at 0 if no reward has landed yet.
    for (int i = 0; i < 500 && shared.with_store([](auto& s) { return s.scores["p"]; }) < 40; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Let the last saves land.
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 0;
  };
  runtime.block_on(main(shared, path));
  auto saved = load_peer_reputation(path);
  ASSERT_TRUE(saved) << saved.error().message;
  // Fewer than 40 here would mean a reward was lost or an older save landed over a newer one.
  EXPECT_EQ(saved->scores.at("p"), 40);
}

}  // namespace
}  // namespace qeln::p2p
