#include "rpc/route_replies.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "ledger/json_writer.h"
#include "rpc/replies.h"

namespace qeln {

std::string error_body_with(std::string_view error, std::string_view key, std::string_view text) {
  std::string body = "{\"error\":";
  json::append_string(body, error);
  append_string_member(body, key, text);
  body.push_back('}');
  return body;
}

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  json::append_string(out, value);
}

std::string secret_reply_buffer() {
  std::string out;
  out.reserve(1024);
  return out;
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
