#include "rpc/keypair_routes.h"

#include <fmt/core.h>

#include <array>

#include "ledger/crypto.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"

namespace qeln {

std::string handle_create_wallet() {
  KeyPair keys = generate_keypair();
  const std::string address = address_from_public_key(keys.public_key);
  std::string reply = fmt::format("{{\n  \"private_key\":\"{}\",\n  \"public_key\":\"{}\",\n  \"address\":\"{}\"\n}}",
                                  keys.private_key, keys.public_key, address);
  secure_wipe(keys.private_key);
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
