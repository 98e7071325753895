/*
 * Builds the JSON replies of the HTTP API. Error builders wrap their message in a record, turn it
 * into text and pass it on; each response builder here ends in json_response_with_status, the one
 * place that sets version, content type and body. The Cache-Control header doubles as the mark by
 * which carries_secret tells the server to wipe a body.
 */
#include "rpc/replies.h"

#include <boost/beast/http/field.hpp>

#include "ledger/json_record.h"

namespace qeln {
namespace {

struct ErrorReply {
  // A view, not a copy: the record lives only for the to_json call in error_body, while the
  // caller's message still exists.
  std::string_view error;
};
constexpr auto describe(json::Tag<ErrorReply>) {
  return json::record<ErrorReply>("ErrorReply", json::field("error", &ErrorReply::error));
}

}  // namespace

RpcResponse json_response(std::string body) { return json_response_with_status(http::status::ok, std::move(body)); }

RpcResponse json_response_with_status(http::status status, std::string body) {
  // Beast writes an HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  RpcResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

std::string error_body(std::string_view message) { return json::to_json(ErrorReply{message}); }

RpcResponse json_error_response(http::status status, std::string_view message) {
  return json_response_with_status(status, error_body(message));
}

RpcResponse not_found_response() { return json_error_response(http::status::not_found, "not found"); }

std::vector<json::RawJson> raw_json_rows(const std::vector<std::string>& rows) {
  std::vector<json::RawJson> out;
  out.reserve(rows.size());
  for (const std::string& row : rows) out.push_back({row});
  return out;
}

bool carries_secret(const RpcResponse& response) {
  // The value must be exactly "no-store"; with a further directive behind it the reply would not
  // count as secret and its body would not be wiped.
  const auto it = response.find(http::field::cache_control);
  return it != response.end() && it->value() == "no-store";
}

void apply_cors_headers(RpcResponse& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "GET, OPTIONS");
}

}  // namespace qeln
