// Profile sessions, the reply builders and the broken-table rule.

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>
#include <stdexcept>

#include "rpc/locked_table.h"
#include "rpc/replies.h"
#include "rpc/sessions.h"

namespace qeln {
namespace {

namespace bhttp = boost::beast::http;

UnlockedProfile profile(std::string name) {
  return UnlockedProfile(std::move(name), "tqeln1wallet", "02" + std::string(64, 'a'), Secret(std::string(64, '1')));
}

bhttp::fields session_header(std::string_view value) {
  bhttp::fields f;
  f.insert("x-qeln-session", value);
  return f;
}

TEST(Sessions, TokensAreFreshLowerHexAndEachWorksUntilRemoved) {
  const auto a = create_session(profile("alice"));
  const auto b = create_session(profile("alice"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_token, b->session_token);
  EXPECT_EQ(a->session_token.size(), 64u);
  for (const char c : a->session_token.view()) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(a->private_key, std::string(64, '1'));

  const auto found = lookup_session(a->session_token.view());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "alice");
  EXPECT_EQ(found->wallet_address, "tqeln1wallet");
  std::string upper(a->session_token.view());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(lookup_session(upper));
  EXPECT_TRUE(lookup_session("  " + std::string(a->session_token.view()) + " "));
  EXPECT_FALSE(lookup_session("   "));

  remove_session(a->session_token.view());
  remove_session(a->session_token.view());
  remove_session("not-a-token");
  EXPECT_FALSE(lookup_session(a->session_token.view()));
  EXPECT_TRUE(lookup_session(b->session_token.view()));
  remove_session(b->session_token.view());
}

TEST(Sessions, HeaderTokenNeedsVisibleAsciiAndSomethingLeftAfterTrimming) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"abc", "abc"}, {"  abc\t", "abc"}, {"", std::nullopt}, {"   ", std::nullopt}, {"ab\xc3\xa9", std::nullopt},
      {"a\x01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(session_token_header(session_header(c.value)), c.token) << c.value;
  EXPECT_EQ(session_token_header(bhttp::fields{}), std::nullopt);

  const auto s = create_session(profile("header-user"));
  ASSERT_TRUE(s);
  const auto found = session_from_header(session_header(" " + std::string(s->session_token.view()) + " "));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "header-user");
  remove_session(s->session_token.view());
}

TEST(Sessions, PasswordChangeEndsTheProfilesOtherSessions) {
  const auto keep = create_session(profile("Carol"));
  const auto other = create_session(profile("carol"));
  const auto stranger = create_session(profile("dave"));
  ASSERT_TRUE(keep && other && stranger);
  EXPECT_EQ(end_other_profile_sessions("CAROL", keep->session_token.view()), 1u);
  EXPECT_TRUE(lookup_session(keep->session_token.view()));
  EXPECT_FALSE(lookup_session(other->session_token.view()));
  EXPECT_TRUE(lookup_session(stranger->session_token.view()));
  remove_session(keep->session_token.view());
  remove_session(stranger->session_token.view());
}

TEST(Sessions, ALogInThatStartedBeforeAPasswordChangeOpensNoSession) {
  const SessionTicket before = session_login_ticket();
  const auto keep = create_session(profile("Erin"));
  ASSERT_TRUE(keep);
  end_other_profile_sessions("erin", keep->session_token.view());
  struct Case {
    std::string name;
    SessionTicket ticket;
    bool opens;
  } cases[] = {
      {"ERIN", before, false},                  // checked the old password
      {"frank", before, true},                  // another profile
      {"erin", session_login_ticket(), true},   // started after the change
  };
  for (Case& c : cases) {
    const auto s = create_session(profile(c.name), c.ticket);
    EXPECT_EQ(s.has_value(), c.opens) << c.name;
    if (s) {
      remove_session(s->session_token.view());
    } else {
      EXPECT_EQ(s.error(), "profile password changed during log-in");
    }
  }
  remove_session(keep->session_token.view());
}

// A clock the test moves by hand, and small limits; the defaults again after.
class SessionLimitsTest : public ::testing::Test {
 protected:
  static inline SessionClock::time_point now_{};
  static SessionClock::time_point fake_now() { return now_; }

  void SetUp() override {
    now_ = SessionClock::now();
    set_session_clock(&fake_now);
  }
  void TearDown() override {
    for (const std::string& token : tokens_) remove_session(token);
    set_session_limits(SessionLimits{});
    set_session_clock(nullptr);
  }
  static void pass(std::chrono::seconds time) { now_ += time; }

