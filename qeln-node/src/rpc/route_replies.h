#pragma once
// Reply pieces shared by the wallet, mining, transfer, profile and admin
// route families.

#include <string>
#include <string_view>

#include "rpc/routes.h"

namespace qeln {

// {"error":"<error>","<key>":"<text>"}, both values written as JSON strings.
std::string error_body_with(std::string_view error, std::string_view key, std::string_view text);
// {"error":"<error>","details":"<details>"}.
inline std::string error_details_body(std::string_view error, std::string_view details) {
  return error_body_with(error, "details", details);
}

// Appends ,"<key>":"<value>" (the value written as a JSON string) to a
// reply built member by member.
void append_string_member(std::string& out, std::string_view key, std::string_view value);

// An empty reply text with room for any reply that carries a secret, so
// the secret is written into one buffer that never moves (the reply writer
// wipes it once it is sent).
std::string secret_reply_buffer();

// Status 200 with the text as body and `Cache-Control: no-store`: for
// replies that carry a private key, a phrase or a session token. The reply
// writer wipes such a reply after sending it (replies.h, carries_secret).
RouteReply no_store_reply(std::string body);

// Whether the client address text (as the server writes it) is a loopback
// address: 127.0.0.0/8 or ::1.
bool is_loopback_client(std::string_view client_ip);

}  // namespace qeln
