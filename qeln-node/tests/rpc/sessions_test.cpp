// Profile sessions, the reply builders and the broken-table rule.

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>
#include <stdexcept>

#include "ledger/error.h"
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

  // Opens a session and remembers its token for the clean-up; the error
  // text when the table refuses it.
  Result<std::string> try_open(std::string name) {
    auto s = create_session(profile(std::move(name)));
    if (!s) return std::unexpected(s.error());
    tokens_.emplace_back(s->session_token.view());
    return tokens_.back();
  }
  std::string open(std::string name) {
    auto token = try_open(std::move(name));
    if (!token) {
      ADD_FAILURE() << token.error();
      return {};
    }
    return *token;
  }
  // Ends whatever earlier tests left open: all of it goes idle.
  void start_empty() {
    set_session_limits(SessionLimits{.session_idle_timeout_seconds = 1});
    pass(std::chrono::seconds(2));
    lookup_session("none");
  }
  static bool live(const std::string& token) { return lookup_session(token).has_value(); }
  static bool refused_as_full(const Result<std::string>& opened) {
    return !opened && opened.error() == kSessionTableFull;
  }

  std::vector<std::string> tokens_;
};

TEST_F(SessionLimitsTest, OnlyTheProfilesOwnSessionsMakeRoomForItsNewOne) {
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 4, .max_sessions_per_profile = 2});
  const std::string a1 = open("alice");
  const std::string a2 = open("alice");
  ASSERT_TRUE(live(a1));  // a use: a2 is now the one used longest ago
  const std::string a3 = open("ALICE");
  EXPECT_TRUE(live(a1));
  EXPECT_FALSE(live(a2)) << "the profile's third session ends its least recently used one";
  EXPECT_TRUE(live(a3));

  // Four in all, each in use: another profile's log-in is refused and ends
  // nothing; the owner's own log-in ends the owner's session used longest ago.
  const std::string b1 = open("bob");
  const std::string c1 = open("carol");
  ASSERT_TRUE(live(b1) && live(c1));
  EXPECT_TRUE(refused_as_full(try_open("dave")));
  for (const std::string* t : {&a1, &a3, &b1, &c1}) EXPECT_TRUE(live(*t));
  const std::string b2 = open("bob");
  EXPECT_FALSE(live(b1)) << "bob's own session gives way to bob's new one";
  for (const std::string* t : {&a1, &a3, &c1, &b2}) EXPECT_TRUE(live(*t));
  // Those looks were uses: a1 is alice's session used longest ago now.
  const std::string a4 = open("alice");
  EXPECT_FALSE(live(a1));
  for (const std::string* t : {&a3, &c1, &b2, &a4}) EXPECT_TRUE(live(*t));

  // A lowered cap: the owner's log-in is refused while the others' sessions
  // alone fill it, and then ends nothing of the owner's either.
  set_session_limits(SessionLimits{.max_sessions = 2});
  EXPECT_TRUE(refused_as_full(try_open("alice")));
  for (const std::string* t : {&a3, &c1, &b2, &a4}) EXPECT_TRUE(live(*t));
  // Within it once the others have logged out: the owner's own give way.
  remove_session(c1);
  const std::string a5 = open("alice");
  EXPECT_FALSE(live(a3));
  EXPECT_FALSE(live(a4));
  EXPECT_TRUE(live(b2));
  EXPECT_TRUE(live(a5));
  // A cap of 0 counts as 1.
  remove_session(b2);
  set_session_limits(SessionLimits{.max_sessions = 0, .max_sessions_per_profile = 0});
  const std::string a6 = open("alice");
  EXPECT_FALSE(live(a5));
  EXPECT_TRUE(live(a6));
  EXPECT_TRUE(refused_as_full(try_open("bob")));
}

