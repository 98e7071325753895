// The request pipeline: guard order, statuses and bodies of its own answers,
// route steps, and where the cross-origin headers go.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "ledger/json.h"
#include "rpc/guards.h"
#include "rpc/pipeline.h"
#include "rpc/sessions.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using testing::Headers;
using testing::header_of;
using testing::make_context;
using testing::make_request;
using testing::serve;
using testing::serve_all;
using http::field;
using http::status;
using http::verb;

// Handlers that show what they received.
RouteReply echo(RouteInput& in) {
  // The members go in as param, body, session, but the replies expected in the tests below read
  // body, param, session: the object is written with its keys sorted, and those literals depend on
  // that.
  json::Value v = json::Value::object();
  v["param"] = std::string(in.param);
  v["body"] = in.body.view();
  // Null stands for no session handed in, a user name for the one found by the request's token, so
  // a test can read the outcome of the session step from the body.
  v["session"] = in.session ? json::Value(in.session->username) : json::Value(nullptr);
  return json::to_json(v);
}
// A refused log-in is plain text and goes out as 200. An after step is given that text and no
// status (see count_after), so login_accounting has to find the failure in the body.
RouteReply failing_login(RouteInput&) { return std::string("{\"error\":\"invalid password\"}"); }
// Serves the recovery route, so the throttle test can put a success between failures just by
// choosing the path.
RouteReply good_login(RouteInput&) { return std::string("{\"success\":true}"); }
// A RouteReply holds either body text, which goes out as 200, or a complete response. This handler
// gives the second form, so a test can see that its 400 is kept.
RouteReply whole_response(RouteInput&) {
  return json_response_with_status(status::bad_request, "{\"error\":\"invalid json\"}");
}

// Shared by the whole process, so a test that reads it sets it to zero first. It is atomic, so the
// count holds whichever thread runs the step.
std::atomic<int> g_after_steps{0};
// The co_return is what makes this a coroutine, as the awaitable return type needs; the count goes
// up when the step is run, not when the awaitable is made.
asio::awaitable<void> count_after(const RouteInput&, const std::string&) {
  ++g_after_steps;
  co_return;
}

// The array's size must match its rows: with fewer rows than ten the rest would be blank routes.
// Each row sets just the steps its test is about, so an answer can be traced to one guard, session
// rule or after step.
const std::array<Route, 10> kTestRoutes = {{
    {.method = verb::get, .path = "/thing/", .match = RouteMatch::prefix, .handler = echo},
    {.method = verb::get, .path = "/api/explorer/tx/", .match = RouteMatch::prefix, .handler = echo},
    {.method = verb::post, .path = "/api/profile/login", .handler = failing_login, .guard = RouteGuard::login_throttle,
     .reads_body = true, .after = login_accounting},
    {.method = verb::post, .path = "/api/profile/recovery-login", .handler = good_login,
     .guard = RouteGuard::login_throttle, .reads_body = true, .after = login_accounting},
    {.method = verb::post, .path = "/api/profile/import", .handler = echo, .reads_body = true},
    {.method = verb::post, .path = "/api/profile/send-tx", .handler = echo, .guard = RouteGuard::profile_send_limit,
     .session = RouteSession::from_header, .reads_body = true, .after = count_after},
    {.method = verb::post, .path = "/api/send-tx", .handler = whole_response, .guard = RouteGuard::legacy_send_limit,
     .reads_body = true},
    {.method = verb::post, .path = "/api/mine-one", .handler = echo, .session = RouteSession::required_to_mine},
    {.method = verb::post, .path = "/api/profile/export", .handler = echo, .session = RouteSession::from_header,
     .reads_body = true},
    {.method = verb::post, .path = "/api/profile/logout", .handler = echo},
}};

// Sent to the JSON routes so that the media type check passes and the answer comes from the step
// under test.
const Headers kJson = {{"Content-Type", "application/json"}};