  // Opens a session and remembers its token for the clean-up.
  std::string open(std::string name) {
    auto s = create_session(profile(std::move(name)));
    if (!s) {
      ADD_FAILURE() << s.error();
      return {};
    }
    tokens_.emplace_back(s->session_token.view());
    return tokens_.back();
  }
  // The same, opened by the client at `address`.
  std::string open_from(std::string name, std::string_view address) {
    auto s = create_session(profile(std::move(name)), kNoSessionTicket, address);
    if (!s) {
      ADD_FAILURE() << s.error();
      return {};
    }
    tokens_.emplace_back(s->session_token.view());
    return tokens_.back();
  }
  // Ends whatever earlier tests left open.
  void start_empty() {
    set_session_limits(SessionLimits{.max_sessions = 1});
    remove_session(open("clearing"));
  }
  static bool live(const std::string& token) { return lookup_session(token).has_value(); }

  std::vector<std::string> tokens_;
};

TEST_F(SessionLimitsTest, CapsPerProfileAndInAllEndASessionUsedLongestAgo) {
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 4, .max_sessions_per_profile = 2});
  const std::string a1 = open("alice");
  const std::string a2 = open("alice");
  ASSERT_TRUE(live(a1));  // a use: a2 is now the one used longest ago
  const std::string a3 = open("ALICE");
  EXPECT_TRUE(live(a1));
  EXPECT_FALSE(live(a2)) << "the profile's third session ends its least recently used one";
  EXPECT_TRUE(live(a3));

  // Four in all: the profile holding the most gives way.
  const std::string b2 = open("bob");
  const std::string c1 = open("carol");
  const std::string d0 = open("dave");
  EXPECT_FALSE(live(a1)) << "the cap in all ends the session used longest ago of the profile holding the most";
  for (const std::string* t : {&a3, &b2, &c1, &d0}) EXPECT_TRUE(live(*t));

  // A lowered cap holds from the next log-in on.
  set_session_limits(SessionLimits{.max_sessions = 1});
  const std::string d1 = open("dave");
  for (const std::string* t : {&a3, &b2, &c1, &d0}) EXPECT_FALSE(live(*t));
  EXPECT_TRUE(live(d1));
  // A cap of 0 counts as 1.
  set_session_limits(SessionLimits{.max_sessions = 0, .max_sessions_per_profile = 0});
  const std::string d2 = open("dave");
  EXPECT_FALSE(live(d1));
  EXPECT_TRUE(live(d2));
}

