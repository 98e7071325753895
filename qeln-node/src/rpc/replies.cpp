#include "rpc/replies.h"

#include <boost/beast/http/field.hpp>

#include "ledger/json_writer.h"

namespace qeln {

RpcResponse json_response(std::string body) { return json_response_with_status(http::status::ok, std::move(body)); }

RpcResponse json_response_with_status(http::status status, std::string body) {
  RpcResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

std::string error_body(std::string_view message) {
  std::string body = "{\"error\":";
  json::append_string(body, message);
  body.push_back('}');
  return body;
}

RpcResponse json_error_response(http::status status, std::string_view message) {
  return json_response_with_status(status, error_body(message));
}

RpcResponse not_found_response() { return json_response_with_status(http::status::not_found, "{\"error\":\"not found\"}"); }

bool carries_secret(const RpcResponse& response) {
  const auto it = response.find(http::field::cache_control);
  return it != response.end() && it->value() == "no-store";
}

void apply_cors_headers(RpcResponse& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "GET, OPTIONS");
}

}  // namespace qeln
