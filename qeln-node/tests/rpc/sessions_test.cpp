// Profile sessions, the reply builders and the broken-table rule.

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <cctype>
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
