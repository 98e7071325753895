// Guard decisions: fixed windows, the log-in throttle, header tests and the
// path lists.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "rpc/guards.h"

namespace qeln {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// The limiter and throttle tests pass the time in, counted from this fixed point, so windows and
// locks run out without any waiting.
const MonoTime t0 = MonoTime{} + 1000s;

TEST(FixedWindow, AdmitsTheLimitThenRefusesWithoutCountingAndReopensAfterTheWindow) {
  LimiterTable table;
  // These requests, at 0 to 239 ms, share the window the first one opened at t0, which ends at t0
  // + 10 s.
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(fixed_window_allow(table, "a", 240, 10, t0 + 1ms * i));
  EXPECT_FALSE(fixed_window_allow(table, "a", 240, 10, t0 + 9s));
  EXPECT_FALSE(fixed_window_allow(table, "a", 240, 10, t0 + 9999ms));
  EXPECT_EQ(table.at("a").request_count, 240u);
  EXPECT_TRUE(fixed_window_allow(table, "b", 240, 10, t0 + 9s));  // keys apart
  // The window runs from its first request, not from the clock.
  EXPECT_TRUE(fixed_window_allow(table, "a", 240, 10, t0 + 10s));
  EXPECT_EQ(table.at("a").request_count, 1u);
  EXPECT_EQ(table.at("a").window_start, t0 + 10s);
}

// With a limit of 0 even the first request is refused, yet its key is stored, so refused callers
// take up table space too.
TEST(FixedWindow, RefusedFirstRequestStillCreatesTheEntry) {
  LimiterTable table;
  EXPECT_FALSE(fixed_window_allow(table, "z", 0, 10, t0));
  EXPECT_EQ(table.count("z"), 1u);
}

TEST(FixedWindow, AFullTableDropsEndedWindowsBeforeACheck) {
  LimiterTable table;
  // These 30-second windows opened at t0 and have ended by t0 + 31 s, when "recent" is only 6 s
  // old. The call for "new" drops the ended ones, then adds its own entry.
  for (int i = 0; i < 8192; ++i) table.emplace("old" + std::to_string(i), RateLimitWindow{t0, 1});
  table.emplace("recent", RateLimitWindow{t0 + 25s, 1});
  EXPECT_TRUE(fixed_window_allow(table, "new", 20, 30, t0 + 31s));
  EXPECT_EQ(table.size(), 2u);  // "recent" and "new"
  // Below the threshold nothing is pruned.
  LimiterTable small;
  small.emplace("old", RateLimitWindow{t0, 1});
  // "old" has ended here as well but stays, so an entry in the table does not by itself mean a
  // running window.
  EXPECT_TRUE(fixed_window_allow(small, "new", 20, 30, t0 + 31s));
  EXPECT_EQ(small.size(), 2u);
}

// Every I/O thread counts the same address without a lock: together they
// get exactly the limit, and another address has a window of its own.
TEST(GlobalLimit, ThreadsCountingOneAddressGetExactlyTheLimit) {
  constexpr int kThreads = 8;
  constexpr int kTries = 100;  // 800 asked, 240 allowed
  // The counter is shared by the whole process and outlives the test, so another test counting
  // this address would upset the sum. The total is also exact only while the 800 calls fall within
  // one window.
  const std::string shared = "198.51.100.7";
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kTries; ++n) {
        if (check_global_rate_limit(shared)) allowed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), static_cast<int>(kGlobalRateLimit));
  EXPECT_FALSE(check_global_rate_limit(shared)) << "refused requests do not count";
  EXPECT_TRUE(check_global_rate_limit("198.51.100.8"));
  bool other_thread = false;
  // join() orders the thread's write before the read below, so a plain bool is enough.
  std::thread([&] { other_thread = check_global_rate_limit(shared); }).join();
  EXPECT_FALSE(other_thread) << "a thread new to the address sees its window";
}

