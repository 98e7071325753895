/*
 * Builds requests whose bodies come from memory, passes them to handle_rpc_request and hands the
 * responses back to the test. A single request is wrapped in a vector and takes the same path as a
 * series, on a runtime that lives for that one call. The coroutines work through pointers to the
 * caller's objects, which is sound because the call blocks until the last response is in.
 */
#pragma once
// Requests without a socket, run through the pipeline on a small runtime.

#include <boost/beast/http/field.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain_owner.h"
#include "rpc/pipeline.h"
#include "runtime/async.h"

namespace qeln::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The body is taken by value so that it lives in the coroutine's frame until awaited. The limit is
// inclusive: five bytes pass a limit of 5, six give limit_exceeded.
inline asio::awaitable<BodyReadResult> fake_body(std::optional<std::string> body, std::size_t limit) {
  if (!body) co_return std::unexpected(BodyReadError::read_failed);
  if (body->size() > limit) co_return std::unexpected(BodyReadError::limit_exceeded);
  co_return std::move(*body);
}

// `body` none: the body stream fails when read.
inline RpcRequest make_request(http::verb method, std::string_view target, const Headers& headers = {},
                               std::optional<std::string> body = std::string()) {
  RpcRequest request;
  request.header.method(method);
  request.header.target(boost::beast::string_view(target.data(), target.size()));
  request.header.version(11);
  // Inserting adds a field without replacing one of the same name, so a test can send duplicates.
  // No Host or Content-Length is supplied unless the caller lists it.
  for (const auto& [name, value] : headers) request.header.insert(name, value);
  // The lambda keeps its own copy of the body and copies it again on each call, so a second read
  // would see the same bytes.
  request.read_body = [body](std::size_t limit) { return fake_body(body, limit); };
  return request;
}

inline RpcRequestContext make_context(std::string client_ip, bool read_only = false) {
  RpcRequestContext ctx;
  ctx.chain_path = "no-such-chain.json";
  ctx.known_peers_path = "no-such-peers.json";
  ctx.mempool_path = "no-such-mempool.json";
  ctx.profile_path = "profile.json";
  ctx.chains = test_chains();
  ctx.client_ip = std::move(client_ip);
  ctx.public_read_only = read_only;
  // A read-only context keeps the default host list; only the other kind gets these loopback
  // names, port included.
  if (!read_only) ctx.allowed_hosts = {"127.0.0.1:28332", "localhost:28332", "[::1]:28332"};
  return ctx;
}

inline asio::awaitable<RpcResponse> run_one(RpcRequest* request, const RpcRequestContext* ctx,
                                            std::span<const Route> routes) {
  co_return co_await handle_rpc_request(*request, *ctx, routes);
}

// Runs each request in order on one runtime; returns the responses.
inline std::vector<RpcResponse> serve_all(std::vector<RpcRequest>& requests, const RpcRequestContext& ctx,
                                          std::span<const Route> routes = route_table()) {
  AsyncRuntime runtime(1, 2);
  // The lambda captures nothing and takes everything as parameters, since parameters are copied
  // into the coroutine's frame and captures are not.
  auto all = [](std::vector<RpcRequest>* reqs, const RpcRequestContext* c,
                std::span<const Route> table) -> asio::awaitable<std::vector<RpcResponse>> {
    std::vector<RpcResponse> out;
    // Each request finishes before the next starts, so a later one sees what earlier ones changed.
    for (RpcRequest& r : *reqs) out.push_back(co_await run_one(&r, c, table));
    co_return out;
  };
  return runtime.block_on(all(&requests, &ctx, routes));
}

inline RpcResponse serve(RpcRequest request, const RpcRequestContext& ctx,
                         std::span<const Route> routes = route_table()) {
  std::vector<RpcRequest> one;
  one.push_back(std::move(request));
  return std::move(serve_all(one, ctx, routes).front());
}

// The marker tells an absent field from one that is present but empty; with repeated fields the
// first is returned.
inline std::string header_of(const RpcResponse& r, http::field f) {
  const auto it = r.find(f);
  return it == r.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace qeln::testing
