#pragma once
// The life of one HTTP request: the guards in their fixed order, the route,
// its steps, and the cross-origin headers of public read-only mode. Always
// produces a response; the only waits are the body read, a turn at the
// server's heavy work and a route's after-step.

#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/context.h"
#include "rpc/guards.h"
#include "rpc/replies.h"
#include "rpc/routes.h"
#include "runtime/async.h"

namespace qeln {

using BodyReadResult = std::expected<std::string, BodyReadError>;

// The heavy work a handler may wait its turn for, and how the wait ends:
// with the turn; refused, the server being too busy (503 "server busy": the
// request waited its longest, or its place was given to an address holding
// fewer connections); or refused, the client's address having more than its
// share of requests in flight (429 "too many requests in flight").
enum class RequestTurn : std::uint8_t { key_stretch, build };
enum class TurnAnswer : std::uint8_t { granted, busy, over_share };

// One request as the connection hands it over: the parsed header, a reader
// for the body that has not been read yet, and the server's turns.
struct RpcRequest {
  http::request_header<> header;
  // Reads the whole body, refusing more than `limit` bytes; called at most
  // once per request. An empty body gives an empty text.
  std::function<asio::awaitable<BodyReadResult>(std::size_t limit)> read_body;
  // Waits for a turn before the handler runs on the blocking pool. None:
  // the handler runs at once.
  std::function<asio::awaitable<TurnAnswer>(RequestTurn)> await_turn;
  // The handler is done with its turn.
  std::function<void()> end_turn;
};

asio::awaitable<RpcResponse> handle_rpc_request(RpcRequest& request, const RpcRequestContext& context);
// The same against another route table (tests).
asio::awaitable<RpcResponse> handle_rpc_request(RpcRequest& request, const RpcRequestContext& context,
                                                std::span<const Route> routes);

// Collects the whole body, at most `limit` bytes.
asio::awaitable<BodyReadResult> read_request_body_limited(RpcRequest& request, std::size_t limit);

// {"error":"invalid json","details":"<reader's message>"}, the message
// escaped as JSON string content.
std::string invalid_json_error_body(std::string_view reader_error);

}  // namespace qeln