// Failures at t0 to t0 + 4 s make five, and the lock runs from the fifth, to t0 + 124 s. The
// checks fall on either side of that, at t0 + 123 s and t0 + 125 s.
TEST(LoginThrottle, FifthFailureInAWindowLocksFor120Seconds) {
  LoginThrottleTable t;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(login_throttle_allows(t, "ip", t0 + 1s * i));
    record_login_failure(t, "ip", t0 + 1s * i);
  }
  const MonoTime fifth = t0 + 4s;
  EXPECT_FALSE(login_throttle_allows(t, "ip", fifth + 119s));
  // This check changes the table: finding the lock over, it sets the count to 0 but keeps the
  // entry. The failure recorded next makes 1, not 6, and does not lock again.
  EXPECT_TRUE(login_throttle_allows(t, "ip", fifth + 121s));
  // The first attempt after the lock starts from a clean count.
  EXPECT_EQ(t.at("ip").failures, 0u);
  record_login_failure(t, "ip", fifth + 121s);
  EXPECT_TRUE(login_throttle_allows(t, "ip", fifth + 122s));
}

TEST(LoginThrottle, SuccessClearsAndOldFailuresStartANewWindow) {
  LoginThrottleTable t;
  for (int i = 0; i < 4; ++i) record_login_failure(t, "ip", t0 + 1s * i);
  // Without the clearing, the next four failures would bring the count to eight inside one
  // 60-second window and the check at t0 + 20 s would be refused.
  clear_login_failures(t, "ip");
  EXPECT_EQ(t.count("ip"), 0u);
  for (int i = 0; i < 4; ++i) record_login_failure(t, "ip", t0 + 10s + 1s * i);
  EXPECT_TRUE(login_throttle_allows(t, "ip", t0 + 20s));
  record_login_failure(t, "ip", t0 + 20s);
  EXPECT_FALSE(login_throttle_allows(t, "ip", t0 + 21s));

  // Four failures, then the fifth 60 s after the window opened: a new window.
  LoginThrottleTable u;
  for (int i = 0; i < 4; ++i) record_login_failure(u, "ip", t0 + 1s * i);
  // A window opened at t0 has ended at exactly t0 + 60 s, so this failure is the first of a new
  // one.
  record_login_failure(u, "ip", t0 + 60s);
  EXPECT_EQ(u.at("ip").failures, 1u);
  EXPECT_TRUE(login_throttle_allows(u, "ip", t0 + 61s));
}

TEST(LoginThrottle, PruningDropsOnlyEntriesThatActLikeMissingOnes) {
  LoginThrottleTable t;
  t.emplace("stale", LoginThrottleEntry{t0, 3, std::nullopt});
  t.emplace("lock-over", LoginThrottleEntry{t0, 5, t0 + 120s});
  t.emplace("locked", LoginThrottleEntry{t0 + 100s, 5, t0 + 220s});
  t.emplace("counting", LoginThrottleEntry{t0 + 150s, 2, std::nullopt});
  // At t0 + 200 s the window of "stale" is long over and the lock of "lock-over" ended 80 s ago.
  // "locked" has 20 s left, and that alone keeps it, as its window is over too; "counting" is 50 s
  // into its window.
  prune_stale_login_entries(t, t0 + 200s);
  EXPECT_EQ(t.count("stale") + t.count("lock-over"), 0u);
  EXPECT_EQ(t.count("locked") + t.count("counting"), 2u);
}

bhttp::fields with(std::string_view name, std::string_view value) {
  bhttp::fields f;
  f.insert(name, value);
  return f;
}