// A user's dashboard and desktop sessions (one profile, one address) used
// every few seconds, while one client's log-ins to profiles of its own, each
// from an address of its own as far as anyone can tell, go far past the cap
// and are never used: each ends the flood's own session opened longest ago,
// never a session in use, and another profile's log-in finds room at once.
TEST_F(SessionLimitsTest, SessionsInUseOutlastAFloodOfOtherProfilesLogIns) {
  start_empty();
  constexpr int kCap = 20;
  set_session_limits(SessionLimits{.max_sessions = kCap, .session_idle_timeout_seconds = 600});
  const std::string dashboard = open("victim");
  const std::string desktop = open("victim");
  ASSERT_TRUE(live(dashboard) && live(desktop));
  std::vector<std::string> flood;
  const auto log_ins = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      flood.push_back(open("flood-" + std::to_string(i)));
      if (i % 5 == 4) {
        pass(std::chrono::seconds(8));
        EXPECT_TRUE(live(dashboard)) << i;
        EXPECT_TRUE(live(desktop)) << i;
      }
    }
  };
  log_ins(0, 100);
  // One of the flood's sessions used once is in use like any other.
  const std::string used = flood[90];
  ASSERT_TRUE(live(used));
  log_ins(100, 100);
  EXPECT_TRUE(live(used));
  // Another profile's password log-in, and a sign-up's place, beside them.
  const std::string other = open("other");
  EXPECT_TRUE(live(other));
  const auto place = hold_session_place();
  EXPECT_TRUE(place);
  // What is left: the sessions in use and the flood's newest.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(live(flood[i]), i == 90 || i >= 200 - (kCap - 5)) << i;

  // All of them in use now, and the place held: the table refuses a new
  // profile, and the victim's own third log-in ends its own session used
  // longest ago.
  EXPECT_TRUE(refused_as_full(try_open("stranger")));
  const std::string third = open("victim");
  EXPECT_FALSE(live(dashboard));
  EXPECT_TRUE(live(desktop));
  EXPECT_TRUE(live(third));
}

// A fresh log-in waits a while for its first use (a key stretch on a busy
// machine, the page loading): a flood of unused log-ins into a few
// profiles of its own, far past the cap, ends the flood's own sessions,
// even those opened after the fresh one, and among profiles holding as many
// the one whose unused session was opened first gives way.
TEST_F(SessionLimitsTest, AFreshLogInOutlastsAnUnusedFloodIntoFewProfiles) {
  start_empty();
  constexpr int kCap = 12;
  set_session_limits(SessionLimits{.max_sessions = kCap, .session_idle_timeout_seconds = 600});
  std::vector<std::string> flood;
  const auto log_ins = [&](int count) {
    for (int i = 0; i < count; ++i) flood.push_back(open("flood-" + std::to_string(flood.size() % 3)));
  };
  log_ins(kCap);
  const std::string victim = open("victim");
  log_ins(10 * kCap);
  const std::string late = open("late");
  log_ins(10 * kCap);
  // No look before here: a look is a use.
  EXPECT_TRUE(live(victim));
  EXPECT_TRUE(live(late));
  // The flood's newest remain, each of its profiles holding as many.
  for (std::size_t i = 0; i < flood.size(); ++i) EXPECT_EQ(live(flood[i]), i + kCap - 2 >= flood.size()) << i;

  // Only lone unused sessions left to give way: the one opened first ends.
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 3, .session_idle_timeout_seconds = 600});
  const std::string first = open("lone-a");
  const std::string second = open("lone-b");
  const std::string third = open("lone-c");
  const std::string fourth = open("lone-d");
  EXPECT_FALSE(live(first));
  for (const std::string* t : {&second, &third, &fourth}) EXPECT_TRUE(live(*t));
}

// A sign-up holds its session's place before its key stretch: no log-in of
// another profile takes it meanwhile, the session then opens in it, and a
// place dropped unused is given back.
TEST_F(SessionLimitsTest, APlaceHeldForASignUpIsItsOwnUntilFilledOrGivenBack) {
  start_empty();
  set_session_limits(SessionLimits{.max_sessions = 3});
  const std::string a = open("place-a");
  const std::string b = open("place-b");
  ASSERT_TRUE(live(a) && live(b));
  auto place = hold_session_place();
  ASSERT_TRUE(place);
  EXPECT_TRUE(refused_as_full(try_open("place-c")));
  const auto second = hold_session_place();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kSessionTableFull);
  auto made = create_session(profile("place-new"), std::move(*place));
  ASSERT_TRUE(made);
  tokens_.emplace_back(made->session_token.view());
  EXPECT_TRUE(live(tokens_.back()));
  EXPECT_TRUE(live(a) && live(b));

  // An unused session gives way to a place as to a log-in.
  remove_session(b);
  const std::string unused = open("place-d");
  {
    const auto dropped = hold_session_place();
    ASSERT_TRUE(dropped);
  }
  EXPECT_FALSE(live(unused));
  // Given back: a log-in finds the room without ending anything.
  const std::string e = open("place-e");
  EXPECT_TRUE(live(a));
  EXPECT_TRUE(live(tokens_[2]));
  EXPECT_TRUE(live(e));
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
