#include "rpc/keypair_routes.h"

#include <array>

#include "ledger/crypto.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"

namespace qeln {

std::string handle_create_wallet() {
  const KeyPair keys = generate_keypair();
  const std::string address = address_from_public_key(keys.public_key);
  std::string reply = secret_reply_buffer();
  reply += "{\n  \"private_key\":\"";
  reply += keys.private_key.view();
  reply += "\",\n  \"public_key\":\"";
  reply += keys.public_key;
  reply += "\",\n  \"address\":\"";
  reply += address;
  reply += "\"\n}";
  return reply;
}

namespace {

const std::array<Route, 1> kKeypairRoutes = {{
    {.method = http::verb::post, .path = "/api/create-wallet", .match = RouteMatch::exact,
     .handler = [](RouteInput&) -> RouteReply { return no_store_reply(handle_create_wallet()); }},
}};

}  // namespace

std::span<const Route> keypair_routes() { return kKeypairRoutes; }

}  // namespace qeln