// false means that a number above the limit was read. true means only that no such number was
// found, so text that is no number, or one too big for 64 bits, gives true as well.
TEST(HeaderTests, DeclaredLength) {
  struct Case {
    std::string value;
    bool within;
  };
  // The limit itself passes and one more fails. 18446744073709551615 is the largest unsigned
  // 64-bit value, so it is still read and refused, while the row of nines overflows and passes.
  const Case cases[] = {
      {"65536", true},   {"65537", false}, {"+65537", false}, {"065537", false},
      {"-1", true},     {"+", true},       {"-", true},
      {"", true},        {"++1", true},    {"1e9", true},     {"99999999999999999999", true},
      {"18446744073709551615", false},     {"70000\x7f", true}, {"0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_length_within(with("Content-Length", c.value), 65536), c.within) << c.value;
  }
  EXPECT_TRUE(content_length_within(bhttp::fields{}, 65536));
  // Blanks around a value are dropped by the HTTP layer, so "65537 " is read
  // as the number it carries.
  EXPECT_FALSE(content_length_within(with("Content-Length", "65537 "), 65536));
  EXPECT_TRUE(content_length_within(with("Content-Length", "65537 1"), 65536));
}

// The whole text must parse as an object that has the key "error"; the key's value does not
// matter, so null counts. Trailing text spoils the parse.
TEST(HeaderTests, JsonErrorKey) {
  struct Case {
    std::string text;
    bool has_error;
  };
  const Case cases[] = {{"{\"error\":\"x\"}", true}, {"{\"error\":null}", true}, {"{\"a\":1,\"error\":{}}", true},
                        {"{\"errors\":1}", false},   {"[\"error\"]", false},     {"not json", false},
                        {"\"error\"", false},        {"", false},               {"{\"error\":1} x", false}};
  for (const Case& c : cases) EXPECT_EQ(json_has_error_key(c.text), c.has_error) << c.text;
}

TEST(PathLists, ReadOnlyAllowList) {
  using bhttp::verb;
  struct Case {
    verb method;
    std::string path;
    bool allowed;
  };
  // Method and path must both match, including letter case. "/api/explorer/blocks" is matched
  // whole, so a slash after it is refused, while "/api/explorer/block/" is a prefix that passes
  // even with nothing behind it.
  const Case cases[] = {
      {verb::get, "/height", true},
      {verb::get, "/api/supply", true},
      {verb::get, "/api/explorer/blocks", true},
      {verb::get, "/api/explorer/block/", true},
      {verb::get, "/api/explorer/tx/abc", true},
      {verb::get, "/api/explorer/address/tqeln1", true},
      {verb::get, "/api/explorer/blocks/", false},
      {verb::get, "/peers", false},
      {verb::get, "/mempool/txs", false},
      {verb::get, "/block/1", false},
      {verb::get, "/Status", false},
      {verb::head, "/status", false},
      {verb::post, "/api/explorer/blocks", false},
  };
  for (const Case& c : cases) EXPECT_EQ(public_read_only_allows(c.method, c.path), c.allowed) << c.path;
}

// The two lists are independent: logout and mine-one use a session yet need no JSON body.
TEST(PathLists, JsonAndSessionPaths) {
  EXPECT_TRUE(route_requires_json_body("/submit-tx"));
  EXPECT_TRUE(route_requires_json_body("/api/profile/send-tx"));
  EXPECT_FALSE(route_requires_json_body("/api/profile/logout"));
  EXPECT_FALSE(route_requires_json_body("/api/mine-one"));
  EXPECT_TRUE(route_uses_session("/api/mine-one"));
  EXPECT_TRUE(route_uses_session("/api/profile/logout"));
  EXPECT_FALSE(route_uses_session("/api/profile/login"));
  EXPECT_FALSE(route_uses_session("/api/profile/import"));
}

TEST(CrossSite, LoopbackHostNamesAndChecks) {
  const auto hosts = loopback_host_names("LocalHost:28332", 28332);
  EXPECT_EQ(hosts, (std::vector<std::string>{"localhost:28332", "127.0.0.1:28332", "[::1]:28332"}));
  EXPECT_TRUE(host_allowed(with("Host", "127.0.0.1:28332"), hosts));
  EXPECT_FALSE(host_allowed(with("Host", "127.0.0.1:28333"), hosts));
  // The header's text is compared, so a foreign name is refused even if it resolves to a loopback
  // address.
  EXPECT_FALSE(host_allowed(with("Host", "rebound.example:28332"), hosts));
  EXPECT_TRUE(origin_allowed(with("Origin", "http://[::1]:28332"), hosts));
  // This origin starts with an allowed one, so comparing only the beginning would let it through.
  EXPECT_FALSE(origin_allowed(with("Origin", "http://127.0.0.1:28332.evil.example"), hosts));
}

TEST(BodyErrors, Replies) {
  const RpcResponse limit = body_read_error_response(BodyReadError::limit_exceeded);
  EXPECT_EQ(limit.result(), bhttp::status::payload_too_large);
  EXPECT_EQ(limit.body(), "{\"error\":\"request body exceeded limit\"}");
  const RpcResponse failed = body_read_error_response(BodyReadError::read_failed);
  EXPECT_EQ(failed.result(), bhttp::status::bad_request);
  EXPECT_EQ(failed.body(), "{\"error\":\"request body read failed\"}");
}

}  // namespace
}  // namespace qeln