// Takes the request by value because serving consumes it; a test that needs several answers under
// one context uses serve_all instead.
RpcResponse serve_test(RpcRequest request, const RpcRequestContext& ctx) {
  return serve(std::move(request), ctx, kTestRoutes);
}

// The mode's filter comes before routing: "/peers" has no row in the test table, yet a GET for it
// is answered 403 and not 404. OPTIONS is answered at once with "{}" for whatever path it names.
TEST(Pipeline, PublicReadOnlyModeFiltersFirstAndAddsCorsOnlyToRouteReplies) {
  const auto ctx = make_context("10.1.0.1", true);
  struct Case {
    verb method;
    std::string target;
    status expected;
    std::string body;
    bool cors;
  };
  const std::string forbidden = "{\"error\":\"this RPC is running in public read-only mode; endpoint not allowed\"}";
  // "/api/supply" passes the filter but has no row here, so it shows a 404 made after the filter,
  // which carries the headers, beside the filter's own 403, which does not. The last row reaches a
  // handler with an empty parameter.
  const Case cases[] = {
      {verb::options, "/peers", status::ok, "{}", true},
      {verb::options, "/anything/at/all", status::ok, "{}", true},
      {verb::get, "/peers", status::forbidden, forbidden, false},
      {verb::head, "/status", status::forbidden, forbidden, false},
      {verb::post, "/api/explorer/blocks", status::forbidden, forbidden, false},
      {verb::get, "/api/supply", status::not_found, "{\"error\":\"not found\"}", true},
      {verb::get, "/api/explorer/tx/", status::ok, "{\"body\":\"\",\"param\":\"\",\"session\":null}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RpcResponse r = serve_test(make_request(c.method, c.target), ctx);
    EXPECT_EQ(r.result(), c.expected);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(header_of(r, field::content_type), "application/json");
    EXPECT_EQ(header_of(r, field::access_control_allow_origin), c.cors ? "*" : "<none>");
    EXPECT_EQ(header_of(r, field::access_control_allow_methods), c.cors ? "GET, OPTIONS" : "<none>");
  }
}

// The path matches the "/thing/" row, but that row is for GET. The method is part of the match,
// and without the read-only mode nothing else answers OPTIONS.
TEST(Pipeline, OutsideReadOnlyModeOptionsIsNotFoundWithoutCors) {
  const RpcResponse r = serve_test(make_request(verb::options, "/thing/x"), make_context("10.1.0.2"));
  EXPECT_EQ(r.result(), status::not_found);
  EXPECT_EQ(r.body(), "{\"error\":\"not found\"}");
  EXPECT_EQ(header_of(r, field::access_control_allow_origin), "<none>");
}

// The requests name no route in the table and still use up the limit, so it is counted before
// routing. In read-only mode a 404 would carry the cross-origin headers; the limit's own 429 must
// not.
TEST(Pipeline, GlobalLimitAdmits240RequestsPerWindowAndNeverMarksItsAnswer) {
  for (const bool read_only : {false, true}) {
    // The count is kept by address. Two addresses let the second round start from zero; with one,
    // its first request would already be over the limit.
    const auto ctx = make_context(read_only ? "10.2.0.1" : "10.2.0.2", read_only);
    std::vector<RpcRequest> requests;
    // In read-only mode only requests the mode lets through are counted.
    for (int i = 0; i < 242; ++i) requests.push_back(make_request(verb::get, read_only ? "/api/supply" : "/nowhere"));
    // Answer i belongs to request i: index 239 is the 240th request and the last one admitted, and
    // 240 and 241 are the first two refused.
    const auto responses = serve_all(requests, ctx, kTestRoutes);
    EXPECT_EQ(responses[239].result(), status::not_found);
    for (int i : {240, 241}) {
      EXPECT_EQ(responses[i].result(), status::too_many_requests);
      EXPECT_EQ(responses[i].body(), "{\"error\":\"global rate limit exceeded\"}");
      EXPECT_EQ(header_of(responses[i], field::access_control_allow_origin), "<none>");
    }
  }
}

TEST(Pipeline, LiftedGlobalLimitStillServes) {
  auto ctx = make_context("10.2.0.3");
  // 300 requests pass the usual 240 by a wide margin, so the last answer alone tells whether the
  // limit was lifted.
  ctx.global_limit_lifted = true;
  std::vector<RpcRequest> requests;
  for (int i = 0; i < 300; ++i) requests.push_back(make_request(verb::get, "/thing/a"));
  const auto responses = serve_all(requests, ctx, kTestRoutes);
  EXPECT_EQ(responses.back().result(), status::ok);
}

TEST(Pipeline, PrivateServerRefusesForeignHostsAndOrigins) {
  struct Case {
    Headers headers;
    status expected;
    std::string body;
  };
  const Case cases[] = {
      {{}, status::ok, ""},
      {{{"Host", "127.0.0.1:28332"}}, status::ok, ""},
      {{{"Host", "LOCALHOST:28332"}, {"Origin", "http://localhost:28332"}}, status::ok, ""},
      {{{"Host", "[::1]:28332"}}, status::ok, ""},
      {{{"Host", "127.0.0.1"}}, status::forbidden, "{\"error\":\"host not allowed\"}"},
      {{{"Host", "evil.example:28332"}}, status::forbidden, "{\"error\":\"host not allowed\"}"},
      {{{"Origin", "http://evil.example"}}, status::forbidden, "{\"error\":\"cross-origin request refused\"}"},
      {{{"Origin", "null"}}, status::forbidden, "{\"error\":\"cross-origin request refused\"}"},
      {{{"Origin", "https://127.0.0.1:28332"}}, status::forbidden, "{\"error\":\"cross-origin request refused\"}"},
      {{{"Origin", "http://127.0.0.1:28332"}}, status::ok, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one path, so the trace carries the case's number, counted from 1, to tell
    // them apart.
    SCOPED_TRACE(++n);
    const RpcResponse r = serve_test(make_request(verb::get, "/thing/p", c.headers), make_context("10.3.0.1"));
    EXPECT_EQ(r.result(), c.expected);
    // The accepted cases leave the body empty in the table, since echo's reply says nothing about
    // the host check.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body(), c.body);
    }
  }
  // Public read-only serving answers any host, as a public explorer must.
  const RpcResponse r = serve_test(
      make_request(verb::get, "/api/explorer/tx/ab", {{"Host", "explorer.example:80"}, {"Origin", "http://x.example"}}),
      make_context("10.3.0.2", true));
  EXPECT_EQ(r.result(), status::ok);
}

// The type is compared up to the first semicolon, without regard to case or surrounding blanks. So
// " application/json ;x=1" passes, while "text/plain;x=application/json" fails because its match
// stands in a parameter, and "application/jsonp" because a prefix is not enough.
TEST(Pipeline, JsonRoutesNeedTheExactMediaType) {
  struct Case {
    std::string content_type;  // "" : no header
    bool accepted;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;x=1", true},
      {"", false},
      {"text/plain", false},
      {"text/plain;x=application/json", false},
      {"application/json-patch+json", false},
      {"application/jsonp", false},
      {"application/json\x01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Headers h;
    // An empty entry sends no header at all, which is a different case from sending the header
    // with an empty value.
    if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
    // The body is valid JSON in all cases, so a 400 here can come from the header alone.
    const RpcResponse r = serve_test(make_request(verb::post, "/api/profile/import", h, "{}"), make_context("10.4.0.1"));
    if (c.accepted) {
      EXPECT_EQ(r.result(), status::ok);
    } else {
      EXPECT_EQ(r.result(), status::bad_request);
      EXPECT_EQ(r.body(), "{\"error\":\"content-type must be application/json\"}");
    }
  }
  // Routes that are not JSON routes, and other methods, are not asked.
  EXPECT_EQ(serve_test(make_request(verb::post, "/api/mine-one"), make_context("10.4.0.1")).result(),
            status::unauthorized);
}

// Two limits apply in turn. A declared length of 65537 is refused before the body is looked at,
// though just 10 bytes follow; 40000 passes that check and then fails on reading, where 32768
// bytes are the most allowed. The PUT has no route and is still answered 413, so the declared
// length is checked before routing, but not for a GET.
TEST(Pipeline, BodyLimitsDeclaredThenRead) {
  const auto ctx = make_context("10.5.0.1");
  struct Case {
    verb method;
    std::string declared;
    // No value makes reading the body fail, unlike an empty string, which is a body of zero bytes.
    std::optional<std::string> body;
    status expected;
    std::string reply;
  };
  const std::string exceeded = "{\"error\":\"request body exceeded limit\"}";
  const Case cases[] = {
      {verb::post, "65537", std::string(10, 'x'), status::payload_too_large, "{\"error\":\"request body too large\"}"},
      {verb::put, "70000", std::string(), status::payload_too_large, "{\"error\":\"request body too large\"}"},
      {verb::get, "70000", std::string(), status::not_found, "{\"error\":\"not found\"}"},
      {verb::post, "40000", std::string(40000, 'x'), status::payload_too_large, exceeded},
      {verb::post, "", std::string(32769, 'x'), status::payload_too_large, exceeded},
      {verb::post, "", std::nullopt, status::bad_request, "{\"error\":\"request body read failed\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    Headers h = kJson;
    // A case with no declared length leaves the header out, so the count made while reading is all
    // that can catch the 32769 bytes.
    if (!c.declared.empty()) h.emplace_back("Content-Length", c.declared);
    const RpcResponse r = serve_test(make_request(c.method, "/api/profile/import", h, c.body), ctx);
    EXPECT_EQ(r.result(), c.expected);
    EXPECT_EQ(r.body(), c.reply);
  }
  // Exactly at the reading limit: one byte fewer than the refused case above.
  const std::string full(32768, 'y');
  const RpcResponse ok = serve_test(make_request(verb::post, "/api/profile/import", kJson, full), ctx);
  EXPECT_EQ(ok.result(), status::ok);
  // The size is taken from the echoed text, which proves that the handler got the whole body and
  // not a cut one.
  EXPECT_EQ(json::parse<json::Value>(ok.body())->find("body")->get_if<std::string>()->size(), 32768u);
}

// Twelve requests with an unknown token are served from one address and the thirteenth is refused.
// Logout needs no session, so until then the unknown token does not hinder the answer.
TEST(Pipeline, UnknownSessionTokensAreCountedPerAddress) {
  const auto ctx = make_context("10.6.0.1");
  const Headers unknown = {{"x-qeln-session", std::string(64, 'a')}};
  std::vector<RpcRequest> requests;
  for (int i = 0; i < 13; ++i) requests.push_back(make_request(verb::post, "/api/profile/logout", unknown));
  // Another method on a session path is counted too, then not found.
  requests.push_back(make_request(verb::get, "/api/mine-one", unknown));
  const auto responses = serve_all(requests, ctx, kTestRoutes);
  EXPECT_EQ(responses[11].result(), status::ok);
  EXPECT_EQ(responses[12].result(), status::too_many_requests);
  EXPECT_EQ(responses[12].body(), "{\"error\":\"invalid session flood detected\"}");
  EXPECT_EQ(responses[13].result(), status::too_many_requests);

  // Known tokens and requests without one never count.
  const auto known = create_session(UnlockedProfile("flooder", "tqeln1addr", "02ab", Secret("11")));
  ASSERT_TRUE(known);
  // The first address is already over its limit, so the requests that must not count come from a
  // fresh one.
  const auto ctx2 = make_context("10.6.0.2");
  std::vector<RpcRequest> fine;
  // 40 requests in all: far more than the 12 unknown tokens allowed, so a wrong count would show,
  // and well below the global limit of 240, which would refuse them for another reason.
  for (int i = 0; i < 20; ++i) {
    fine.push_back(make_request(verb::post, "/api/profile/logout", {{"x-qeln-session", std::string(known->session_token.view())}}));
    fine.push_back(make_request(verb::post, "/api/profile/logout"));
  }
  for (const RpcResponse& r : serve_all(fine, ctx2, kTestRoutes)) EXPECT_EQ(r.result(), status::ok);
  // The session table belongs to the process, so a session left here would still take up a place
  // in later tests.
  remove_session(known->session_token.view());
}

// A missing token and an unknown one get the same 401 from the mining route, while a from_header
// route goes on with no session and leaves the decision to its handler.
TEST(Pipeline, MiningNeedsASessionAndOtherRoutesGetTheirs) {
  const auto ctx = make_context("10.7.0.1");
  const RpcResponse none = serve_test(make_request(verb::post, "/api/mine-one"), ctx);
  EXPECT_EQ(none.result(), status::unauthorized);
  EXPECT_EQ(none.body(), "{\"error\":\"profile session required to mine\"}");
  const RpcResponse unknown =
      serve_test(make_request(verb::post, "/api/mine-one", {{"x-qeln-session", "feed"}}), ctx);
  EXPECT_EQ(unknown.result(), status::unauthorized);

  const auto session = create_session(UnlockedProfile("miner-x", "tqeln1m", "02cd", Secret("22")));
  ASSERT_TRUE(session);
  // Blanks and a tab around the token must be trimmed before the lookup, or this known session
  // would count as unknown.
  const Headers with = {{"x-qeln-session", "  " + std::string(session->session_token.view()) + "\t"}};
  const RpcResponse mined = serve_test(make_request(verb::post, "/api/mine-one", with), ctx);
  // The body is empty because this row does not set reads_body.
  EXPECT_EQ(mined.body(), "{\"body\":\"\",\"param\":\"\",\"session\":\"miner-x\"}");
  // Without a session the export route still reads the body and asks its handler.
  Headers json_only = kJson;
  const RpcResponse exported = serve_test(make_request(verb::post, "/api/profile/export", json_only, "{\"a\":1}"), ctx);
  EXPECT_EQ(exported.result(), status::ok);
  EXPECT_EQ(exported.body(), "{\"body\":\"{\\\"a\\\":1}\",\"param\":\"\",\"session\":null}");
  remove_session(session->session_token.view());
}

// Requests 0 to 3 and 5 fail and 4 succeeds. The fifth failure still gets its handler's answer;
// request 6 is refused although its handler would succeed. Had the success cleared the address,
// the count would stand at 1 and request 6 would pass.
TEST(Pipeline, LoginThrottleAfterFiveFailuresASuccessBetweenDoesNotClearTheAddress) {
  const auto ctx = make_context("10.8.0.1");
  std::vector<RpcRequest> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(make_request(verb::post, "/api/profile/login", kJson, "{}"));
  requests.push_back(make_request(verb::post, "/api/profile/recovery-login", kJson, "{}"));  // a success
  requests.push_back(make_request(verb::post, "/api/profile/login", kJson, "{}"));  // the fifth failure
  requests.push_back(make_request(verb::post, "/api/profile/recovery-login", kJson, "{}"));
  // A wrong content type is answered before the throttle and not counted.
  requests.push_back(make_request(verb::post, "/api/profile/login", {}, "{}"));
  const auto r = serve_all(requests, ctx, kTestRoutes);
  // Failures and the success alike are 200 here, so the status says no more than that the throttle
  // let them through.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r[i].result(), status::ok) << i;
  EXPECT_EQ(r[6].result(), status::too_many_requests);
  EXPECT_EQ(r[6].body(), "{\"error\":\"login temporarily throttled\"}");
  EXPECT_EQ(r[7].result(), status::bad_request);
}

// 20 sends are admitted and the 21st is refused before its handler, so the after step runs 20
// times and not 21. The legacy route, asked last from the same address, still reaches its handler
// because its bucket is separate.
TEST(Pipeline, SendLimitsCountEachBucketAndTheAfterStepRunsBeforeTheReply) {
  const auto ctx = make_context("10.9.0.1");
  std::vector<RpcRequest> requests;
  for (int i = 0; i < 21; ++i) requests.push_back(make_request(verb::post, "/api/profile/send-tx", kJson, "{}"));
  requests.push_back(make_request(verb::post, "/api/send-tx", kJson, "{}"));
  // Set to zero right before serving, so steps counted by an earlier run of this test in the same
  // process do not add to the 20.
  g_after_steps = 0;
  const auto r = serve_all(requests, ctx, kTestRoutes);
  EXPECT_EQ(r[19].result(), status::ok);
  EXPECT_EQ(r[20].result(), status::too_many_requests);
  EXPECT_EQ(r[20].body(), "{\"error\":\"send-tx rate limit exceeded\"}");
  EXPECT_EQ(g_after_steps.load(), 20);
  // A handler's whole response is sent as it is.
  EXPECT_EQ(r[21].result(), status::bad_request);
  EXPECT_EQ(r[21].body(), "{\"error\":\"invalid json\"}");
}

// The query is cut off first, then the prefix is removed as often as it repeats:
// "/thing//thing/ab" becomes "/thing/ab" and then "ab". Percent signs are not decoded, so a
// handler that needs the decoded text must do that itself.
TEST(Pipeline, PathsIgnoreTheQueryAndKeepTheirParameterRaw) {
  const auto ctx = make_context("10.10.0.1");
  struct Case {
    std::string target;
    std::string param;
  };
  const Case cases[] = {{"/thing/ab?x=1", "ab"},
                        {"/thing//thing/ab", "ab"},
                        {"/thing/", ""},
                        {"/thing/a\\b\"", "a\\b\""},
                        {"/thing/%41%20b", "%41%20b"}};
  for (const Case& c : cases) {
    const RpcResponse r = serve_test(make_request(verb::get, c.target), ctx);
    ASSERT_EQ(r.result(), status::ok) << c.target;
    // echo escapes the quotation mark and the backslash in its JSON, so the reply is parsed before
    // the comparison with the raw parameter.
    const auto v = json::parse<json::Value>(r.body());
    ASSERT_TRUE(v) << r.body();
    EXPECT_EQ(*v->find("param")->get_if<std::string>(), c.param);
  }
  // Targets with bytes outside visible ASCII never reach a route.
  for (const std::string target : {"/thing/\xff\xfe", "/thing/\xc3\xa9", "/thing/a b", "/thing/\x01"}) {
    const RpcResponse r = serve_test(make_request(verb::get, target), ctx);
    EXPECT_EQ(r.result(), status::bad_request);
    EXPECT_EQ(r.body(), "{\"error\":\"invalid request target\"}");
  }
}

// Gives a body that echo cannot produce, so the reply tells which of the row's two functions
// answered.
std::optional<RouteReply> cheap_inline(RouteInput&) { return RouteReply(std::string("{\"cheap\":1}")); }

// A coroutine keeps its parameters in its own frame, so the answer and the turn come by value. The
// vector is reached through a pointer and must outlive the awaitable.
asio::awaitable<TurnAnswer> record_turn(std::vector<RequestTurn>* turns, TurnAnswer answer, RequestTurn turn) {
  turns->push_back(turn);
  co_return answer;
}

// A handler on the blocking pool waits for its turn (key stretching for the
// profile routes that stretch keys, building a reply for the others) and
// gives it back; a row with an inline reply never waits; a turn refused is
// answered 503 or 429 without running the handler.
TEST(Pipeline, HandlersOnThePoolTakeTurnsAndRefusedTurnsAreAnswered) {
  // The rows do not name the kind of turn they take. The cases pin it: the import route asks for
  // key_stretch, the "/thing/" route for build.
  static const std::array<Route, 3> routes = {{
      {.method = verb::get, .path = "/thing/", .match = RouteMatch::prefix, .handler = echo},
      {.method = verb::post, .path = "/api/profile/import", .handler = echo, .reads_body = true},
      {.method = verb::get, .path = "/cheap", .handler = echo, .inline_reply = cheap_inline},
  }};
  const auto ctx = make_context("10.12.0.1");
  const struct {
    verb method;
    const char* target;
    TurnAnswer turn;
    // The turns the pipeline is expected to ask for, in order; empty means it must not ask at all.
    std::vector<RequestTurn> turns;
    status answer;
    std::string body;  // empty: the handler's
  } cases[] = {
      {verb::get, "/thing/x", TurnAnswer::granted, {RequestTurn::build}, status::ok, ""},
      {verb::post, "/api/profile/import", TurnAnswer::granted, {RequestTurn::key_stretch}, status::ok, ""},
      {verb::get, "/cheap", TurnAnswer::granted, {}, status::ok, "{\"cheap\":1}"},
      {verb::get, "/cheap", TurnAnswer::over_share, {}, status::ok, "{\"cheap\":1}"},
      {verb::get, "/thing/x", TurnAnswer::busy, {RequestTurn::build}, status::service_unavailable,
       "{\"error\":\"server busy\"}"},
      {verb::post, "/api/profile/import", TurnAnswer::busy, {RequestTurn::key_stretch}, status::service_unavailable,
       "{\"error\":\"server busy\"}"},
      {verb::get, "/thing/x", TurnAnswer::over_share, {RequestTurn::build}, status::too_many_requests,
       "{\"error\":\"too many requests in flight\"}"},
  };
  for (const auto& c : cases) {
    std::vector<RequestTurn> turns;
    int ended = 0;
    RpcRequest request = make_request(c.method, c.target, kJson, "{}");
    // The lambda is no coroutine itself: it passes its captures on to record_turn, so the
    // awaitable does not depend on the lambda staying alive.
    request.await_turn = [&turns, answer = c.turn](RequestTurn turn) { return record_turn(&turns, answer, turn); };
    request.end_turn = [&ended] { ++ended; };
    const RpcResponse r = serve(std::move(request), ctx, routes);
    EXPECT_EQ(r.result(), c.answer) << c.target;
    EXPECT_EQ(turns, c.turns) << c.target;
    // A granted turn is given back once. A refused one was never held, so end_turn must not run
    // for it; the inline row asks for none, which gives 0 even where the answer would be granted.
    EXPECT_EQ(ended, c.turn == TurnAnswer::granted ? static_cast<int>(c.turns.size()) : 0) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body(), c.body) << c.target;
    }
  }
}

// Here the reader's message has a member of its own, "details". It may hold quotation marks,
// backslashes and line breaks, so the second half parses the reply and expects the same message
// back.
TEST(Pipeline, InvalidJsonBodyEscapesTheReaderMessage) {
  EXPECT_EQ(invalid_json_error_body("invalid type: integer `5`, expected a string at line 1 column 17"),
            "{\"error\":\"invalid json\",\"details\":\"invalid type: integer `5`, expected a string at line 1 column 17\"}");
  const std::string tricky = invalid_json_error_body("unknown \"x\\y\"\n");
  const auto v = json::parse<json::Value>(tricky);
  ASSERT_TRUE(v) << tricky;
  EXPECT_EQ(*v->find("details")->get_if<std::string>(), "unknown \"x\\y\"\n");
}

}  // namespace
}  // namespace qeln
