#include "rpc/route_replies.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "ledger/json_writer.h"
#include "rpc/replies.h"

namespace qeln {

std::string error_details_body(std::string_view error, std::string_view details) {
  std::string body = "{\"error\":";
  json::append_string(body, error);
  body += ",\"details\":";
  json::append_string(body, details);
  body.push_back('}');
  return body;
}

RouteReply no_store_reply(std::string body) {
  RpcResponse response = json_response(std::move(body));
  response.set(http::field::cache_control, "no-store");
  return response;
}

bool is_loopback_client(std::string_view client_ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(client_ip), ec);
  return !ec && address.is_loopback();
}

}  // namespace qeln
