/*
 * Serves one POST route that generates a key pair, derives the address from the public key and
 * sends all three back in a no-store reply.
 */
#include "rpc/keypair_routes.h"

#include <array>

#include "ledger/crypto.h"
#include "rpc/route_replies.h"
#include "rpc/routes.h"

namespace qeln {

namespace {

// Holds views only, so the key pair and the address must outlive the serialization; in return the
// private key is not copied into another string here.
struct KeyPairReply {
  std::string_view private_key;
  std::string_view public_key;
  std::string_view address;
};
constexpr auto describe(json::Tag<KeyPairReply>) {
  using R = KeyPairReply;
  return json::record<R>("KeyPairReply", json::field("private_key", &R::private_key),
                         json::field("public_key", &R::public_key), json::field("address", &R::address));
}

}  // namespace

std::string handle_create_wallet() {
  const KeyPair keys = generate_keypair();
  const std::string address = address_from_public_key(keys.public_key);
  return secret_reply_text(KeyPairReply{keys.private_key.view(), keys.public_key, address}, json::Style::lines);
}

namespace {

const std::array<Route, 1> kKeypairRoutes = {{
    {.method = http::verb::post, .path = "/api/create-wallet", .match = RouteMatch::exact,
     .handler = [](RouteInput&) -> RouteReply { return no_store_reply(handle_create_wallet()); }},
}};

}  // namespace

std::span<const Route> keypair_routes() { return kKeypairRoutes; }

}  // namespace qeln