// At the cap in all, the session to end is that of the profile holding
// the most sessions opened from the address that opened the most, the one
// it used longest ago: whoever logs in most gives way, and a session in use
// survives everybody's log-ins to profiles of their own, on its address or
// on others.
TEST_F(SessionLimitsTest, TheCapInAllEndsASessionOfWhoeverHoldsTheMost) {
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 5});
  const std::string dashboard = open_from("victim", "127.0.0.1");
  for (int i = 0; i < 40; ++i) {
    open_from("many-" + std::to_string(i % 7), "127.0.9." + std::to_string(i % 4));
    if (i % 10 == 0) ASSERT_TRUE(live(dashboard)) << i;
  }
  EXPECT_TRUE(live(dashboard)) << "log-ins to other profiles from other addresses";
  // From its own address too (a local client is on loopback like the
  // dashboard), into a table full of that client's sessions.
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 8});
  for (int i = 0; i < 20; ++i) open_from("local-" + std::to_string(i % 3), "127.0.0.1");
  const std::string desktop = open_from("victim-2", "127.0.0.1");
  for (int i = 0; i < 40; ++i) open_from("local-" + std::to_string(i % 3), "127.0.0.1");
  EXPECT_TRUE(live(desktop)) << "log-ins to other profiles from the same address";

  // The heaviest group gives its session used longest ago; a tie goes to
  // the group that opened one last.
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 4});
  const std::string a1 = open_from("alice", "10.0.0.1");
  const std::string a2 = open_from("alice", "10.0.0.1");
  const std::string a3 = open_from("alice", "10.0.0.1");
  ASSERT_TRUE(live(a1));
  const std::string b1 = open_from("bob", "10.0.0.2");
  const std::string c1 = open_from("carol", "10.0.0.3");
  EXPECT_FALSE(live(a2)) << "alice at 10.0.0.1 holds the most; a2 is the one used longest ago";
  for (const std::string* t : {&a1, &a3, &b1, &c1}) EXPECT_TRUE(live(*t));
  // (Those looks were uses: a1 is now alice's session used longest ago.)
  const std::string b2 = open_from("bob", "10.0.0.2");
  EXPECT_FALSE(live(a1)) << "two at 10.0.0.1, one at each other: 10.0.0.1 again";
  const std::string d1 = open_from("dave", "10.0.0.4");
  EXPECT_FALSE(live(b1)) << "now 10.0.0.2 holds the most";
  for (const std::string* t : {&a3, &c1, &b2, &d1}) EXPECT_TRUE(live(*t));
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 4});
  const std::string x1 = open_from("xena", "10.0.0.7");
  const std::string x2 = open_from("xena", "10.0.0.7");
  const std::string y1 = open_from("yuri", "10.0.0.8");
  const std::string y2 = open_from("yuri", "10.0.0.8");
  open_from("zoe", "10.0.0.9");
  EXPECT_FALSE(live(y1)) << "two each: the address that opened one last gives way";
  for (const std::string* t : {&x1, &x2, &y2}) EXPECT_TRUE(live(*t));
  // Within an address, the profile holding the most there.
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 3});
  const std::string e1 = open_from("erin", "10.0.0.5");
  const std::string f1 = open_from("frank", "10.0.0.5");
  const std::string f2 = open_from("frank", "10.0.0.5");
  open_from("gina", "10.0.0.6");
  EXPECT_FALSE(live(f1));
  EXPECT_TRUE(live(e1));
  EXPECT_TRUE(live(f2));
}

TEST_F(SessionLimitsTest, ASessionUnusedForTheIdleTimeEnds) {
  set_session_limits(SessionLimits{.session_idle_timeout_seconds = 60});
  const std::string used = open("idle-a");
  const std::string unused = open("idle-b");
  pass(std::chrono::seconds(59));
  EXPECT_TRUE(live(used));
  pass(std::chrono::seconds(1));
  EXPECT_FALSE(live(unused)) << "60 s without a use";
  pass(std::chrono::seconds(58));
  EXPECT_TRUE(live(used)) << "each use starts the idle time again";
  // Ended by a log-in too, so an idle key does not wait for its own token.
  const std::string other = open("idle-c");
  pass(std::chrono::seconds(61));
  open("idle-d");
  set_session_limits(SessionLimits{.session_idle_timeout_seconds = 0});
  EXPECT_FALSE(live(used));
  EXPECT_FALSE(live(other));

  // 0: no idle end.
  const std::string kept = open("idle-e");
  pass(std::chrono::hours(24 * 365));
  EXPECT_TRUE(live(kept));
}

TEST(LockedTableRule, AFailureInsideTheLockBreaksTheTableForGood) {
  LockedTable<int> table;
  EXPECT_TRUE(table.with([](int& v) { v = 1; }));
  EXPECT_THROW(table.with([](int&) { throw std::runtime_error("boom"); }), std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(table.with([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(table.broken());
}

TEST(Replies, StatusesBodiesAndCorsHeadersOnce) {
  const RpcResponse ok = json_response("{\"error\":\"still 200\"}");
  EXPECT_EQ(ok.result(), bhttp::status::ok);
  EXPECT_EQ(ok[bhttp::field::content_type], "application/json");
  const RpcResponse nf = not_found_response();
  EXPECT_EQ(nf.result(), bhttp::status::not_found);
  EXPECT_EQ(nf.body(), "{\"error\":\"not found\"}");
  const RpcResponse err = json_error_response(bhttp::status::too_many_requests, "say \"hi\"\n");
  EXPECT_EQ(err.body(), "{\"error\":\"say \\\"hi\\\"\\n\"}");
  RpcResponse cors = json_response("{}");
  apply_cors_headers(cors);
  apply_cors_headers(cors);
  EXPECT_EQ(std::distance(cors.equal_range(bhttp::field::access_control_allow_origin).first,
                          cors.equal_range(bhttp::field::access_control_allow_origin).second),
            1);
  EXPECT_EQ(cors[bhttp::field::access_control_allow_methods], "GET, OPTIONS");
}

}  // namespace
}  // namespace qeln
