#pragma once
// Reply builders of the HTTP API. Every JSON reply carries the content type
// "application/json" (no charset) and its text as the body; the connection
// layer adds Content-Length and the keep-alive header when it sends one.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "ledger/json_record.h"

namespace qeln {

namespace http = boost::beast::http;

using RpcResponse = http::response<http::string_body>;

// Status 200 with the text as body, whatever the text says.
RpcResponse json_response(std::string body);
RpcResponse json_response_with_status(http::status status, std::string body);
// {"error":"<message>"} with the message as a JSON string.
RpcResponse json_error_response(http::status status, std::string_view message);
// 404 {"error":"not found"}.
RpcResponse not_found_response();
// Sets the two cross-origin headers of public read-only mode (replacing
// earlier values of the same names).
void apply_cors_headers(RpcResponse& response);

// {"error":"<message>"} as text (compact).
std::string error_body(std::string_view message);

// Rows already written (in a form of their own) as members of a reply record.
std::vector<json::RawJson> raw_json_rows(const std::vector<std::string>& rows);

// Whether the response carries a secret (a private key, a phrase or a
// session token): such replies are sent with `Cache-Control: no-store`, and
// the reply writer wipes every buffer that held one after sending it.
bool carries_secret(const RpcResponse& response);

}  // namespace qeln
