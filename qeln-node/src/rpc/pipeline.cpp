/*
 * Takes a request from parsed header to response. handle_rpc_request runs the checks that need no
 * more than the header, then matches the path in the route table and hands a match to run_route.
 * There the route's own limit comes first, then the session, then the body, then the handler, so a
 * request refused by a limit has cost neither a body read nor blocking work. The first check to
 * fail decides the answer. A flag returned beside the response tells handle_rpc_request whether
 * the closing headers apply.
 */
#include "rpc/pipeline.h"

#include "rpc/route_replies.h"
#include "rpc/routes.h"
#include "rpc/sessions.h"

namespace qeln {
namespace {

// The status alone cannot tell the two kinds apart: a 429 from login_throttle_allows is a guard
// answer, while a 429 returned by a log-in handler is an ordinary reply and gets the closing
// headers.
struct RouteOutcome {
  RpcResponse response;
  // Guard answers of a route's own steps never carry the cross-origin headers.
  bool guard_answer = false;
};

RouteOutcome guard_answer(http::status status, std::string_view message) {
  return {json_error_response(status, message), true};
}

// Accepts 0x21 to 0x7E, so a space (0x20), DEL (0x7F) and the bytes of UTF-8 text are refused; an
// empty target passes.
bool is_uri_text(std::string_view target) {
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

bool has_body_method(http::verb method) {
  return method == http::verb::post || method == http::verb::put || method == http::verb::patch;
}

// The reference parameters are not copied into the coroutine, so the caller's route, request and
// context must outlive the await.
asio::awaitable<RouteOutcome> run_route(const Route& route, std::string_view param, RpcRequest& request,
                                        const RpcRequestContext& ctx) {
  const std::string& ip = ctx.client_ip;
  switch (route.guard) {
    case RouteGuard::none:
      break;
    case RouteGuard::login_throttle:
      if (!login_throttle_allows(ip)) co_return guard_answer(http::status::too_many_requests, "login temporarily throttled");
      break;
    case RouteGuard::profile_send_limit:
    // Both send routes have the same limit and window but pass different bucket names.
    case RouteGuard::legacy_send_limit: {
      const std::string_view bucket =
          route.guard == RouteGuard::profile_send_limit ? "profile-send-tx" : "legacy-send-tx";
      if (!check_send_tx_rate_limit(ip, bucket, kSendTxRateLimit, kSendTxRateWindowSeconds)) {
        co_return guard_answer(http::status::too_many_requests, "send-tx rate limit exceeded");
      }
      break;
    }
  }

  RouteInput input{ctx, request.header, param, std::nullopt, {}};
  // Except on a required_to_mine route, a missing session is no refusal here: the handler gets an
  // empty optional and words its own answer.
  if (route.session != RouteSession::none) {
    input.session = session_from_header(request.header);
    if (route.session == RouteSession::required_to_mine && !input.session) {
      co_return guard_answer(http::status::unauthorized, "profile session required to mine");
    }
  }
  if (route.reads_body) {
    BodyReadResult body = co_await read_request_body_limited(request, kBodyReadLimit);
    if (!body) co_return RouteOutcome{body_read_error_response(body.error()), true};
    input.body = Secret(std::move(*body));
  }

  // An inline reply may come back empty; the handler then still runs on the blocking pool, but
  // without asking for a turn.
  std::optional<RouteReply> ready;
  if (route.inline_reply) ready = route.inline_reply(input);
  if (!ready) {
    // Rows with an inline reply are the cheap ones (the status route): they
    // never queue behind the heavy work.
    const bool takes_turn = route.inline_reply == nullptr && request.await_turn;
    if (takes_turn) {
      const RequestTurn turn = route_stretches_key(route.path) ? RequestTurn::key_stretch : RequestTurn::build;
      const TurnAnswer answer = co_await request.await_turn(turn);
      if (answer == TurnAnswer::over_share) {
        co_return guard_answer(http::status::too_many_requests, "too many requests in flight");
      }
      if (answer != TurnAnswer::granted) co_return guard_answer(http::status::service_unavailable, "server busy");
    }
    const RouteHandler handler = route.handler;
    // The job borrows input, which lives in this coroutine's frame and stays there while
    // run_blocking is awaited.
    auto job = [&input, handler] { return handler(input); };
    ready = co_await run_blocking(std::move(job));
    // Given back before the after-step, so that wait does not hold up other heavy work.
    if (takes_turn && request.end_turn) request.end_turn();
  }
  RouteReply reply = std::move(*ready);
  // A reply that is already a full response, such as a handler's refusal, skips the after-step.
  if (auto* text = std::get_if<std::string>(&reply)) {
    if (route.after) co_await route.after(input, *text);
    co_return RouteOutcome{json_response(std::move(*text)), false};
  }
  co_return RouteOutcome{std::move(std::get<RpcResponse>(reply)), false};
}

}  // namespace

asio::awaitable<BodyReadResult> read_request_body_limited(RpcRequest& request, std::size_t limit) {
  // No reader counts as an empty body, not as an error.
  if (!request.read_body) co_return std::string();
  co_return co_await request.read_body(limit);
}

std::string invalid_json_error_body(std::string_view reader_error) {
  return error_details_body("invalid json", reader_error);
}

asio::awaitable<RpcResponse> handle_rpc_request(RpcRequest& request, const RpcRequestContext& ctx) {
  return handle_rpc_request(request, ctx, route_table());
}

asio::awaitable<RpcResponse> handle_rpc_request(RpcRequest& request, const RpcRequestContext& ctx,
                                                std::span<const Route> routes) {
  const http::request_header<>& header = request.header;
  const http::verb method = header.method();
  const std::string_view target(header.target().data(), header.target().size());
  const std::string_view path = request_path(target);

  // Like any HTTP/1.1 front end that checks its URIs: a target byte outside
  // visible ASCII is a malformed request, and replies that echo the path
  // stay valid UTF-8.
  if (!is_uri_text(target)) co_return json_error_response(http::status::bad_request, "invalid request target");

  if (ctx.public_read_only) {
    if (method == http::verb::options) {
      RpcResponse response = json_response("{}");
      apply_cors_headers(response);
      co_return response;
    }
    if (!public_read_only_allows(method, path)) co_return public_read_only_forbidden_response();
  }
  // The limiter is called first, so it also sees requests for which the limit is lifted.
  if (!check_global_rate_limit(ctx.client_ip) && !ctx.global_limit_lifted) {
    co_return json_error_response(http::status::too_many_requests, "global rate limit exceeded");
  }
  // A private server answers only requests addressed to itself by pages of
  // its own origin: no DNS rebinding, no cross-site posts.
  if (!ctx.public_read_only) {
    if (!host_allowed(header, ctx.allowed_hosts)) {
      co_return json_error_response(http::status::forbidden, "host not allowed");
    }
    if (!origin_allowed(header, ctx.allowed_hosts)) {
      co_return json_error_response(http::status::forbidden, "cross-origin request refused");
    }
  }
  if (method == http::verb::post && route_requires_json_body(path) && !has_json_content_type(header)) {
    co_return json_error_response(http::status::bad_request, "content-type must be application/json");
  }
  // This looks at the declared length; the bytes that really arrive are bounded by kBodyReadLimit
  // in run_route.
  if (has_body_method(method) && !content_length_within(header, kDeclaredBodyLimit)) {
    co_return json_error_response(http::status::payload_too_large, "request body too large");
  }
  if (route_uses_session(path)) {
    const std::optional<Secret> token = session_token_header(header);
    // The flood check is reached by a token that finds no session; a missing or known token never
    // gets that far.
    if (token && !lookup_session(token->view()) && !check_invalid_session_flood(ctx.client_ip)) {
      co_return json_error_response(http::status::too_many_requests, "invalid session flood detected");
    }
  }

  const RouteMatchResult matched = match_route(routes, method, path);
  RouteOutcome outcome;
  if (matched.route) {
    outcome = co_await run_route(*matched.route, matched.param, request, ctx);
    // What a handler answers may repeat what the body held; the route's own
    // guard answers never do.
    if (matched.route->secret_body && !outcome.guard_answer) {
      // set replaces a value the handler already put there, so the field is not sent twice.
      outcome.response.set(http::field::cache_control, "no-store");
    }
  } else {
    outcome.response = not_found_response();
  }
  if (ctx.public_read_only && !outcome.guard_answer) apply_cors_headers(outcome.response);
  co_return std::move(outcome.response);
}

}  // namespace qeln
