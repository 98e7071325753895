/*
 * Shapes the two-member error texts and the replies that carry a secret, and tells loopback
 * clients from others. A secret's text is written into a reserved buffer, then moved into a
 * response marked no-store, which is what makes the server wipe it after the write.
 */
#include "rpc/route_replies.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "ledger/json_record.h"
#include "rpc/replies.h"

namespace qeln {

namespace {

struct ErrorWithDetails {
  std::string_view error;
  std::string_view details;
};
constexpr auto describe(json::Tag<ErrorWithDetails>) {
  return json::record<ErrorWithDetails>("ErrorWithDetails", json::field("error", &ErrorWithDetails::error),
                                        json::field("details", &ErrorWithDetails::details));
}

struct ErrorWithMessage {
  std::string_view error;
  std::string_view message;
};
constexpr auto describe(json::Tag<ErrorWithMessage>) {
  return json::record<ErrorWithMessage>("ErrorWithMessage", json::field("error", &ErrorWithMessage::error),
                                        json::field("message", &ErrorWithMessage::message));
}

}  // namespace

std::string error_details_body(std::string_view error, std::string_view details) {
  return json::to_json(ErrorWithDetails{error, details});
}

std::string error_message_body(std::string_view error, std::string_view message) {
  return json::to_json(ErrorWithMessage{error, message});
}

std::string secret_reply_buffer() {
  std::string out;
  // A text that outgrew this room would be reallocated, leaving a copy of the secret in a freed
  // block that the later wipe can't reach.
  out.reserve(1024);
  return out;
}

RouteReply no_store_reply(std::string body) {
  RpcResponse response = json_response(std::move(body));
  response.set(http::field::cache_control, "no-store");
  return response;
}

bool is_loopback_client(std::string_view client_ip) {
  // The error_code overload keeps text that is no address, such as "localhost", from throwing: it
  // counts as not loopback.
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(client_ip), ec);
  return !ec && address.is_loopback();
}

}  // namespace qeln
